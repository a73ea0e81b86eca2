#!/usr/bin/python3
"""`check generator` through the engine against pyvisa-py asking the same
simulated generator for *IDN? directly; run inside tools/in-private-net.sh.

usage: check_generator_vs_pyvisa.py BUILD_DIR CONFIG [RUNS]
"""
import socket
import statistics
import subprocess
import sys
import time

import pyvisa

build, config = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 200
GENERATOR = "127.0.0.20"


def start(argv, ready):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if ready:
        while ready not in process.stdout.readline():
            pass
    return process


def engine_round_trip(ui, line):
    start_time = time.perf_counter()
    ui.send(line.encode())
    while True:
        reply = ui.recv(4096).decode()
        if not reply.endswith(" ACK"):
            break
    elapsed = time.perf_counter() - start_time
    if not reply.startswith("S OK "):
        sys.exit("engine answered: " + reply)
    return elapsed


def wait_for_engine(ui):
    for _ in range(100):
        try:
            ui.send(b"S ?")
            if ui.recv(4096) == b"S OK ":
                return
        except OSError:  # not bound yet: refused, or no answer in time
            time.sleep(0.05)
    sys.exit("the engine does not answer")


def engine_figures():
    ui = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ui.connect(("127.0.0.1", 6062))
    ui.settimeout(5)
    closed, opened = [], []
    for _ in range(10):
        engine = start([build + "/src/radadodev", config], None)
        wait_for_engine(ui)
        closed.append(engine_round_trip(ui, "S check generator"))
        if len(closed) == 10:
            opened = [engine_round_trip(ui, "S check generator") for _ in range(runs)]
        engine.terminate()
        engine.wait()
    return statistics.median(closed), statistics.median(opened)


def pyvisa_figures():
    manager = pyvisa.ResourceManager("@py")
    resource = "TCPIP::%s::INSTR" % GENERATOR
    closed = []
    for _ in range(10):
        start_time = time.perf_counter()
        instrument = manager.open_resource(resource)
        instrument.query("*IDN?")
        closed.append(time.perf_counter() - start_time)
        instrument.close()
    instrument = manager.open_resource(resource)
    opened = []
    for _ in range(runs):
        start_time = time.perf_counter()
        instrument.query("*IDN?")
        opened.append(time.perf_counter() - start_time)
    instrument.close()
    return statistics.median(closed), statistics.median(opened)


sim = start([build + "/sim/radado-sim-instruments", "--generator", GENERATOR], "ready")
try:
    engine_closed, engine_open = engine_figures()
    visa_closed, visa_open = pyvisa_figures()
finally:
    sim.terminate()
print("INFO check_generator_open_ms=%.3f pyvisa_idn_open_ms=%.3f ratio=%.2f"
      % (engine_open * 1e3, visa_open * 1e3, engine_open / visa_open))
print("INFO check_generator_closed_ms=%.3f pyvisa_open_idn_ms=%.3f ratio=%.2f"
      % (engine_closed * 1e3, visa_closed * 1e3, engine_closed / visa_closed))
