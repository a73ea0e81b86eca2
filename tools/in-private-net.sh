#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up:
# the engine's fixed UI port cannot clash with an engine running on the
# station, and no test packet leaves the namespace. Without the privilege to
# make a namespace the command runs as it is; with --lock it then holds a
# lock file for as long as it runs, so that commands which bind the
# station's fixed ports (the UI port, the portmapper, the device port) run
# one at a time.
#
#   in-private-net.sh [--lock] COMMAND [ARGUMENT...]
lock=0
if [ "${1:-}" = --lock ]; then
    lock=1
    shift
fi
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if [ $lock -eq 1 ]; then
    exec flock "${TMPDIR:-/tmp}/radado-fixed-ports.lock" "$@"
fi
exec "$@"
