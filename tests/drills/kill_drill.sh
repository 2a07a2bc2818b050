#!/bin/sh
# The host killed (SIGKILL) at random points of a store-value, many rounds. After each kill the
# stored configuration must be one whole generation, the old or the new one: "ItemEntryCount"
# matches the slots, every name belongs to one generation, and every name still blocks its own
# private text.
# Usage: kill_drill.sh <path to sfhost> [rounds]
set -u
sfhost=$1
rounds=${2:-30}
bin=$(dirname "$sfhost")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ORVEXDAL_REGISTRY="$work/registry.db" ORVEXDAL_KEYS="$work/keys/CipherKeys"
key='HKLM\Software\Velmora\Kindara\1\ServiceFramework\EnforceProvider\PrivacyProtection'
items=32  # exclusions can be tested for the first 32 items; beyond them a block is also an error
failures=0
fail() { printf 'FAIL: round %s: %s\n' "$round" "$*"; failures=$((failures + 1)); }

# items_of <generation>: the item file; body_of <generation>: a form carrying every text.
items_of() { i=0; while [ $i -lt $items ]; do echo "g$1 item $i=secret-g$1-i$i-zq"; i=$((i + 1)); done; }
body_of() { i=0; printf 'notes='; while [ $i -lt $items ]; do printf 'secret-g%s-i%s-zq+' "$1" $i; i=$((i + 1)); done; }

"$sfhost" setup >/dev/null || { echo "FAIL: setup"; exit 1; }
items_of 0 >"$work/items"
started=$(date +%s%N)
"$sfhost" items set --file "$work/items" >/dev/null || { echo "FAIL: first store"; exit 1; }
# Kills land anywhere from starting the host to its exit: the window is one whole store-value.
window=$(( ($(date +%s%N) - started) / 1000000 ))
[ $window -ge 20 ] || window=20
stored=0 round=0 completed=0
while [ $round -lt "$rounds" ]; do
  round=$((round + 1))
  items_of $round >"$work/items"
  "$sfhost" items set --file "$work/items" >/dev/null 2>&1 &
  pid=$!
  delay=$(( $(od -An -N2 -tu2 /dev/urandom) % window ))
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null

  "$sfhost" items list >"$work/names" 2>&1 || fail "items list failed: $(cat "$work/names")"
  gens=$(sed -n 's/^g\([0-9]*\) item [0-9]*$/\1/p' "$work/names" | sort -u)
  case $gens in
    "$stored") ;;
    "$round") stored=$round completed=$((completed + 1)) ;;
    *) fail "stored names from generation(s) $(echo "$gens" | tr '\n' ' ')(expected $stored or $round)"; stored=$round ;;
  esac
  [ "$(wc -l <"$work/names")" -eq $items ] || fail "$(wc -l <"$work/names") names stored, expected $items"
  count=$("$bin/vxreg" query "$key" /v ItemEntryCount | sed -n 's/.*REG_DWORD *0x\([0-9a-f]*\).*/\1/p')
  slots=$("$bin/vxreg" query "$key" | grep -c 'ItemName[0-9]* *REG_SZ')
  if [ -z "$count" ] || [ $((0x$count)) -ne "$slots" ]; then fail "ItemEntryCount 0x$count with $slots slots"; fi

  body=$(body_of $stored)
  printf 'POST /notes HTTP/1.1\r\nHost: notes.example\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %s\r\n\r\n%s' \
    ${#body} "$body" >"$work/request"
  "$sfhost" scan http "$work/request" >"$work/verdict" 2>&1
  code=$?
  blocked=$(sed -n 's/^Block: //p' "$work/verdict" | tr ',' '\n' | grep -c "g$stored item")
  if [ $code -ne 1 ] || [ "$blocked" -ne $items ]; then
    fail "generation $stored: exit $code, $blocked of $items items blocked by their own texts"
  fi
done
echo "kill drill: $rounds rounds with kills within $window ms, $((rounds - completed)) interrupted, $completed completed before the kill"
[ $failures -eq 0 ] && echo "kill drill: every round left one whole generation"
exit $failures
