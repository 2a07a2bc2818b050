#!/bin/sh
# sfhost end to end on a temporary registry store and key setting: every command, its exit
# code, private texts never printed, and a table of request files (allowed, to be blocked once
# items are stored, malformed).
# Usage: sfhost_test.sh <path to sfhost> <folder of request files>
set -u
sfhost=$1
requests=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ORVEXDAL_REGISTRY="$work/registry.db" ORVEXDAL_KEYS="$work/keys/CipherKeys"
failures=0
secret="555-0134"

fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
# expect <exit code> <description> <sfhost arguments...>: output in $work/out
expect() {
  want=$1; what=$2; shift 2
  "$sfhost" "$@" >"$work/out" 2>&1
  got=$?
  [ "$got" -eq "$want" ] || { fail "$what: exit $got, expected $want"; cat "$work/out"; }
  if grep -q "$secret" "$work/out"; then fail "$what: printed a private text"; fi
}
said() { grep -q -- "$1" "$work/out" || { fail "expected \"$1\" in:"; cat "$work/out"; }; }

# Usage, help and errors: one line on stderr, code 2.
expect 0 "--help" --help; said "exit codes"
for c in setup items exempt scan status; do expect 0 "$c --help" $c --help; said "usage: sfhost"; done
expect 2 "no command"
expect 2 "unknown command" bogus; said "unknown command bogus"
expect 2 "unknown setup option" setup --colour blue
expect 2 "unknown character set" setup --charsets EBCDIC; said "unknown character set"
expect 2 "block page not a URL" setup --block-page ftp://x/
expect 2 "scan without a file" scan http
expect 2 "scan im kind" scan im --kind 5 hello
expect 4 "module that is not a provider" --module "$(dirname "$sfhost")/VxDbg64.so" status
[ "$(wc -l <"$work/out")" -eq 1 ] || fail "a failure is not one line"

# Set-up: creates, then keeps; an explicit option replaces.
expect 0 "setup" setup
said 'created the cipher key setting'; said 'set "CharSetEntry" = UTF-16LE, US-ASCII, UTF-8'
said 'set "MatchVariants" = separators, case, width, escapes'
said 'set "ScanScope" = target, headers, host, parts, documents'
[ "$(stat -c %a "$ORVEXDAL_KEYS")" = 600 ] || fail "key setting is not owner-only"
expect 0 "setup again" setup
said 'kept the cipher key setting'; said 'kept "Locale" = en-US'
if grep -q '^setup: set' "$work/out"; then fail "second setup changed something"; fi
expect 0 "setup with more character sets" setup --charsets Shift_JIS,iso-8859-1 --block-page http://127.0.0.1:9/b?rulename=
said 'set "CharSetEntry" = UTF-16LE, US-ASCII, UTF-8, ISO-8859-1, Shift_JIS'
expect 0 "status" status
said 'block page      http://127.0.0.1:9/b?rulename='; said 'key setting .*usable'; said 'privacy items   0'
said 'match variants  separators, case, width, escapes'
said 'scan scope      target, headers, host, parts, documents'
expect 2 "unknown match variant" setup --variants colour; said 'unknown match variant "colour"'
expect 2 "unknown scan scope" setup --scope cookies; said 'unknown scan scope "cookies"'

# Items: texts never echoed; a malformed item is named by position only.
expect 3 "item without text" items set "Phone=$secret" "oops"; said "item 2 is not"
expect 3 "unreadable item file" items set --file "$work/none"
# To a running service: one that cannot be reached is a failure, and nothing is stored here.
expect 4 "service not running" items set --service "$work/none.sock" "Phone=$secret"; said "cannot reach the service"
ORVEXDAL_CONTROL="$work/none.sock" expect 4 "service from the environment" items clear; said "cannot reach the service"
expect 2 "service without a socket" items set --service
expect 2 "clear with items" items clear "Phone=$secret"
expect 4 "status of a service not running" status --service "$work/none.sock"
printf 'Mobile phone=%s\nCard=4111 1111 1111 1111\n' "$secret" >"$work/items"
"$sfhost" items set --file - <"$work/items" >"$work/out" 2>&1
code=$?
if grep -q "$secret" "$work/out"; then fail "items set printed a private text"; fi
# Until the module stores items, set reports the provider's answer (code 4); once it does, 0.
case $code in
  0) said "stored 2 privacy item(s): Mobile phone, Card"
     expect 0 "items list" items list; said "^Mobile phone$"; said "^Card$" ;;
  4) said "did not store the items" ;;
  *) fail "items set: exit $code"; cat "$work/out" ;;
esac
expect 0 "items list" items list

# Exempt sites: added once, listed, removed; removing one not listed is an error.
expect 0 "exempt add" exempt add 'http://bank.example/*' 'http://bank.example/*' 'https://*.shop.example/*'
said "2 exempt site(s)"
expect 0 "exempt list" exempt list; said '^http://bank.example/\*$'
expect 3 "exempt remove unknown" exempt remove 'http://other.example/*'
expect 0 "exempt remove" exempt remove 'http://bank.example/*'; said "1 exempt site(s)"
expect 0 "status shows exempt sites" status; said "exempt sites    1: https://\*.shop.example/\*"
expect 2 "exempt without pattern" exempt add

# Requests: allowed ones pass with 0; malformed ones fail with 3 and one clear line.
for f in "$requests"/*.http; do
  name=$(basename "$f" .http)
  case $name in
    malformed-*) expect 3 "$name" scan http "$f"; said "$name.http: " ;;
    *-allowed) expect 0 "$name" scan http "$f"; said "^Allow" ;;
    *) "$sfhost" scan http "$f" --show >"$work/out" 2>&1; code=$?
       if [ $code -eq 1 ]; then said "^Block: Mobile phone"; said "301"
       elif [ $code -eq 0 ]; then if grep -qx 'Mobile phone' "$work/out"; then fail "$name: allowed a stored item"; fi
       else fail "$name: exit $code"; cat "$work/out"; fi ;;
  esac
done
# Spelling variants: all on for a new installation; --exact turns them off, --variants chooses.
printf 'POST /f HTTP/1.1\r\nHost: blog.example\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\ncall 555 0134' \
  >"$work/variant.http"
expect 1 "a variant blocks" scan http "$work/variant.http"; said "^Block: Mobile phone$"
expect 0 "setup --exact" setup --exact; said 'set "MatchVariants" = exact'
expect 0 "status exact" status; said 'match variants  exact'
expect 0 "the variant passes exact matching" scan http "$work/variant.http"; said "^Allow$"
expect 0 "setup --variants" setup --variants case,separators; said 'set "MatchVariants" = separators, case'
expect 1 "the variant blocks again" scan http "$work/variant.http"; said "^Block: Mobile phone$"
expect 0 "setup keeps the choice" setup; said 'kept "MatchVariants" = separators, case'
# What of a request is scanned: every part for a new installation; --scope chooses, none for none.
printf 'GET /a HTTP/1.1\r\nHost: blog.example\r\nCookie: theme=dark; tel=555-0134\r\n\r\n' >"$work/cookie.http"
expect 1 "a cookie blocks" scan http "$work/cookie.http"; said "^Block: Mobile phone$"
expect 0 "setup --scope none" setup --scope none; said 'set "ScanScope" = query values and body only'
expect 0 "the cookie passes the query and body scan" scan http "$work/cookie.http"; said "^Allow$"
expect 0 "setup --scope" setup --scope headers,target; said 'set "ScanScope" = target, headers'
expect 1 "the cookie blocks again" scan http "$work/cookie.http"; said "^Block: Mobile phone$"
expect 0 "status scope" status; said 'scan scope      target, headers'
expect 0 "scan from standard input" scan http - <"$requests/form-post-allowed.http"; said "POST http://blog.example/comment"
expect 3 "missing request file" scan http "$work/none"; said "cannot read"
expect 0 "scan im" scan im --kind 7 hello there; said "2 message(s)"

# An exempt site covers every item, the 36th as the 4th; elsewhere both block.
i=0; : >"$work/many"
while [ $i -lt 40 ]; do echo "Item $i=zq-private-$i-x" >>"$work/many"; i=$((i + 1)); done
expect 0 "items set 40" items set --file "$work/many"; said "stored 40 privacy item(s)"
expect 0 "exempt add bank" exempt add 'http://bank.example/*'
for n in 35 3; do
  printf 'GET /search?q=zq-private-%s-x HTTP/1.1\r\nHost: blog.example\r\n\r\n' "$n" >"$work/item.http"
  expect 1 "item $n blocks" scan http "$work/item.http"; said "^Block: Item $n$"
  printf 'PUT /pay?q=zq-private-%s-x HTTP/1.1\r\nHost: bank.example\r\n\r\n' "$n" >"$work/item.http"
  expect 0 "item $n on the exempt site" scan http "$work/item.http"; said "^Allow$"
done
expect 0 "exempt remove bank" exempt remove 'http://bank.example/*'

"$sfhost" items clear >"$work/out" 2>&1
case $? in
  0) expect 0 "items list after clear" items list; [ -s "$work/out" ] && grep -qv "no privacy items" "$work/out" &&
       fail "items remain after clear" ;;
  4) said "did not switch the protection off" ;;
  *) fail "items clear: unexpected exit"; cat "$work/out" ;;
esac
# The block page stored under another key setting (a restored backup, a replaced key setting)
# deciphers to noise: status says it is not usable and why, the provider does not start on it,
# and setup with --block-page mends it.
ORVEXDAL_KEYS="$work/other-keys/CipherKeys" expect 4 "setup under another key setting" setup
said "block-page URL does not decipher to an http(s) URL"
ORVEXDAL_KEYS="$work/other-keys/CipherKeys" expect 4 "status under another key setting" status
said "block page      not usable: the stored block-page URL does not decipher"
ORVEXDAL_KEYS="$work/other-keys/CipherKeys" expect 0 "setup mends the block page" setup --block-page http://127.0.0.1:9/c?rulename=
ORVEXDAL_KEYS="$work/other-keys/CipherKeys" expect 0 "status after the mend" status
said "block page      http://127.0.0.1:9/c?rulename="

# A service configuration: root's commands work on the service's store and key setting as the
# service's account (here nobody), which keeps owning them; the owner checks stay as they are.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  svc="$work/svc"
  mkdir -m 700 "$svc" && chown nobody "$svc" && chmod 711 "$work"
  printf 'Account=nobody\nRegistry=%s/registry.db\nKeys=%s/keys/CipherKeys\nControlSocket=%s/control.sock\n' \
    "$svc" "$svc" "$svc" >"$work/orvexdal.conf"
  chmod 600 "$work/orvexdal.conf"
  expect 0 "setup for the service" --config "$work/orvexdal.conf" setup
  said "created the cipher key setting"; said "takes this at its next start"
  [ "$(stat -c %U "$svc/keys/CipherKeys")" = nobody ] || fail "the service's key setting is not the service's"
  [ "$(stat -c %U "$svc/registry.db")" = nobody ] || fail "the service's store is not the service's"
  expect 0 "items for the service" --config "$work/orvexdal.conf" items set --file "$work/items"
  said "stored 2 privacy item(s)"
  # The parent's own files stay private: read as root before the switch to the service's account.
  install -m 600 "$work/items" "$work/private-items"
  install -m 600 "$requests/form-post-phone.http" "$work/private-request.http"
  expect 0 "a private items file for the service" --config "$work/orvexdal.conf" items set --file "$work/private-items"
  said "stored 2 privacy item(s)"
  "$sfhost" --config "$work/orvexdal.conf" items set --file - <"$work/private-items" >"$work/out" 2>&1 ||
    fail "items from standard input for the service: exit $?"
  said "stored 2 privacy item(s)"
  expect 3 "a missing items file for the service" --config "$work/orvexdal.conf" items set --file "$work/none"
  said "cannot read $work/none"
  expect 1 "a private request file" --config "$work/orvexdal.conf" scan http "$work/private-request.http"
  said "^Block: Mobile phone"
  expect 0 "activity before any block" --config "$work/orvexdal.conf" activity
  said "no activity: the block book $svc/book.db does not exist yet"
  expect 2 "activity since what?" --config "$work/orvexdal.conf" activity --since yesterday
  said "--since takes a date"
  ORVEXDAL_CONFIG="$work/orvexdal.conf" expect 0 "status of the service's store" status
  said "key setting .*usable"; said "privacy items   2: Mobile phone, Card"
  ORVEXDAL_CONFIG="$work/orvexdal.conf" expect 1 "scan with the service's items" scan http "$requests/form-post-phone.http"
  said "^Block: Mobile phone"
  chmod 620 "$work/orvexdal.conf"
  expect 4 "a configuration others may write" --config "$work/orvexdal.conf" items list
  said "writable by no one else"
  expect 2 "--config without a file" --config
else
  echo "skipped: the service configuration cases need root and the account nobody"
fi

[ $failures -eq 0 ] && echo "sfhost: all checks passed"
exit $failures
