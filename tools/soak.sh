#!/usr/bin/env bash
# The soak: the whole factory line looped through radctl for MINUTES against a
# virtual station that injects faults, while a second client floods the
# engine's UI port with polls and junk. It runs in a network namespace of its
# own (./run soak starts it through tools/in-private-net.sh):
#
#   tools/soak.sh BUILD_DIR [MINUTES] [--valgrind]
#
# MINUTES (default 60) may be fractional; the last loop started is finished.
# Checks: every task radctl started ends with exactly one OK or ERR and never
# a time-out; the line runs on after a failed step, with no new `add` and no
# repeated check, and every step that fails was hit by an injected fault or
# started before an earlier one had cleared (tools/soak_faults.py); the engine
# stays up, ends on SIGTERM, and holds as much memory and as many descriptors
# at the end as after the first loop. --valgrind runs the engine under
# memcheck and fails on any error it reports.
# Exit status 0 when every check holds, 1 when one fails, 2 for a usage or
# set-up error. Logs and counts stay in BUILD_DIR/soak (soak-valgrind).
set -uo pipefail

# All of it is one function, read whole before it runs: an edit of this file
# during a run cannot change what the run does.
main() {
usage() { echo "usage: tools/soak.sh BUILD_DIR [MINUTES] [--valgrind]" >&2; exit 2; }
[ $# -ge 1 ] || usage
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd) || usage
shift
MINUTES=60
VALGRIND=0
for arg in "$@"; do
    case $arg in
        --valgrind) VALGRIND=1 ;;
        *) [[ $arg =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage; MINUTES=$arg ;;
    esac
done
RUN_SECONDS=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')
[ "$RUN_SECONDS" -gt 0 ] || usage

# The engine's UI port is fixed and the flood must reach no other engine.
if [ "$(ip -o link show | wc -l)" != 1 ] || ! ip -o link show | grep -q ': lo:'; then
    echo "soak: needs a network namespace of its own with only loopback (run it through tools/in-private-net.sh)" >&2
    exit 2
fi

PY=/usr/bin/python3
RADCTL=$BUILD/tools/radctl
REG_KEY=00112233445566778899aabbccddeeff
# Share of the devices' requests (some 60 a loop) and of the instruments'
# messages (some 25, up to 70 when the TSSI run gets through) hit by a
# fault: a few per loop, so that most tasks pass and every kind of fault
# keeps coming. Every third board is a good one, without faults: the TSSI
# run, with some 70 requests and 70 analyzer reads, gets through only
# where neither side fails it.
DUT_FAULT_PERCENT=3
INSTRUMENT_FAULT_PERCENT=1.5
DUT_SEED=$(( (RANDOM << 15) | RANDOM ))
INSTRUMENT_SEED=$(( (RANDOM << 15) | RANDOM ))
TASK_TIMEOUT=300
# Measured after the warm-up below: 21116, 21128, 21184, 21184, 21184 kB after
# loops 1 to 5, the allocator settling with the first faults of each kind.
RSS_SLACK_KB=256
START_TIMEOUT=30
STOP_TIMEOUT=10
WORK=$BUILD/soak
if [ $VALGRIND -eq 1 ]; then
    # memcheck runs the engine some 20 to 50 times slower.
    TASK_TIMEOUT=1200
    START_TIMEOUT=120
    STOP_TIMEOUT=300
    WORK=$BUILD/soak-valgrind
fi

# Each loop tests a board of its own, blank, as a factory line does: a board
# is registered once. One device for every 30 s of the run (a loop takes
# longer), on 127.0.0.2 and up; a run that outlasts them starts over with
# boards already registered.
DEVICE_COUNT=$((RUN_SECONDS / 30 + 2))
[ $DEVICE_COUNT -le 200 ] || DEVICE_COUNT=200
device_ip() { echo "127.0.0.$((2 + ($1 - 1) % DEVICE_COUNT))"; }

rm -rf "$WORK"
mkdir -p "$WORK/logs"
cp "$ROOT/cfg/rssi_cal.bin" "$WORK/cal.bin"
"$PY" - "$ROOT/cfg/fab.cfg" "$WORK/fab.cfg" "$WORK/logs" "$REG_KEY" <<'EOF' || exit 2
import json, sys
source, target, log_dir, key = sys.argv[1:]
with open(source) as f:
    config = json.load(f)
config["logDir"] = log_dir
config["registrationKey"] = key
with open(target, "w") as f:
    json.dump(config, f, indent=1, ensure_ascii=False)
EOF

PIDS=()
stop_all() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

echo "== soak: $MINUTES min$([ $VALGRIND -eq 1 ] && echo ', engine under valgrind') in $WORK"
echo "   $DEVICE_COUNT devices; faults: devices $DUT_FAULT_PERCENT % (every third none; seeds from $DUT_SEED), instruments $INSTRUMENT_FAULT_PERCENT % (seed $INSTRUMENT_SEED)"
DEVICES=()
for ((i = 1; i <= DEVICE_COUNT; i++)); do
    percent=$DUT_FAULT_PERCENT
    [ $((i % 3)) -eq 0 ] && percent=0
    DEVICES+=(--dut "$(device_ip $i):board=:reg_key=$REG_KEY:faults=$percent,$((DUT_SEED + i))")
done
"$BUILD/sim/radado-sim-dut" --log "$WORK/dut.log" --model "$WORK/station.model" --fab "$WORK/fab.cfg" \
    "${DEVICES[@]}" >/dev/null &
DUT_PID=$!
PIDS+=($DUT_PID)
"$BUILD/sim/radado-sim-instruments" --log "$WORK/instruments.log" --model "$WORK/station.model" \
    --generator 127.0.0.20 --analyzer 127.0.0.21 --faults "$INSTRUMENT_FAULT_PERCENT,$INSTRUMENT_SEED" >/dev/null &
INSTRUMENTS_PID=$!
PIDS+=($INSTRUMENTS_PID)

ENGINE_CMD=("$BUILD/src/radadodev" "$WORK/fab.cfg")
if [ $VALGRIND -eq 1 ]; then
    ENGINE_CMD=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --num-callers=30
                --suppressions="$ROOT/tools/soak-valgrind.supp" --log-file="$WORK/valgrind.log" "${ENGINE_CMD[@]}")
fi
(cd "$WORK" && exec "${ENGINE_CMD[@]}" >"$WORK/engine.log" 2>&1) &
ENGINE_PID=$!
for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    "$RADCTL" --timeout 1 version >/dev/null 2>&1 && break
    kill -0 $ENGINE_PID 2>/dev/null || break
    sleep 0.1
done
if ! "$RADCTL" --timeout 5 version >/dev/null 2>&1; then
    echo "soak: the engine did not start; its console:" >&2
    tail -20 "$WORK/engine.log" >&2
    kill $ENGINE_PID 2>/dev/null
    exit 2
fi
"$PY" "$ROOT/tools/soak_flood.py" "$WORK/flood.json" &
FLOOD_PID=$!
PIDS+=($FLOOD_PID)

VIOLATIONS=()
violation() {
    VIOLATIONS+=("$1")
    echo "VIOLATION: $1" | tee -a "$WORK/violations.log" >&2
}

engine_alive() { kill -0 $ENGINE_PID 2>/dev/null; }
engine_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$ENGINE_PID/status"; }
engine_fds() { ls "/proc/$ENGINE_PID/fd" | wc -l; }

STARTED=0
OK=0
ERR=0
LOOP=0
STEP=0
LAST_FINAL=""
now_ms() { date +%s%3N; }
log_size() { stat -c %s "$1"; }
# Runs one command through radctl under a session naming the loop, the step
# and the task; returns radctl's exit status. Every line of tasks.log is one
# task: session, exit status, whether it was acknowledged, seconds, final
# reply, its start and end (ms), and the sizes of the devices' and the
# instruments' logs at its start and end (where its faults were logged).
run_task() {
    local name=$1
    shift
    STEP=$((STEP + 1))
    local session="L$LOOP.$STEP.$name"
    local began=$SECONDS began_ms dut_from instruments_from
    began_ms=$(now_ms)
    dut_from=$(log_size "$WORK/dut.log")
    instruments_from=$(log_size "$WORK/instruments.log")
    local out rc
    out=$("$RADCTL" --timeout $TASK_TIMEOUT --session "$session" "$@" 2>>"$WORK/radctl.err")
    rc=$?
    local acked=0
    grep -qx "$session ACK" <<<"$out" && acked=1
    # radctl explains a Chinese final reply on an indented line of its own.
    LAST_FINAL=$(grep -v -e "^$session ACK\$" -e "^$session WIP " -e "^  = " <<<"$out" | tail -n 1)
    printf '%s\t%d\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$session" "$rc" "$acked" $((SECONDS - began)) \
        "$LAST_FINAL" "$began_ms" "$(now_ms)" "$dut_from" "$(log_size "$WORK/dut.log")" \
        "$instruments_from" "$(log_size "$WORK/instruments.log")" >>"$WORK/tasks.log"
    [ $acked -eq 1 ] && STARTED=$((STARTED + 1))
    case $rc in
        0) OK=$((OK + 1)) ;;
        1) ERR=$((ERR + 1)) ;;
        *) violation "$session ($*): radctl exit $rc, no final reply (acknowledged: $acked)" ;;
    esac
    [ $acked -eq 1 ] || violation "$session ($*): not acknowledged: $LAST_FINAL"
    engine_alive || violation "$session ($*): the engine is gone"
    return $rc
}

# Commands refuse a device until its session is set up, on the engine's
# next ticks after `add`: the operator waits a moment before going on.
add_device() {
    run_task "$@" || return 1
    sleep 0.5
}

# Both instruments answered their checks at the end of the loop: the state in
# which the engine's memory and descriptors are compared.
INSTRUMENTS_OPEN=0
check_instruments() {
    INSTRUMENTS_OPEN=0
    run_task checkgen check generator || return 1
    run_task checkana check analyzer || return 1
    INSTRUMENTS_OPEN=1
}

# A failed step leaves the line as it is: the engine and the device must
# find their way back by themselves, as on a factory line with no operator.
one_loop() {
    LOOP=$((LOOP + 1))
    STEP=0
    DUT_IP=$(device_ip $LOOP)
    add_device add add "$DUT_IP"
    run_task prepare prepare
    run_task rssiA measure rssiA 5180
    run_task senseA measure senseA 5180
    run_task tssiA measure tssiA 5180 16
    run_task tone start tone freqBias
    run_task stoptone stop tone
    run_task register register board ABC-X1-0001-7
    run_task testport test port
    if run_task save save "$WORK/cal.bin"; then
        # A load that fails must leave the local file as it was.
        echo "left by L$LOOP" >"$WORK/loaded.bin"
        if run_task load load rssi "$WORK/loaded.bin"; then
            cmp -s "$WORK/cal.bin" "$WORK/loaded.bin" \
                || violation "L$LOOP: load answered $LAST_FINAL with a file other than the one saved"
        elif [ "$(cat "$WORK/loaded.bin")" != "left by L$LOOP" ]; then
            violation "L$LOOP: load answered $LAST_FINAL and changed the local file"
        fi
    fi
    run_task upgrade upgrade app 0123456789abcdef0123456789abcdef http://10.0.0.9/app.bin
    check_instruments
}

# wolfSSL (Debian's build caches fixed-point tables for ECC points) keeps a
# table of some 800 kB for each device key it checks, and a device makes a
# new key for each session, up to 14 of them (measured: the RSS grows by
# 812 kB with each new device session for 14 sessions, then stays flat).
# 20 sessions fill that cache before the first loop, so that what follows
# compares like with like.
warm_up() {
    local i
    for ((i = 1; i <= 20; i++)); do
        run_task warmup add "$(device_ip $i)"
        sleep 0.5  # the session is set up on the engine's next ticks
    done
}

# Memory and descriptors compare loops that ended with both instruments
# open: the first such loop with the last.
RSS_FIRST=""
FDS_FIRST=""
RSS_END=""
FDS_END=""
warm_up
END=$((SECONDS + RUN_SECONDS))
while engine_alive && { [ $LOOP -eq 0 ] || [ $SECONDS -lt $END ]; }; do
    one_loop
    engine_alive || break
    printf 'loop %d: %d s, RSS %s kB, %s descriptors, instruments %s\n' $LOOP $SECONDS "$(engine_rss_kb)" \
        "$(engine_fds)" "$([ $INSTRUMENTS_OPEN -eq 1 ] && echo open || echo 'not both open')" | tee -a "$WORK/loops.log"
    [ $INSTRUMENTS_OPEN -eq 1 ] || continue
    RSS_END=$(engine_rss_kb)
    FDS_END=$(engine_fds)
    if [ -z "$RSS_FIRST" ]; then
        RSS_FIRST=$RSS_END
        FDS_FIRST=$FDS_END
    fi
done

if ! engine_alive; then
    wait $ENGINE_PID
    violation "the engine ended by itself during the soak (status $?); see $WORK/engine.log"
fi

kill $FLOOD_PID 2>/dev/null
wait $FLOOD_PID 2>/dev/null

if engine_alive; then
    kill -TERM $ENGINE_PID
    for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do engine_alive || break; sleep 0.1; done
    if engine_alive; then
        violation "the engine did not end within $STOP_TIMEOUT s of SIGTERM"
        kill -KILL $ENGINE_PID
    fi
    wait $ENGINE_PID
    status=$?
    # No handler: SIGTERM ends the engine (and valgrind with it) by the signal.
    [ $status -eq 143 ] || violation "the engine ended with status $status on SIGTERM, not by the signal (143)"
fi
stop_all
trap - EXIT TERM INT

# The console: every task-finish line falls between the request of the task
# it ends and the next request of radctl, at most one per request, and its
# reply is the final reply radctl printed.
"$PY" - "$WORK/engine.log" "$WORK/tasks.log" >"$WORK/console-check.txt" <<'EOF'
import re, sys
console, tasks = sys.argv[1:]
finals = {}
for line in open(tasks, encoding="utf-8", errors="replace"):
    fields = line.rstrip("\n").split("\t")
    if len(fields) >= 5:
        finals[fields[0]] = fields[4]
request = re.compile(r"  got ui request - session=(L\d\S*) command=")
finish = re.compile(r"^\d+: task finished with code (-?\d+) and reply (.*)$")
current, ends, problems = None, {}, []
for line in open(console, encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    m = request.match(line)
    if m:
        current = m.group(1)
        ends.setdefault(current, [])
        continue
    m = finish.match(line)
    if m:
        if current is None:
            problems.append("a task finished before any request: " + line)
        else:
            ends[current].append(m.group(2))
finished = 0
for session, replies in ends.items():
    finished += len(replies)
    if len(replies) > 1:
        problems.append("%s: %d task-finish lines: %s" % (session, len(replies), replies))
    for reply in replies:
        if reply and not reply.startswith(session + " "):
            problems.append("%s: finished with another session's reply: %s" % (session, reply))
        elif reply and session in finals and finals[session] != reply:
            problems.append("%s: the engine finished with '%s', radctl got '%s'" % (session, reply, finals[session]))
missing = [s for s in finals if s not in ends]
if missing:
    problems.append("requests not in the console: %s" % missing[:10])
print("task-finish lines: %d" % finished)
for p in problems:
    print("VIOLATION: " + p)
EOF
while IFS= read -r line; do
    case $line in VIOLATION:*) violation "console: ${line#VIOLATION: }" ;; esac
done <"$WORK/console-check.txt"

# Every failed step was hit by a fault, or started while an earlier one was
# clearing.
"$PY" "$ROOT/tools/soak_faults.py" "$WORK/tasks.log" "$WORK/dut.log" "$WORK/instruments.log" >"$WORK/faults-check.txt"
while IFS= read -r line; do
    case $line in VIOLATION:*) violation "faults: ${line#VIOLATION: }" ;; esac
done <"$WORK/faults-check.txt"
[ -n "$RSS_FIRST" ] || violation "no loop ended with both instruments open: memory and descriptors not compared"

if [ -s "$WORK/flood.json" ]; then
    FLOOD=$("$PY" - "$WORK/flood.json" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
junk = ", ".join("%s %d" % kv for kv in sorted(c["junk"].items()))
print("%d polls, junk: %s; %d replies" % (c["polls"], junk, c["replies"]))
for kind in ("bad_poll_answers", "foreign_replies"):
    if c[kind]:
        print("VIOLATION: %d %s, e.g. %s" % (c[kind], kind.replace("_", " "), c["notes"][kind][:5]))
EOF
)
    while IFS= read -r line; do
        case $line in VIOLATION:*) violation "flood: ${line#VIOLATION: }" ;; esac
    done <<<"$FLOOD"
    FLOOD=$(head -n 1 <<<"$FLOOD")
else
    FLOOD="no counts"
    violation "the flooding client left no counts"
fi

if [ $VALGRIND -eq 1 ]; then
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$WORK/valgrind.log" | tail -n 1)
    VALGRIND_RESULT="$(grep 'ERROR SUMMARY:' "$WORK/valgrind.log" | tail -n 1 | sed 's/^==[0-9]*== *//'); $(grep -m1 'definitely lost:' "$WORK/valgrind.log" | sed 's/^==[0-9]*== *//')"
    [ "${errors:-x}" = 0 ] || violation "valgrind: ${errors:-no} errors reported, see $WORK/valgrind.log"
fi

if [ -n "$RSS_FIRST" ] && [ -n "$RSS_END" ]; then
    [ "$FDS_END" = "$FDS_FIRST" ] || violation "descriptors: $FDS_FIRST after the first loop, $FDS_END after the last"
    # Under valgrind the figure is valgrind's own; its leak check stands in.
    if [ $VALGRIND -eq 0 ] && [ "$RSS_END" -gt $((RSS_FIRST + RSS_SLACK_KB)) ]; then
        violation "RSS: $RSS_FIRST kB after the first loop, $RSS_END kB after the last"
    fi
fi

DUT_VIOLATIONS=$(grep -c '^VIOLATION: ' "$WORK/dut.log")
DUT_VIOLATION_KINDS=$(sed -n 's/^VIOLATION: [0-9.]*: //p' "$WORK/dut.log" | sed 's/[0-9][0-9]*/N/g' | sort | uniq -c \
    | sort -rn | head -n 5 | awk '{ $1 = $1 "x"; print }' | paste -sd ';' -)

echo
echo "== soak summary: $MINUTES min$([ $VALGRIND -eq 1 ] && echo ', engine under valgrind')"
echo "loops:                $LOOP"
echo "tasks started:        $STARTED (OK $OK, ERR $ERR); $(head -n 1 "$WORK/console-check.txt")"
echo "faults, and the tasks they failed (no new add, no repeated check):"
grep -v '^VIOLATION: ' "$WORK/faults-check.txt" | sed 's/^/  /'
echo "device's violations:  $DUT_VIOLATIONS (faults the devices found in what the engine sent)${DUT_VIOLATION_KINDS:+: $DUT_VIOLATION_KINDS}"
echo "flood:                $FLOOD"
echo "engine RSS:           ${RSS_FIRST:-?} kB after the first loop, ${RSS_END:-?} kB after the last (both with the instruments open)"
echo "engine descriptors:   ${FDS_FIRST:-?} after the first loop, ${FDS_END:-?} after the last"
[ $VALGRIND -eq 1 ] && echo "valgrind:             $VALGRIND_RESULT"
echo "per task (OK/ERR):    $(awk -F'\t' '{ split($1, s, "."); n = s[3]; if ($2 == 0) ok[n]++; else if ($2 == 1) err[n]++; seen[n] = 1 }
    END { for (k in seen) printf "%s %d/%d, ", k, ok[k], err[k] }' "$WORK/tasks.log" | sed 's/, $//')"
if [ ${#VIOLATIONS[@]} -gt 0 ]; then
    echo "FAILED: ${#VIOLATIONS[@]} violations:"
    printf '  %s\n' "${VIOLATIONS[@]}"
    exit 1
fi
echo "PASSED"
}

main "$@"; exit $?
