#!/usr/bin/env bash
# Seeds the fuzz corpora with real messages: runs a line pass against a
# virtual station whose simulators keep a copy of everything they send
# (radado-sim-dut capture=DIR, radado-sim-instruments --capture DIR), records
# the request lines, fab.cfg and calibration files used, and turns all of it
# into inputs of each fuzz target, written as fuzz/corpus/<target>/station-<hash>.
# Earlier station- seeds are replaced; the hand-made seeds stay.
# Usage: fuzz/capture-corpus.sh [MAX_SEEDS_PER_TARGET]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

# --- inside the private network namespace: the line pass -------------------
if [ "${1:-}" = "--line-pass" ]; then
    work=$2
    capture="$work/capture"
    mkdir -p "$capture" "$work/requests" "$work/files" "$work/cfg" "$work/run"
    pids=()
    stop() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
    trap stop EXIT

    # A second namespace joined by a veth pair holds a device that answers
    # mDNS searches: the engine never searches on loopback.
    ip link set lo up
    mdns_ns=""
    unshare -n sleep 600 &
    holder=$!
    pids+=("$holder")
    sleep 0.2
    if ip link add capst type veth peer name capdut netns "$holder" 2>/dev/null &&
        ip addr add 10.77.1.1/24 dev capst && ip link set capst up &&
        nsenter -t "$holder" -n sh -c 'ip link set lo up && ip addr add 10.77.1.2/24 dev capdut && ip link set capdut up'; then
        mdns_ns=$holder
    else
        echo "no veth pair: mDNS replies are not captured" >&2
    fi

    model="$work/station.model"
    cp "$root/cfg/fab.cfg" "$work/cfg/fab.cfg"
    "$build/sim/radado-sim-dut" --model "$model" --fab "$root/cfg/fab.cfg" --dut "127.0.0.2:capture=$capture" \
        >"$work/dut.log" 2>&1 &
    dut=$!
    pids+=("$dut")
    if [ -n "$mdns_ns" ]; then
        nsenter -t "$mdns_ns" -n "$build/sim/radado-sim-dut" --dut "10.77.1.2:mdns=VR-CAP1:capture=$capture" \
            >"$work/mdns-dut.log" 2>&1 &
        pids+=("$!")
    fi
    "$build/sim/radado-sim-instruments" --model "$model" --generator 127.0.0.20 --analyzer 127.0.0.21 \
        --e8600b 127.0.0.22 --capture "$capture" >"$work/instruments.log" 2>&1 &
    pids+=("$!")
    (cd "$work/run" && exec "$build/src/radadodev" "$work/cfg/fab.cfg") >"$work/engine.log" 2>&1 &
    pids+=("$!")
    radctl="$build/tools/radctl"
    for _ in $(seq 50); do
        "$radctl" --timeout 1 version >/dev/null 2>&1 && break
        sleep 0.1
    done

    count=0
    ask() {  # [--session S] COMMAND...: one request, recorded as the engine receives it
        local session=S1
        if [ "$1" = "--session" ]; then session=$2; shift 2; fi
        count=$((count + 1))
        printf '%s %s' "$session" "$*" >"$work/requests/$(printf %03d $count)"
        echo "\$ radctl $*"
        "$radctl" --timeout 30 --session "$session" "$@" || true
    }
    cp "$root/cfg/rssi_cal.bin" "$work/files/rssi_cal.bin"
    ask version
    ask help
    ask help measure tssiChPA
    ask reload
    ask check generator
    ask check analyzer
    [ -n "$mdns_ns" ] && ask check target
    ask add 127.0.0.2
    ask prepare
    ask getprop
    ask getprop 1
    ask getprop 3 1
    ask getprop 1 5
    ask cpuid
    ask getsn
    ask getsn device
    ask getcfg nodeid
    ask --session rssiA measure rssiA 5180
    ask --session senseA measure senseA 5180
    ask --session tssiA measure tssiA 5180 16
    ask --session tssiChPA measure tssiChPA 5180 16
    ask start tone freqBias
    ask stop tone
    ask start tone phaseNoise
    ask measure phaseNoise
    ask stop tone
    ask start spectrum flatness
    ask stop spectrum
    ask start aging
    ask stop spectrum
    ask test port
    (sleep 1 && kill -USR2 "$dut") &
    ask test button
    ask test mesh
    ask led 1
    ask gpio
    ask extopen tx
    ask channel A
    ask bypass A 2 1
    ask logbaud 9600
    ask test fac_sip type=3 trx=tx path=b band=5 bypass=1
    ask test fac_sip type=6 cmd=9
    ask setprop 2 4 2 300
    ask register board VR-BRD-0002
    ask register model ABC-123
    ask register product ABC-124
    ask register device A1C
    ask register nodeid
    ask register secret
    ask register brfreq
    ask register frame
    ask register freqadap 1 300 513
    ask register poweradap 4 9
    ask register rateadap
    ask register common 0 1 1 -2
    ask register dlframe 20 10 3 5180
    ask register firmwareid
    ask getsn node
    kill -USR1 "$dut"
    ask save "$work/files/rssi_cal.bin"
    ask load rssi "$work/files/rssi-loaded.bin"
    ask "?"
    ask cleardevicesn
    ask clean
    ask upgrade app 0123456789abcdef0123456789abcdef http://10.0.0.9/app.bin
    ask interrupt
    # The E8600B is not in this fab.cfg: its replies are asked directly.
    if exec 3<>/dev/tcp/127.0.0.22/5025; then
        printf '*IDN?\r\nCONFigure?\r\nCONFigure:ACPower\r\nSENSe:FREQuency:CENTer 5180MHz\r\nACP?\r\n' >&3
        timeout 2 cat <&3 >/dev/null || true
        exec 3<&-
    fi
    sleep 0.5
    exit 0
fi

# --- on the host: build, run, convert -------------------------------------
max_seeds="${1:-60}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRADADO_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target radadodev radado-sim-dut radado-sim-instruments radctl

work="$(mktemp -d /tmp/radado-capture-XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$root/tools/in-private-net.sh" bash "$0" --line-pass "$work" >"$work/line-pass.log" 2>&1 ||
    { tail -n 40 "$work/line-pass.log"; exit 1; }
echo "captured $(ls "$work/capture" | wc -l) messages, $(ls "$work/requests" | wc -l) requests"

python3 "$root/fuzz/capture_to_seeds.py" "$work" "$root/fuzz/corpus" "$max_seeds"
