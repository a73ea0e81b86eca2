#!/usr/bin/env bash
# tools/in-private-net.sh as the tests use it: where no namespace can be made
# (an unshare that fails stands for that here), commands given --lock run one
# at a time and the others side by side; where one can, the command sees
# only loopback, up.
#
#   check-private-net.sh SOURCE_DIR
set -uo pipefail
wrapper=$(realpath "$1")/tools/in-private-net.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/radado-private-net.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$scratch/bin"
printf '#!/bin/sh\nexit 1\n' >"$scratch/bin/unshare"
chmod +x "$scratch/bin/unshare"

# Two commands that each note whether the other was running when they began
# and ended; prints "overlapped" if they ever ran together, "apart" if not.
run_pair() {  # wrapper options...
    rm -f "$scratch"/running.* "$scratch"/ran.* "$scratch/overlap"
    local pids=() i
    for i in 1 2; do
        TMPDIR=$scratch PATH="$scratch/bin:$PATH" "$wrapper" "$@" sh -c '
            touch "$1/running.$2"; sleep 0.5
            [ "$(ls "$1"/running.* 2>/dev/null | wc -l)" -gt 1 ] && touch "$1/overlap"
            rm -f "$1/running.$2"; touch "$1/ran.$2"' sh "$scratch" "$i" &
        pids+=($!)
    done
    wait "${pids[@]}"
    if [ "$(ls "$scratch"/ran.* 2>/dev/null | wc -l)" -ne 2 ]; then
        echo "not run"
    elif [ -e "$scratch/overlap" ]; then
        echo overlapped
    else
        echo apart
    fi
}
pair=$(run_pair --lock)
[ "$pair" = apart ] || fail "two --lock commands without a namespace: $pair, not apart"
pair=$(run_pair)
[ "$pair" = overlapped ] || fail "two commands without --lock: $pair, not side by side"

status=0
TMPDIR=$scratch PATH="$scratch/bin:$PATH" "$wrapper" --lock sh -c 'exit 7' || status=$?
[ $status -eq 7 ] || fail "the command's exit status 7 came back as $status"

if unshare -n true 2>/dev/null; then
    links=$("$wrapper" --lock ip -o link show up | awk -F': ' '{print $2}' | tr '\n' ' ')
    [ "$links" = "lo " ] || fail "links up in the namespace: '$links'"
fi
[ $failures -eq 0 ] || exit 1
echo "== in-private-net.sh checks passed"
