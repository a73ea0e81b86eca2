#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up:
# the engine's fixed UI port cannot clash with an engine running on the
# station, and no test packet leaves the namespace. Without the privilege to
# make a namespace the command runs as it is.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
