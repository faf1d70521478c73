"""`nolt container repair all` over 100, 1,000 and 10,000 containers, against the launches of the
applications it repairs (bench/container_repair/run.sh)."""
import os
import re

from harness import TOP, Report, plot, run_script, steps

NAME = "repair"

LINE = re.compile(r"(\d+) containers: wall: repair all ([\d.]+) ms, launches alone ([\d.]+) ms, beyond the launches ([\d.]+) ms "
                  r"a container; processor: ([\d.]+) ms, ([\d.]+) ms, beyond ([\d.]+) ms a container; "
                  r"nolt's own processor time ([\d.]+) ms, ([\d.]+) ms a container; "
                  r"peak memory: nolt ([\d.]+) MiB, with the applications ([\d.]+) MiB, a launch alone ([\d.]+) MiB")


def run(ctx):
    r = Report(NAME)
    # (containers, rounds): the largest count takes minutes a round.
    plan = [(100, 3), (1000, 3)] if ctx.quick else [(100, 5), (1000, 5), (10000, 3)]
    found = {}
    for count, rounds in plan:
        argv = [os.path.join(TOP, "bench", "container_repair", "run.sh"), "--rounds", str(rounds), ctx.build.folder, str(count)]
        done = run_script(argv, {"TMPDIR": ctx.work})
        r.output_of(argv, done)
        for line in done.stdout.splitlines():
            m = LINE.match(line)
            if m:
                n = int(m.group(1))
                found[n] = {"wall": float(m.group(4)), "cpu": float(m.group(7)), "own cpu": float(m.group(9)),
                            "nolt rss MiB": float(m.group(10)), "repair rss MiB": float(m.group(11)),
                            "launch rss MiB": float(m.group(12))}
    r.data = found
    counts = sorted(found)
    if not counts:
        r.row("`container repair all`, beyond the applications' launches", "not measured", ("repair ms a container", None))
        return r
    n = counts[-1]
    r.row(f"`container repair all` at {n:,} containers, beyond the applications' launches",
          f"{found[n]['own cpu']:.2f} ms a container of nolt's own processor time "
          f"({found[n]['cpu']:.2f} ms the repair's less the launches'), {found[n]['wall']:.2f} ms wall",
          ("repair ms a container", found[n]["own cpu"]), ("repair ms a container", found[n]["wall"]))
    # Totals beyond the launches, tenfold step by tenfold step. nolt's own processor time is what is
    # checked: it leaves the launches out without a difference of two large, noisy figures. Wall
    # time beyond the launches (which the machine's load moves) is shown beside it.
    cpu_steps = steps([found[k]["own cpu"] * k for k in counts])
    wall_steps = steps([found[k]["wall"] * k for k in counts])
    memory = [found[k]["nolt rss MiB"] for k in counts]
    r.row(f"`container repair all`, {', '.join(f'{k:,}' for k in counts)} containers: each tenfold step beyond the launches; "
          "nolt's own peak memory",
          (", ".join(f"{s:.2f}x" for s in cpu_steps) + " processor (" + ", ".join(f"{s:.2f}x" for s in wall_steps) + " wall); "
           + ", ".join(f"{m:.1f}" for m in memory) + " MiB") if cpu_steps else "one size only",
          ("repair step", max(cpu_steps) if cpu_steps else None), ("repair memory", max(memory) / min(memory)))
    if len(counts) > 1:
        plot(os.path.join(ctx.images, "repair.png"), "container repair all: beyond the launches", "containers",
             "time beyond the launches (s)",
             {"nolt's own processor time": (counts, [found[k]["own cpu"] * k / 1e3 for k in counts]),
              "wall beyond the launches": (counts, [found[k]["wall"] * k / 1e3 for k in counts])})
        r.add("![container repair time](images/repair.png)")
    return r
