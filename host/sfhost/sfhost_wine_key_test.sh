#!/bin/sh
# Under Wine: the cipher key setting that keysetup.exe makes is still usable by a program that
# starts after a pause longer than Wine's server lingers without a persistent server (3 s).
# Wine keeps a key's security descriptor only in the running server, so this holds only while
# the test command's server (scripts/wine-env: wineserver -p) outlives every program of the run.
# Usage: sfhost_wine_key_test.sh <bin folder of the windows build>   (WINEPREFIX set by wine-env)
set -u
bin=$1
wine=/usr/lib/wine/wine64
key='HKLM\SOFTWARE\Velmora\Kindara\Orvexdal\CipherKeys'
failures=0
# printf, never echo, for what the programs print: sh's echo reads backslashes in a Windows path
# as escapes, and "\c" (as in Z:\ci\...) ends its output there.
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
says() { printf '%s\n' "$1" | grep -q "$2"; }

"$wine" reg delete "$key" /f >/dev/null 2>&1
made=$("$wine" "$bin/keysetup.exe" 2>&1)
says "$made" "created the cipher key setting" || fail "keysetup.exe: $made"
sleep 5
status=$("$wine" "$bin/sfhost.exe" status 2>&1)
rc=$?
if ! says "$status" "^key setting"; then
  # No key line at all means the program itself did not run through, which says nothing about the
  # setting: show what it printed, and ask once more with Wine's error channel on.
  printf 'note: sfhost.exe status printed no key setting line (exit %s): [%s]\n' "$rc" "$status"
  status=$(WINEDEBUG=err+all "$wine" "$bin/sfhost.exe" status 2>&1)
  rc=$?
fi
says "$status" "^key setting .*: usable" ||
  fail "the key setting did not survive the pause (exit $rc): $status"
# Leave the prefix as it was: the next run makes its own.
"$wine" reg delete "$key" /f >/dev/null 2>&1
[ $failures -eq 0 ] && echo "the key setting survived the pause"
exit $failures
