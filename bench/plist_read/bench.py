"""Property-list reading, as bench/plist_read/run.sh measures and prints it: our reader against
plistlib and plistutil, its peak memory and the bytes it takes from the kernel against the file,
the XML read against expat alone, and dictionaries whose keys come in any order."""
import os
import re

from harness import TOP, Report, run_script

NAME = "plist"


def parse(output):
    """The figures of run.sh's output; a figure it did not print is left out."""
    found = {"records": {}, "orders": []}
    for line in output.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 9 and cells[0] in ("XML", "binary"):
            found["records"][cells[0]] = {"size": cells[1], "plistlib": float(cells[4].rstrip("x")),
                                          "plistutil": float(cells[6].rstrip("x")) if cells[6] != "-" else None,
                                          "memory": float(cells[8].split(",")[-1].strip().rstrip("x"))}
        elif len(cells) == 6 and cells[1] in ("xml", "binary"):
            found["orders"].append((cells[0], cells[1], float(cells[5].rstrip("x"))))
        m = re.match(r"binary read, bytes from the kernel over the file size: ([\d.]+)x \((\d+) bytes for a file of (\d+) bytes\)", line)
        if m:
            found["kernel"] = (float(m.group(1)), int(m.group(2)), int(m.group(3)))
        m = re.match(r"XML read, ours over expat alone with empty handlers: ([\d.]+)x", line)
        if m:
            found["expat"] = float(m.group(1))
        m = re.match(r"plistlib over expat alone: ([\d.]+)x", line)
        if m:
            found["plistlib over expat"] = float(m.group(1))
    return found


def run(ctx):
    r = Report(NAME)
    argv = [os.path.join(TOP, "bench", "plist_read", "run.sh")] + (["--quick"] if ctx.quick else [])
    done = run_script(argv, {"NOLT_BENCH_BUILD": ctx.build.folder})
    r.output_of(argv, done)
    found = parse(done.stdout)
    records = found["records"]
    binary, xml = records.get("binary"), records.get("XML")
    r.row(f"binary property list ({binary['size'] if binary else 'not measured'}) against "
          "`python3 -c 'plistlib.load(...)'`, whole processes; peak memory above start",
          f"{binary['plistlib']:.1f}x faster; {binary['memory']:.2f}x the file" if binary else "not measured",
          ("binary vs plistlib", binary and binary["plistlib"]), ("binary memory", binary and binary["memory"]))
    kernel = found.get("kernel")
    r.row("bytes the binary reader takes from the kernel, over the file size",
          f"{kernel[0]:.2f}x ({kernel[1]:,} bytes for a file of {kernel[2]:,})" if kernel else "not measured",
          ("binary kernel bytes", kernel and kernel[0]))
    expat = found.get("expat")
    detail = "not measured"
    if expat:
        detail = f"{expat:.2f}x"
        if xml:
            detail += f" ({xml['plistlib']:.1f}x faster than plistlib, {xml['size']})"
    r.row("XML read, ours against expat alone with empty handlers, same file", detail, ("xml vs expat", expat))
    r.row("XML read: peak memory above start", f"{xml['memory']:.2f}x the file" if xml else "not measured",
          ("xml memory", xml and xml["memory"]))
    if binary and xml and binary["plistutil"] and xml["plistutil"]:
        r.row("the same files against `plistutil`", f"{xml['plistutil']:.1f}x faster (XML), {binary['plistutil']:.1f}x faster (binary)",
              ("vs plistutil", min(xml["plistutil"], binary["plistutil"])))
    else:
        r.row("the same files against `plistutil`", "not measured", ("vs plistutil", None))
    orders = found["orders"]
    r.row("one dictionary's keys stored ascending, descending or shuffled, slowest against fastest",
          ", ".join(f"{ratio:.2f}x ({keys} {fmt})" for keys, fmt, ratio in orders) if orders else "not measured",
          ("key orders", max(o[2] for o in orders) if orders else None))
    r.data = {"status": done.returncode, **{k: v for k, v in found.items()}}
    return r
