#!/usr/bin/env python3
"""Turns what fuzz/capture-corpus.sh captured into inputs of each fuzz target.

Usage: capture_to_seeds.py WORK_DIR CORPUS_DIR MAX_SEEDS_PER_TARGET

WORK_DIR holds capture/ (one file per message the simulators sent, named
dut-IP-wire-TYPE-..., dut-IP-plain-TYPE-..., mdns-NAME-reply-...,
scpi-INSTRUMENT-HEADER-...), requests/ (the UI request lines), cfg/fab.cfg
and files/ (calibration files). Each target gets at most MAX seeds, spread
over the kinds of message, named station-<sha1 of the content>.
"""

import hashlib
import os
import re
import sys
from collections import OrderedDict

MAX_TOTAL_BYTES = 48 * 1024  # per target, to keep the repository lean
MAX_SEED_BYTES = 4096

# The frame receiver's selector: the first byte picks the session state
# (index below), 0x80 drops the session key, 0x40 seals the rest under the
# fixed key as the frame type picked by the second byte (index below).
STATES = ["INIT", "LOGGED_IN", "IDENTING", "AS_OLD_DEV", "AS_NEW_DEV", "AUTH_FAIL"]
SEALED_TYPES = [2243, 2245, 2248, 2252, 2256, 2260, 353, 263, 2241, 2244]
NO_KEY, SEALED = 0x80, 0x40
# In the second byte: make the CRCs right and await the sequence number, so
# that the seed passes the receiver's checks.
FIX = 0x80

HANDSHAKE, LOGIN_REPLY, AUTH_FAIL, UMP_DATA = 2241, 2243, 2244, 2245
TEST_OPER_REPLY, FAC_SIP_TEST_REPLY = 353, 2260
FILE_TYPES = {263, 264, 281, 282}
PREFIX, UMP_HEAD = 6, 24

CAPTURE_NAME = re.compile(r"^(dut-[0-9.]+-(wire|plain)-(\d+)|mdns-.*-reply|scpi-([a-z0-9]+)-(.*))-\d{6}-\d+\.bin$")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def state(name):
    return STATES.index(name)


class Seeds:
    def __init__(self):
        self.by_target = {}

    def add(self, target, kind, data):
        if 0 < len(data) <= MAX_SEED_BYTES:
            self.by_target.setdefault(target, OrderedDict()).setdefault(kind, []).append(bytes(data))


def frame_receiver_seeds(seeds, frame_type, wire, plain):
    if wire is not None:
        if frame_type == HANDSHAKE:
            selector = NO_KEY | state("INIT")
        elif frame_type in (LOGIN_REPLY, AUTH_FAIL):
            selector = state("INIT")
        else:
            selector = state("AS_OLD_DEV")
        seeds.add("fuzz_frame_receiver", "wire-%d" % frame_type, bytes([selector, FIX]) + wire)
    # The encrypted types again in the clear, sealed under the harness's key.
    if plain is not None and frame_type in (LOGIN_REPLY, UMP_DATA):
        states = ["INIT", "LOGGED_IN"] if frame_type == LOGIN_REPLY else ["IDENTING", "AS_OLD_DEV", "AS_NEW_DEV"]
        for name in states:
            selector = SEALED | state(name)
            seeds.add("fuzz_frame_receiver", "sealed-%d-%s" % (frame_type, name),
                      bytes([selector, FIX | SEALED_TYPES.index(frame_type)]) + plain)


def text_after(payload, head):
    return payload[head:] if len(payload) > head else b""


def dut_seeds(seeds, frame_type, wire, plain):
    frame_receiver_seeds(seeds, frame_type, wire, plain)
    if wire is not None:
        seeds.add("fuzz_tlv", "wire-%d" % frame_type, wire)
    if plain is None:
        return
    if frame_type == UMP_DATA:
        ump = plain[PREFIX:]
        command = ump[12:14].hex() if len(ump) >= 14 else "short"
        seeds.add("fuzz_device_packets", "ump-%s" % command, ump)
        seeds.add("fuzz_tlv", "ump-%s" % command, plain)
        if len(ump) > UMP_HEAD + 1:
            seeds.add("fuzz_tlv", "list-%s" % command, ump[UMP_HEAD + 1:])
    elif frame_type in FILE_TYPES:
        seeds.add("fuzz_device_packets", "file-%d" % frame_type, plain)
    elif frame_type == TEST_OPER_REPLY:
        answer = text_after(plain, 4)
        seeds.add("fuzz_test_response", "test-" + answer[:5].decode(errors="replace"), answer)
        # One line per status the calibration runners may be in.
        lines = b"".join(bytes([status]) + answer + b"\n" for status in range(7))
        seeds.add("fuzz_runner_replies", "test-" + answer[:12].decode(errors="replace"), lines)
    elif frame_type == FAC_SIP_TEST_REPLY:
        answer = text_after(plain, 6)
        seeds.add("fuzz_fac_sip", "answer-" + answer[:4].decode(errors="replace"), answer)


def capture_seeds(seeds, capture_dir):
    frames = {}  # (process, number) -> {"wire": bytes, "plain": bytes, "type": int}
    for name in sorted(os.listdir(capture_dir)):
        match = CAPTURE_NAME.match(name)
        if not match:
            continue
        data = read(os.path.join(capture_dir, name))
        label = match.group(1)
        if label.startswith("mdns-"):
            seeds.add("fuzz_mdns_reply", "mdns", data)
        elif label.startswith("scpi-"):
            instrument, header = match.group(4), match.group(5)
            seeds.add("fuzz_scpi_replies", instrument + "-" + header, data)
            if b"," in data:
                seeds.add("fuzz_float_list", instrument + "-" + header, data.rstrip(b"\r\n"))
        else:
            # The wire copy and the clear copy of one frame are written one after the other.
            number, pid = name[:-len(".bin")].rsplit("-", 2)[1:]
            key = (int(pid), int(number) - 1 if match.group(2) == "plain" else int(number))
            entry = frames.setdefault(key, {"type": int(match.group(3))})
            entry[match.group(2)] = data
    for key in sorted(frames):
        entry = frames[key]
        dut_seeds(seeds, entry["type"], entry.get("wire"), entry.get("plain"))


def request_seeds(seeds, work):
    requests_dir = os.path.join(work, "requests")
    for name in sorted(os.listdir(requests_dir)):
        line = read(os.path.join(requests_dir, name)).replace(work.encode(), b"/tmp/station")
        words = line.split()
        if len(words) >= 2 and words[1] in (b"add", b"reset", b"ta1", b"ta2", b"ta3"):
            continue  # the harness never runs these
        seeds.add("fuzz_request", b" ".join(words[1:3]).decode(errors="replace"), line)
        if words[1:3] == [b"test", b"fac_sip"]:
            params = line.split(b"fac_sip", 1)[1].strip()
            seeds.add("fuzz_fac_sip", "params", params)
            seeds.add("fuzz_fac_sip", "line", b" ".join(words[1:]))


def file_seeds(seeds, work):
    seeds.add("fuzz_config", "fab.cfg", read(os.path.join(work, "cfg", "fab.cfg")))
    files_dir = os.path.join(work, "files")
    for name in sorted(os.listdir(files_dir)):
        seeds.add("fuzz_calibration_file", "file", read(os.path.join(files_dir, name)))


def pick(kinds, max_seeds):
    """Round robin over the kinds, without repeats, within the count and size caps."""
    chosen, seen, total = [], set(), 0
    queues = [list(items) for items in kinds.values()]
    while queues and len(chosen) < max_seeds:
        for queue in list(queues):
            if not queue:
                queues.remove(queue)
                continue
            data = queue.pop(0)
            digest = hashlib.sha1(data).hexdigest()
            if digest in seen or total + len(data) > MAX_TOTAL_BYTES:
                continue
            seen.add(digest)
            chosen.append((digest, data))
            total += len(data)
            if len(chosen) >= max_seeds:
                break
    return chosen


def write(corpus_dir, seeds, max_seeds):
    for target in sorted(seeds.by_target):
        directory = os.path.join(corpus_dir, target)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith("station-"):
                os.remove(os.path.join(directory, name))
        hand_made = {hashlib.sha1(read(os.path.join(directory, name))).hexdigest() for name in os.listdir(directory)}
        chosen = [(d, data) for d, data in pick(seeds.by_target[target], max_seeds) if d not in hand_made]
        for digest, data in chosen:
            with open(os.path.join(directory, "station-" + digest), "wb") as f:
                f.write(data)
        print("%-22s %3d station seeds, %6d bytes" % (target, len(chosen), sum(len(d) for _, d in chosen)))


def main():
    work, corpus_dir, max_seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    seeds = Seeds()
    capture_seeds(seeds, os.path.join(work, "capture"))
    request_seeds(seeds, work)
    file_seeds(seeds, work)
    write(corpus_dir, seeds, max_seeds)


if __name__ == "__main__":
    main()
