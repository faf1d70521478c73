"""The diagnostic harvest's copying against `cp -a`, and `crandle` against `zip -r -q`, on one tree of
1,000 files of 1 MiB (bench/harvest/run.sh)."""
import os
import re

from harness import TOP, Report, run_script

NAME = "harvest"


def run(ctx):
    r = Report(NAME)
    rounds = 1 if ctx.quick else 5
    argv = [os.path.join(TOP, "bench", "harvest", "run.sh"), ctx.build.folder, str(rounds)]
    done = run_script(argv, {"TMPDIR": ctx.work})
    r.output_of(argv, done)
    for line in done.stdout.splitlines():
        m = re.match(r"median wall of \d+: cp -a ([\d.]+) s, harvest ([\d.]+) s \(([\d.]+)x", line)
        if m:
            ratio = float(m.group(3))
            r.row("diagnostic harvest copying against `cp -a`, 1,000 files of 1 MiB", f"{ratio:.2f}x", ("harvest vs cp", ratio))
        m = re.match(r"median wall of \d+: zip -r -q ([\d.]+) s, crandle ([\d.]+) s \(([\d.]+)x", line)
        if m:
            ratio = float(m.group(3))
            r.row("`crandle -c -k -X` against `zip -r -q`, same tree", f"{ratio:.2f}x wall ({m.group(2)} s against {m.group(1)} s)",
                  ("crandle vs zip", ratio))
    r.data = {"status": done.returncode}
    return r
