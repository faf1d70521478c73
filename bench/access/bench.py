"""veyla-access: reading and explaining Landlock denial records at 1,000 to 100,000 records (linear),
and what the runtime's denial logging (the restrict_self flag and the entry log) costs its entry:
the example application started with VEYLA_EXIT_AFTER_INIT, with logging on and off."""
import os
import re
import subprocess

from harness import Peer, Report, copy_example, interleave, make_home, ms, pinned, steps

NAME = "access"


def run(ctx):
    b = ctx.build
    r = Report(NAME)
    program = os.path.join(b.folder, "bench", "access", "access_bench")
    counts = [1000, 10000, 100000]
    best = {}
    for _ in range(1 if ctx.quick else 3):
        out = subprocess.run([program, *map(str, counts)], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"records (\d+): ([\d.]+) s, (\d+) denials", line)
            if m:
                n = int(m.group(1))
                best[n] = min(best.get(n, float("inf")), float(m.group(2)))
    r.add("| records | reading and explaining (best of the runs) | µs a record |")
    r.add("|---|---|---|")
    for n in counts:
        r.add(f"| {n:,} | {ms(best[n])} | {best[n] / n * 1e6:.2f} |")
    r.add()
    step = max(steps([best[n] for n in counts]))
    r.row("veyla-access reading and explaining 100,000 denial records", f"{ms(best[100000])}, worst tenfold step {step:.2f}x",
          ("access step", step))

    home = make_home(ctx.work, "home")
    bundle = copy_example(b, home)
    executable = os.path.join(bundle, "Contents", "Executables", "Scrivlo")
    env = {"HOME": home, "VEYLA_EXIT_AFTER_INIT": ""}
    subprocess.run([executable], env=env, check=True)  # the first entry makes the container
    entries = os.path.join(home, "Library", "Veyla", "Entries.log")
    peers = [Peer("entry, logging on", [executable], env=env),
             Peer("entry, logging off (VEYLA_DENIAL_LOG=0)", [executable], env={**env, "VEYLA_DENIAL_LOG": "0"})]
    with pinned(ctx.cpu):
        res = interleave(b, peers, 40 if ctx.quick else 300)
    on, off = res[peers[0].name].wall, res[peers[1].name].wall
    r.peer_table(peers, res)
    r.add(f"The entry log held {os.path.getsize(entries):,} bytes at the end (rotated at 256 KiB).")
    r.add()
    r.row("the runtime's entry (Scrivlo, VEYLA_EXIT_AFTER_INIT) with denial logging against without", f"{on / off:.3f}x ({ms(on)} against {ms(off)})",
          ("entry logging vs off", on / off))
    r.data = {"records": best, "entry on": on, "entry off": off}
    return r
