#!/usr/bin/env python3
"""The table of scripts/bench.sh from its raw results.

Reads the rounds ("<mode> <round> <bus> <case> <value>" lines) and the
single figures ("<key> <value>" lines of memory and system calls), and
prints every figure as the median over the rounds and every ratio as the
median of its per-round ratios with their range, each goal with met or not.

    bench_pairs.py ROUNDS_FILE SINGLES_FILE
"""
import statistics
import sys
from collections import defaultdict

rounds = defaultdict(dict)  # (mode, round) -> {(bus, case): value}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) != 5:
        continue
    mode, rnd, bus, case, value = parts
    rounds[(mode, rnd)][(bus, case)] = float(value)
singles = {}
for line in open(sys.argv[2]):
    parts = line.split()
    if len(parts) == 2:
        singles[parts[0]] = float(parts[1])

modes = [m for m in ("pinned", "unpinned") if any(k[0] == m for k in rounds)]
buses = sorted({bus for r in rounds.values() for bus, _ in r})
# The delay buses ("delay<ms>") and their client counts, as the run had them.
delays = sorted(int(b[5:]) for b in buses if b.startswith("delay"))
delay_clients = sorted({int(c[9:]) for r in rounds.values() for b, c in r
                        if b.startswith("delay") and c.startswith("thr_read_")})

# Ratios: name, numerator, denominator, goal ("<=" or ">=", value) or None.
PAIRS = [
    ("read through kescfg / same chain, minimal server (lean HTTP)",
     ("daemon", "read"), ("daemon", "chain"), ("<=", 1.10)),
    ("read through kescfg / same chain, minimal server (stand-in)",
     ("stand", "read"), ("stand", "chain"), ("<=", 1.10)),
    ("read through kescfg / same chain, minimal server (lighttpd)",
     ("light", "read"), ("light", "chain"), ("<=", 1.10)),
    ("stat through kescfg / empty cbus request",
     ("daemon", "stat"), ("daemon", "cbus"), ("<=", 1.30)),
    ("throughput at 32 clients, kescfg / concurrent reference (lean HTTP)",
     ("daemon", "thr_read_32"), ("daemon", "thr_conc_32"), (">=", 0.8)),
    ("read, shipped rules / no rules",
     ("rules", "read"), ("daemon", "read"), ("<=", 1.05)),
    ("stat, shipped rules / no rules",
     ("rules", "stat"), ("daemon", "stat"), ("<=", 1.05)),
    ("throughput at 32 clients, shipped rules / no rules",
     ("rules", "thr_read_32"), ("daemon", "thr_read_32"), (">=", 0.95)),
    ("cbus round trip / raw sd-bus call, dbus-daemon",
     ("daemon", "cbus"), ("daemon", "sdbus"), ("<=", 1.05)),
    ("cbus round trip / raw sd-bus call, dbus-broker",
     ("broker", "cbus"), ("broker", "sdbus"), ("<=", 1.05)),
    ("cbus round trip, dbus-broker / dbus-daemon",
     ("broker", "cbus"), ("daemon", "cbus"), None),
    ("read through kescfg, dbus-broker / dbus-daemon",
     ("broker", "read"), ("daemon", "read"), None),
    ("readv of 100 per item / single read (lean HTTP)",
     ("daemon", "readv100"), ("daemon", "read"), ("<=", 0.35)),
    ("readv of 100 per item / single read (stand-in)",
     ("stand", "readv100"), ("stand", "read"), ("<=", 0.35)),
    ("throughput at 1 client, kescfg / minimal chain",
     ("daemon", "thr_read_1"), ("daemon", "thr_chain_1"), None),
    ("throughput at 8 clients, kescfg / minimal chain",
     ("daemon", "thr_read_8"), ("daemon", "thr_chain_8"), None),
    ("throughput at 32 clients, kescfg / minimal chain",
     ("daemon", "thr_read_32"), ("daemon", "thr_chain_32"), (">=", 0.9)),
    ("read through kescfg / libcurl GET from the client",
     ("daemon", "read"), ("daemon", "curl"), None),
    ("libcurl GET / plain socket GET, kept connection",
     ("daemon", "curl"), ("daemon", "plain"), None),
    ("cbus round trip / sd-bus peer to peer",
     ("daemon", "cbus"), ("daemon", "p2p"), None),
    ("sd-bus peer to peer / socket pair ping-pong",
     ("daemon", "p2p"), ("daemon", "pingpong"), None),
    ("lean HTTP read / stand-in read (kescfg)",
     ("daemon", "read"), ("stand", "read"), None),
    ("write until its change signal / single read",
     ("daemon", "write"), ("daemon", "read"), None),
    ("kescfg start-up / minimal responder start-up",
     ("daemon", "start_kescfg"), ("daemon", "start_minimal"), None),
]

FIGURES = [
    ("socket pair ping-pong", "daemon", "pingpong", "us"),
    ("sd-bus peer-to-peer call", "daemon", "p2p", "us"),
    ("plain socket GET, kept connection (lean HTTP)", "daemon", "plain", "us"),
    ("libcurl GET, reused handle (lean HTTP)", "daemon", "curl", "us"),
    ("libcurl GET, reused handle (stand-in)", "stand", "curl", "us"),
    ("raw sd-bus call, dbus-daemon", "daemon", "sdbus", "us"),
    ("cbus round trip, dbus-daemon", "daemon", "cbus", "us"),
    ("raw sd-bus call, dbus-broker", "broker", "sdbus", "us"),
    ("cbus round trip, dbus-broker", "broker", "cbus", "us"),
    ("read through kescfg (lean HTTP)", "daemon", "read", "us"),
    ("read through kescfg, shipped rules (lean HTTP)", "rules", "read", "us"),
    ("stat through kescfg", "daemon", "stat", "us"),
    ("stat through kescfg, shipped rules", "rules", "stat", "us"),
    ("read through kescfg (lighttpd)", "light", "read", "us"),
    ("same chain, minimal server (lighttpd)", "light", "chain", "us"),
    ("same chain, minimal server (lean HTTP)", "daemon", "chain", "us"),
    ("read through kescfg (stand-in)", "stand", "read", "us"),
    ("same chain, minimal server (stand-in)", "stand", "chain", "us"),
    ("read through kescfg, dbus-broker (lean HTTP)", "broker", "read", "us"),
    ("readv of 100, per item (lean HTTP)", "daemon", "readv100", "us"),
    ("readv of 100, per item (stand-in)", "stand", "readv100", "us"),
    ("write until its change signal (lean HTTP)", "daemon", "write", "us"),
    ("kescfg, 1 client", "daemon", "thr_read_1", "/s"),
    ("minimal chain, 1 client", "daemon", "thr_chain_1", "/s"),
    ("kescfg, 8 clients", "daemon", "thr_read_8", "/s"),
    ("minimal chain, 8 clients", "daemon", "thr_chain_8", "/s"),
    ("kescfg, 32 clients", "daemon", "thr_read_32", "/s"),
    ("minimal chain, 32 clients", "daemon", "thr_chain_32", "/s"),
    ("concurrent reference, 32 clients", "daemon", "thr_conc_32", "/s"),
    ("kescfg, shipped rules, 32 clients", "rules", "thr_read_32", "/s"),
    ("kescfg start-up until it answers", "daemon", "start_kescfg", "ms"),
    ("minimal responder start-up", "daemon", "start_minimal", "ms"),
]


for d in delays:
    for c in delay_clients:
        bus = "delay%d" % d
        FIGURES.append(("kescfg, %d ms service, %d clients" % (d, c), bus, "thr_read_%d" % c, "/s"))
        FIGURES.append(("concurrent reference, %d ms service, %d clients" % (d, c), bus,
                        "thr_conc_%d" % c, "/s"))
        PAIRS.append(("throughput, %d ms service, %d clients, kescfg / concurrent reference"
                      % (d, c), (bus, "thr_read_%d" % c), (bus, "thr_conc_%d" % c),
                      (">=", 0.8) if (d, c) == (20, 128) else None))


SYSCALL_SERVERS = {"daemon": "lean HTTP", "stand": "stand-in", "light": "lighttpd",
                   "rules": "lean HTTP, shipped rules"}


def met(goal, value):
    op, limit = goal
    ok = value <= limit if op == "<=" else value >= limit
    return "goal %s %.2f: %s" % (op, limit, "met" if ok else "NOT met")


for mode in modes:
    keys = sorted((k for k in rounds if k[0] == mode), key=lambda k: int(k[1]))
    print("\n%s (%d rounds)" % (mode, len(keys)))
    print("  figures (median over the rounds):")
    for label, bus, case, unit in FIGURES:
        values = [rounds[k][(bus, case)] for k in keys if (bus, case) in rounds[k]]
        if not values:
            continue
        m = statistics.median(values)
        if unit == "us":
            text = "%10.1f us" % (m / 1000)
        elif unit == "ms":
            text = "%10.1f ms" % (m / 1e6)
        else:
            text = "%10.0f reads/s" % m
        print("    %-52s %s" % (label, text))
    print("  paired ratios (median of the per-round ratios [lowest - highest]):")
    for label, num, den, goal in PAIRS:
        ratios = [rounds[k][num] / rounds[k][den] for k in keys
                  if num in rounds[k] and den in rounds[k] and rounds[k][den] > 0]
        if not ratios:
            continue
        m = statistics.median(ratios)
        line = "    %-60s %6.3f [%.3f - %.3f]" % (label, m, min(ratios), max(ratios))
        if goal:
            line += "   " + met(goal, m)
        print(line)

if singles:
    print("\nmemory (KiB) and system calls")
    floor = singles.get("own_floor")
    for key in ("rss_floor", "own_floor", "rss_start", "own_start", "rss_1000", "own_1000",
                "rss_10000", "own_10000", "rss_100000", "own_100000"):
        if key in singles:
            print("    %-52s %10.0f" % (key, singles[key]))
    if floor:
        for mark in ("10000", "100000"):
            own = singles.get("own_" + mark)
            if own is not None:
                print("    %-60s %6.3f   %s" % ("kescfg private dirty after %s reads / floor" % mark,
                                                own / floor, met(("<=", 1.10), own / floor)))
    if "own_10000" in singles and "own_100000" in singles:
        growth = singles["own_100000"] - singles["own_10000"]
        ok = "met" if growth <= 4 else "NOT met"
        print("    %-60s %6.0f   goal <= 4 KiB (one page): %s"
              % ("private dirty growth 10000 -> 100000 reads, KiB", growth, ok))
    for key in sorted(k for k in singles if k.startswith("syscalls_")):
        server = SYSCALL_SERVERS.get(key[len("syscalls_per_read_"):], key)
        line = "    %-52s %10.1f" % ("system calls per read (%s)" % server, singles[key])
        if key == "syscalls_per_read_light":
            line += "   " + met(("<=", 8), singles[key])
        print(line)
atshell = sorted(k for k in singles if k.startswith("atshell_"))
if atshell:
    print("\nfarcall's AT shell connection against peers that negotiate without end")
    for key in atshell:
        print("    %-52s %10.1f" % (key.replace("_", " "), singles[key]))
fair = sorted(k for k in singles if k.startswith("fair_"))
if fair:
    print("\nanother client's reads while one floods (ms; idle, library window, foreign)")
    for key in fair:
        print("    %-52s %10.3f" % (key.replace("_", " "), singles[key]))
    p99 = singles.get("fair_read_p99_ms_raw")
    if p99 is not None:
        print("    %-60s %6.1f   %s" % ("p99 of a read during a foreign flood, ms", p99,
                                        met(("<=", 100), p99)))
