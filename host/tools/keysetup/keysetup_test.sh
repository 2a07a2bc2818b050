#!/bin/sh
# End-to-end checks of keysetup on POSIX: created once with mode 0600 and random keys, never
# overwritten, imported keys installed as given, unusable settings and imports refused.
# Usage: keysetup_test.sh <path to keysetup>
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
expect_exit() {  # expected, description, command...
  want=$1; what=$2; shift 2
  "$@" >"$work/out" 2>&1
  got=$?
  [ "$got" -eq "$want" ] || { fail "$what: exit $got, expected $want"; cat "$work/out"; }
}
mode_of() { stat -c %a "$1"; }
keys_of() { grep -v '^#' "$1"; }

# Random keys, in a folder that does not exist yet, through the environment variable.
setting="$work/etc/orvexdal/CipherKeys"
ORVEXDAL_KEYS=$setting expect_exit 0 "first run" "$tool"
[ -f "$setting" ] || fail "no setting created"
[ "$(mode_of "$setting")" = 600 ] || fail "mode $(mode_of "$setting"), expected 600"
[ "$(keys_of "$setting" | grep -c -E '^[1-7]=[0-9a-f]{32}$')" = 7 ] || fail "not seven keys"
[ "$(keys_of "$setting" | cut -d= -f2 | sort -u | wc -l)" = 7 ] || fail "keys not distinct"
before=$(cat "$setting")

# A second run, random or imported, changes nothing.
expect_exit 0 "second run" "$tool" --location "$setting"
grep -q "already exists" "$work/out" || fail "second run did not say the setting exists"
cat >"$work/import" <<'KEYS'
# keys of an earlier installation
1=000102030405060708090a0b0c0d0e0f
2=2b7e151628aed2a6abf7158809cf4f3c
3=303132333435363738393a3b3c3d3e3f
4=404142434445464748494a4b4c4d4e4f
5=505152535455565758595a5b5c5d5e5f
6=606162636465666768696a6b6c6d6e6f
7=707172737475767778797a7b7c7d7e7f
KEYS
expect_exit 2 "import over other keys" "$tool" --location "$setting" --import "$work/import"
[ "$(cat "$setting")" = "$before" ] || fail "the existing setting was changed"

# Another location gets other random keys.
expect_exit 0 "second setting" "$tool" --location "$work/other"
[ "$(keys_of "$work/other")" != "$(keys_of "$setting")" ] || fail "two settings got the same keys"

# Import: the keys arrive as given, and a repeated import is fine.
expect_exit 0 "import" "$tool" --location "$work/imported" --import "$work/import"
[ "$(keys_of "$work/imported")" = "$(grep -v '^#' "$work/import")" ] || fail "imported keys differ"
[ "$(mode_of "$work/imported")" = 600 ] || fail "imported setting mode $(mode_of "$work/imported")"
expect_exit 0 "repeated import" "$tool" --location "$work/imported" --import "$work/import"
grep -q 2b7e1516 "$work/out" && fail "a key was printed"

# Refusals: a bad import creates nothing, a setting others can read is reported.
sed 's/^7=.*/7=0011/' "$work/import" >"$work/bad-import"
expect_exit 2 "malformed import" "$tool" --location "$work/never" --import "$work/bad-import"
[ -e "$work/never" ] && fail "a malformed import created a setting"
expect_exit 2 "missing import" "$tool" --location "$work/never" --import "$work/absent"
chmod 644 "$setting"
expect_exit 2 "setting readable by others" "$tool" --location "$setting"
grep -q "not usable" "$work/out" || fail "no explanation for the refused setting"
expect_exit 1 "unknown option" "$tool" --bogus

# An import that is no regular file is refused at once rather than read until it ends.
mkfifo "$work/fifo"
expect_exit 2 "FIFO import" timeout 10 "$tool" --location "$work/never" --import "$work/fifo"
[ -e "$work/never" ] && fail "a FIFO import created a setting"

# A location in the Windows spelling is reported as the file it is.
expect_exit 0 "Windows spelling" "$tool" --location "$work\\spelled"
grep -qF "created the cipher key setting $work/spelled" "$work/out" || { fail "path not reported as a file path"; cat "$work/out"; }
[ -f "$work/spelled" ] || fail "no setting at $work/spelled"

[ "$failures" -eq 0 ] && echo "keysetup: all checks passed"
exit "$failures"
