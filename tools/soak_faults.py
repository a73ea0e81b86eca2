#!/usr/bin/env python3
"""Judges the soak's failed steps against the faults the virtual station injected.

    soak_faults.py TASKS_LOG DUT_LOG INSTRUMENTS_LOG

TASKS_LOG is tools/soak.sh's tasks.log: per task its session, exit status, ...,
start and end (ms), and the sizes of the two sim logs at its start and end. A
fault logged after the previous task ended and before this one ended belongs
to this task, which may fail for it. A fault has cleared once its own silence
or delay is over and the engine has had RECOVERY_MS more to find its way back
(a new device session: a 2 s step time-out after a back-off of at most 3 s;
an instrument link: opened again on its next use). A task that fails with no
fault of its own and after every earlier fault has cleared is a violation.

Prints a line per fault kind (faults, tasks that failed with it, later tasks
that failed while it cleared) and a "VIOLATION: " line per unexplained failure.
"""
import re
import sys

RECOVERY_MS = {"device": 6000, "instruments": 3000}
FAULT = re.compile(r"FAULT (\w+)(?::.*?(\d+) ms)?")


def faults_between(path, start, end):
    with open(path, "rb") as log:
        log.seek(start)
        text = log.read(max(0, end - start)).decode("utf-8", "replace")
    for match in FAULT.finditer(text):
        yield match.group(1), int(match.group(2) or 0)


def main(tasks_log, dut_log, instruments_log):
    tasks = []
    for line in open(tasks_log, encoding="utf-8", errors="replace"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 11:
            continue
        session, rc, final = fields[0], int(fields[1]), fields[4]
        start_ms, end_ms, dut_end, instruments_end = int(fields[5]), int(fields[6]), int(fields[8]), int(fields[10])
        tasks.append((session, rc, final, start_ms, end_ms, dut_end, instruments_end))

    counts = {}  # "device silent" -> [faults, failed with it, failed while it cleared]
    clearing = []  # (cleared at ms, kind) of earlier faults
    violations = []
    dut_from = instruments_from = 0
    for session, rc, final, start_ms, end_ms, dut_end, instruments_end in tasks:
        own = [("device " + k, ms, "device") for k, ms in faults_between(dut_log, dut_from, dut_end)]
        own += [("instruments " + k, ms, "instruments") for k, ms in faults_between(instruments_log, instruments_from, instruments_end)]
        dut_from, instruments_from = dut_end, instruments_end
        for kind, _, _ in own:
            counts.setdefault(kind, [0, 0, 0])[0] += 1
        if rc != 0:
            if own:
                for kind in {k for k, _, _ in own}:
                    counts[kind][1] += 1
            else:
                blamed = {kind for cleared_at, kind in clearing if cleared_at > start_ms}
                for kind in blamed:
                    counts[kind][2] += 1
                if not blamed:
                    violations.append("%s failed with no fault of its own, every earlier fault cleared: %s" % (session, final))
        clearing = [(at, kind) for at, kind in clearing if at > end_ms]
        clearing += [(end_ms + ms + RECOVERY_MS[side], kind) for kind, ms, side in own]

    for kind in sorted(counts):
        faults, failed, later = counts[kind]
        print("%-22s %4d faults, %4d tasks failed with one, %4d later tasks failed while one cleared" % (kind + ":", faults, failed, later))
    for violation in violations:
        print("VIOLATION: " + violation)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
