#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 10) on a copy of
# its seed corpus, one per core at a time. Fails when any target crashes.
# Usage: fuzz/run-fuzzers.sh [SECONDS]
set -euo pipefail

seconds="${1:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
targets=(fuzz_request fuzz_config fuzz_test_response fuzz_float_list fuzz_tlv fuzz_frame_receiver fuzz_mdns_reply fuzz_scpi_replies fuzz_runner_replies fuzz_fac_sip fuzz_device_packets fuzz_calibration_file fuzz_fab_answer fuzz_plan fuzz_web_records)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DRADADO_FUZZ=ON -DRADADO_WERROR=ON >/dev/null
ninja -C "$build" "${targets[@]}"

work="$(mktemp -d /tmp/radado-fuzz-run-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# One target per core at a time; each target's lines are printed when it ends.
jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
run_target() {  # target: exit status 0 when it ran clean
    local target=$1 corpus="$work/$1"
    mkdir -p "$corpus" "$work/artifacts/$target"
    cp -r "$root/fuzz/corpus/$target/." "$corpus/"
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$target/" "$corpus" >"$work/$target.log" 2>&1; then
        {
            echo "== $target for ${seconds}s"
            echo "FAIL $target"
            tail -n 60 "$work/$target.log"
            mkdir -p "$root/fuzz/findings/$target"
            cp "$work/artifacts/$target/"* "$root/fuzz/findings/$target/" 2>/dev/null || true
            echo "   crash inputs kept in fuzz/findings/$target"
        } >"$work/$target.report"
        return 1
    fi
    {
        echo "== $target for ${seconds}s"
        grep -E 'DONE|^Done |^stat::new_units_added' "$work/$target.log" || true
        echo "PASS $target"
    } >"$work/$target.report"
}

status=0
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
for target in "${targets[@]}"; do
    cat "$work/$target.report"
done
exit "$status"
