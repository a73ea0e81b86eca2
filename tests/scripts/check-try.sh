#!/usr/bin/env bash
# `./run try COMMAND` as an engineer uses it: the command runs on a station
# of its own with radctl on its PATH, its exit status comes back, and nothing
# it started outlives it. Run while the suite holds build/, so it also shows
# that a busy build is run as it is.
#
#   check-try.sh SOURCE_DIR
set -uo pipefail
source=$(realpath "$1")
out=$("$source/run" try sh -c 'radctl --timeout 10 check generator && radctl --timeout 10 add 127.0.0.2 &&
    sleep 0.5 && radctl --timeout 10 prepare; exit 7' 2>&1)
status=$?
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[ $status -eq 7 ] || fail "exit status $status, not the command's 7"
for line in "S1 OK Radado,SimGen-100" "S1 OK 127.0.0.2" "== the station is up"; do
    grep -qF "$line" <<<"$out" || fail "no '$line'"
done
grep -qE "^S1 (OK|ERR)" <<<"$(grep -A3 'S1 OK 127.0.0.2' <<<"$out" | tail -n +2)" || fail "prepare got no final reply"
sleep 0.5
left=$(pgrep -af "$source/build/try/" || true)
[ -z "$left" ] || fail "still running: $left"
[ $failures -eq 0 ] || { echo "$out" >&2; exit 1; }
echo "== ./run try checks passed"
