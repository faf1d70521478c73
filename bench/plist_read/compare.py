#!/usr/bin/env python3
"""Times whole processes that read the same property list, interleaved (A B A B ...), and prints
markdown tables of medians and ratios: our reader against python3's plistlib and plistutil, the
peak memory of our reader against the file size, dictionary key orders, and the floors under the
XML read (expat and pugixml alone, reading the file alone); then two lines for bench/run's summary:
the bytes the binary read takes from the kernel over the file size, and our XML read over expat
alone.

    compare.py BENCH-PROGRAM INPUT-FOLDER [--quick]

BENCH-PROGRAM is plist_read_bench (its "read", "expat", "pugixml" and "cat" modes); INPUT-FOLDER
holds what its "generate" mode wrote.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

# What each of our read processes took from the kernel (/proc/self/io's rchar), by command line.
KERNEL_BYTES = {}

PLISTLIB = ["python3", "-c", "import plistlib,sys; plistlib.load(open(sys.argv[1],'rb'))"]


def run_once(argv):
    """Wall seconds and peak resident memory (bytes) of one process."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    out = child.stdout.read().decode(errors="replace")
    err = child.stderr.read().decode(errors="replace")
    child.stdout.close()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"compare.py: {' '.join(argv)} failed: {err.strip()}")
    # Our program prints its own peak (getrusage's would include the forking interpreter's memory),
    # and what it took from the kernel by read calls.
    peak, kernel = usage.ru_maxrss * 1024, None
    for line in out.splitlines():
        if line.startswith("peak-kB "):
            peak = int(line.split()[1]) * 1024
        elif line.startswith("kernel-bytes "):
            kernel = int(line.split()[1])
    KERNEL_BYTES.setdefault(tuple(argv), []).append(kernel)
    return wall, peak


def interleaved(contenders, rounds):
    """{name: (median wall, median peak RSS)} over rounds of one run of each contender in turn."""
    samples = {name: [] for name, _ in contenders}
    for _ in range(rounds):
        for name, argv in contenders:
            samples[name].append(run_once(argv))
    return {name: (statistics.median(w for w, _ in s), statistics.median(m for _, m in s))
            for name, s in samples.items()}


def ms(seconds):
    return f"{seconds * 1000:.0f} ms" if seconds >= 0.1 else f"{seconds * 1000:.1f} ms"


def mb(size):
    return f"{size / 1e6:.1f} MB"


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "--quick"):
        sys.exit(__doc__)
    bench, folder = sys.argv[1], sys.argv[2]
    quick = len(sys.argv) == 4
    rounds = 5 if quick else 11
    path = lambda name: os.path.join(folder, name)
    ours = lambda name: [bench, "read", path(name)]
    have_plistutil = shutil.which("plistutil") is not None
    rows = []

    print(f"Medians of {rounds} interleaved runs of each process; {os.cpu_count()} processors, "
          f"load average {os.getloadavg()[0]:.1f} at start.\n")

    # The start-up floor of our process: reading an empty dictionary.
    floor = interleaved([("empty", ours("empty.xml.plist"))], rounds)["empty"]

    print("| file | size | ours | plistlib | ours faster | plistutil | ours faster | our peak RSS | above start, / size |")
    print("|---|---|---|---|---|---|---|---|---|")
    results = {}
    for label, name in (("XML", "records.xml.plist"), ("binary", "records.binary.plist")):
        contenders = [("ours", ours(name)), ("plistlib", PLISTLIB + [path(name)])]
        if have_plistutil:
            contenders.append(("plistutil", ["plistutil", "-i", path(name), "-o", "/dev/null"]))
        r = interleaved(contenders, rounds)
        results[label] = r
        size = os.path.getsize(path(name))
        wall, peak = r["ours"]
        util = (f"{ms(r['plistutil'][0])} | {r['plistutil'][0] / wall:.1f}x" if have_plistutil else "(not installed) | -")
        print(f"| {label} | {mb(size)} | {ms(wall)} | {ms(r['plistlib'][0])} | {r['plistlib'][0] / wall:.1f}x | {util} | "
              f"{mb(peak)} | {mb(peak - floor[1])}, {(peak - floor[1]) / size:.2f}x |")
    print(f"\nStart-up floor (an empty dictionary): {ms(floor[0])}, {mb(floor[1])}.\n")

    # What the XML read cannot go below: the file read alone, and the tokenizers alone.
    name = "records.xml.plist"
    r = interleaved([("ours", ours(name)), ("expat", [bench, "expat", path(name)]),
                     ("pugixml", [bench, "pugixml", path(name)]), ("cat", [bench, "cat", path(name)])], rounds)
    print("| XML floors, same file | wall | peak RSS | share of our read |")
    print("|---|---|---|---|")
    for key, label in (("ours", "our reader (tree built)"), ("expat", "expat alone, empty handlers, 64 KB pieces"),
                       ("pugixml", "pugixml alone, whole file in place, document tree"), ("cat", "reading the file alone")):
        print(f"| {label} | {ms(r[key][0])} | {mb(r[key][1])} | {r[key][0] / r['ours'][0]:.0%} |")
    print(f"\nplistlib over expat alone: {results['XML']['plistlib'][0] / r['expat'][0]:.1f}x "
          "(the ratio our reader would reach if building the tree cost nothing).\n")

    # For bench/run's summary: what the binary read takes from the kernel, and the XML read's
    # distance from the tokenizer alone.
    binary = path("records.binary.plist")
    kernel = statistics.median(KERNEL_BYTES[tuple(ours("records.binary.plist"))])
    binary_size = os.path.getsize(binary)
    summary = [f"binary read, bytes from the kernel over the file size: {kernel / binary_size:.2f}x "
               f"({kernel:.0f} bytes for a file of {binary_size} bytes)",
               f"XML read, ours over expat alone with empty handlers: {r['ours'][0] / r['expat'][0]:.2f}x"]

    # Key orders: the same dictionary with its keys stored ascending, descending and shuffled.
    sizes = (100_000,) if quick else (100_000, 1_000_000)
    print("| keys | format | ascending | descending | random | slowest / fastest |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        for fmt in ("xml", "binary"):
            orders = ("ascending", "descending", "random")
            r = interleaved([(o, ours(f"keys-{n}-{o}.{fmt}.plist")) for o in orders], rounds)
            walls = [r[o][0] for o in orders]
            print(f"| {n:,} | {fmt} | " + " | ".join(ms(w) for w in walls) + f" | {max(walls) / min(walls):.2f}x |")
    print()
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
