#!/usr/bin/python3
"""A second UI client for the soak: floods the engine's UI port with "?" polls
under sessions of its own and with junk (random bytes, over-long lines, words
that are no command), and checks what comes back:

- every reply to its poll sessions is the empty "<session> OK ", since none
  of them ever runs a task (the junk goes under sessions of its own);
- no reply to a session of the operator's client (a word starting with
  "L<digit>") reaches it: such a reply is a final reply sent to the wrong
  client, or a second one.

It sends as fast as the engine answers, up to some 250 datagrams a second:
each datagram waits for a reply (or 50 ms) before the next goes. Faster than
the engine reads, it would only fill the engine's socket buffer, and the
operator's own requests would be lost with the flood.

Runs until SIGTERM or SIGINT, then writes its counts as JSON to the file given
and exits 0."""

import json
import os
import random
import select
import signal
import socket
import sys
import time

ENGINE = ("127.0.0.1", 6062)
POLL_SESSIONS = ["P%d" % n for n in range(8)]
JUNK_SESSIONS = ["J%d" % n for n in range(8)]
# Every command word the engine knows, and "interrupt": junk must never start
# or end a task.
COMMANDS = {
    "reload", "cpuid", "prepare", "getsn", "getcfg", "version", "help", "getprop", "setprop", "add", "check",
    "measure", "start", "stop", "test", "register", "clean", "cleardevicesn", "load", "save", "upgrade", "ta1",
    "ta2", "ta3", "led", "reboot", "reset", "gpio", "extopen", "channel", "bypass", "logbaud", "mcureboot",
    "interrupt",
}
BAD_WORDS = ["measur", "ADD", "Prepare", "prepare_", "versio", "stop,", "helpme", "?x", "??", "指令", "测试",
             "\x7f", "-", "0", "interrupted", "startt", "regist"]
PAUSE_S = 0.004
REPLY_WAIT_S = 0.05
MAX_NOTES = 20


def engine_words(data):
    """The request split as the engine splits it."""
    text = data.split(b"\0", 1)[0][:6143]
    return [w for w in text.replace(b"\r", b" ").replace(b"\n", b" ").split(b" ") if w]


def is_operator_session(word):
    return len(word) >= 2 and word[:1] == b"L" and word[1:2].isdigit()


def is_harmless(data):
    words = engine_words(data)
    if words and is_operator_session(words[0]):
        return False
    return len(words) < 2 or words[1].decode("latin-1") not in COMMANDS


def junk(rng):
    kind = rng.choice(["bytes", "long", "words", "many", "lone", "empty-session"])
    session = rng.choice(JUNK_SESSIONS)
    if kind == "bytes":
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
    elif kind == "long":
        word = rng.choice(BAD_WORDS + ["?"])
        data = (session + " " + word + " " + "x" * rng.randrange(6140, 9000)).encode()
    elif kind == "words":
        data = (session + " " + rng.choice(BAD_WORDS) + " " + " ".join(
            rng.choice(BAD_WORDS) for _ in range(rng.randrange(0, 5)))).encode()
    elif kind == "many":
        data = (session + " " + " ".join(rng.choice(BAD_WORDS) for _ in range(rng.randrange(64, 200)))).encode()
    elif kind == "lone":
        data = rng.choice([session, "?", " ", "\r\n", session + "\n"]).encode()
    else:
        data = (" " + rng.choice(BAD_WORDS)).encode()
    return kind, data


def main():
    if len(sys.argv) != 2:
        print("usage: soak_flood.py COUNTS.json", file=sys.stderr)
        return 2
    out_path = sys.argv[1]
    rng = random.Random(int.from_bytes(os.urandom(4), "little"))
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for s in sockets:
        s.setblocking(False)
    counts = {"polls": 0, "junk": {}, "replies": 0, "empty_poll_answers": 0,
              "bad_poll_answers": 0, "foreign_replies": 0}
    notes = {"bad_poll_answers": [], "foreign_replies": []}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    def note(kind, text):
        counts[kind] += 1
        if len(notes[kind]) < MAX_NOTES:
            notes[kind].append(text)

    def drain(wait=0.0):
        while True:
            ready, _, _ = select.select(sockets, [], [], wait)
            if not ready:
                return
            wait = 0.0
            for s in ready:
                try:
                    reply, source = s.recvfrom(65536)
                except BlockingIOError:
                    continue
                if source != ENGINE:
                    continue
                counts["replies"] += 1
                words = reply.split(b" ", 2)
                session = words[0]
                text = reply.decode("utf-8", "replace")
                if is_operator_session(session):
                    note("foreign_replies", text)
                    continue
                if session.decode("latin-1") in POLL_SESSIONS:
                    if reply == session + b" OK ":
                        counts["empty_poll_answers"] += 1
                    else:
                        note("bad_poll_answers", text)

    while not stop:
        s = rng.choice(sockets)
        if rng.random() < 0.7:
            data = (rng.choice(POLL_SESSIONS) + " ?").encode()
            counts["polls"] += 1
        else:
            kind, data = junk(rng)
            if not is_harmless(data):
                continue
            counts["junk"][kind] = counts["junk"].get(kind, 0) + 1
        try:
            s.sendto(data, ENGINE)
        except OSError:
            pass  # the engine's port is not open yet, or the datagram is refused
        drain(REPLY_WAIT_S)
        time.sleep(PAUSE_S)
    time.sleep(0.2)
    drain()
    counts["notes"] = notes
    with open(out_path, "w") as f:
        json.dump(counts, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
