#!/usr/bin/env python3
"""Times "nolt entitlement check" on generated entitlement sets of 1,000, 10,000 and 100,000 keys
of mixed kinds, with "--plist-in" and with "--plist --plist-in", and python3's plistlib loading the
same files (in this process, so without interpreter start-up).

    entitlement_check_bench.py PATH-TO-NOLT [RUNS]

Goals: each tenfold step in keys costs at most 11x the time; the 100,000-key check takes less time
than plistlib needs to load the file.
"""
import datetime
import os
import plistlib
import random
import subprocess
import sys
import tempfile
import time

SIZES = (1_000, 10_000, 100_000)
PREFIX = "com.zarvo.security."
KNOWN = [
    "veyla", "print", "network.client", "network.server", "device.camera", "inherit",
    "assets.music.read-only", "assets.music.read-write",
    "files.user-selected.read-only", "files.user-selected.read-write",
    "application-groups", "temporary-exception.mach-lookup.global-name", "scripting-targets",
    "temporary-exception.files.absolute-path.read-only", "temporary-exception.files.absolute-path.read-write",
]


def value_for(rng, i):
    """A value of one of the property-list kinds, some of them proper for the rules, some not."""
    kind = i % 10
    if kind == 0:
        return True
    if kind == 1:
        return rng.randrange(-3, 4)
    if kind == 2:
        return f"/tmp/path/{i}"
    if kind == 3:
        return [f"/tmp/a/{i}", f"/tmp/b/{i % 97}", "/tmp/shared"]
    if kind == 4:
        return {f"com.zarvo.App{i}": ["open", "print"], "other": [f"x{i}"]}
    if kind == 5:
        return rng.random()
    if kind == 6:
        return datetime.datetime(2020, 1, 1) + datetime.timedelta(seconds=i)
    if kind == 7:
        return bytes([i % 256, (i * 7) % 256, 1, 2])
    if kind == 8:
        return [f"group.{i}", i]
    return False


def entitlement_set(n, seed=1):
    """n keys: the known keys and versioned forms of them, unknown keys under the prefix, and keys
    outside the prefix (which the check passes over)."""
    rng = random.Random(seed)
    entries = {}
    for name in KNOWN:
        entries[PREFIX + name] = True if "read" in name or "." not in name else ["/tmp/shared"]
    i = 0
    while len(entries) < n:
        r = i % 8
        if r == 0:
            key = f"{PREFIX}{KNOWN[i % len(KNOWN)]}:before:10.{i}"
        elif r == 1:
            key = f"com.example.other.{i}"
        else:
            key = f"{PREFIX}unknown.{i}"
        entries[key] = value_for(rng, i)
        i += 1
    return entries


def time_nolt(nolt, args, runs):
    best = None
    status = None
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run([nolt, "entitlement", "check", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        status = done.returncode
        best = elapsed if best is None else min(best, elapsed)
    return best, status


def time_plistlib(path, runs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        with open(path, "rb") as f:
            plistlib.load(f)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(f"usage: {sys.argv[0]} PATH-TO-NOLT [RUNS]\n")
        return 64
    nolt = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = {}
    with tempfile.TemporaryDirectory(prefix="nolt-bench-") as folder:
        for n in SIZES:
            path = os.path.join(folder, f"set-{n}.plist")
            with open(path, "wb") as f:
                plistlib.dump(entitlement_set(n), f, fmt=plistlib.FMT_XML, sort_keys=True)
            text, text_status = time_nolt(nolt, ["--plist-in", path], runs)
            plist, plist_status = time_nolt(nolt, ["--plist", "--plist-in", path], runs)
            load = time_plistlib(path, runs)
            results[n] = (text, plist, load)
            print(f"{n:>7} keys ({os.path.getsize(path) / 1e6:6.2f} MB): text {1000 * text:8.1f} ms (status {text_status}), "
                  f"plist {1000 * plist:8.1f} ms (status {plist_status}), plistlib load {1000 * load:8.1f} ms")
    print(f"best of {runs} runs each")
    ok = True
    for small, large in zip(SIZES, SIZES[1:]):
        for label, index in (("text", 0), ("plist", 1)):
            ratio = results[large][index] / results[small][index]
            met = ratio <= 11
            ok &= met
            print(f"{label:>5} {large}/{small}: {ratio:5.2f}x (goal: at most 11x) {'met' if met else 'MISSED'}")
    text, plist, load = results[SIZES[-1]]
    for label, t in (("text", text), ("plist", plist)):
        met = t < load
        ok &= met
        print(f"{label:>5} {SIZES[-1]} keys vs plistlib load: {t / load:5.2f}x (goal: below 1x) {'met' if met else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
