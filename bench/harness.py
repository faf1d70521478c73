"""What every benchmark of bench/run shares: the build, measuring a command, interleaving peers, the
report a benchmark returns, plots, and writing docs/performance.md.

Each benchmark is bench/<folder>/bench.py with NAME (its name for --only and its block in the
document) and run(ctx), which returns a Report. Its goals come from goals.py.
"""
import contextlib
import datetime
import importlib.util
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

from goals import GOALS

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(TOP, "docs", "performance.md")

# The benchmarks in the order they run and the summary lists them: (name, folder under bench/).
# Those marked on demand run only when --only names them.
BENCHMARKS = (("startup", "startup"), ("entitlements", "entitlement_check"), ("acl", "acl_validate"),
              ("sign", "sign"), ("launch", "launch"), ("plist", "plist_read"), ("harvest", "harvest"), ("repair", "container_repair"),
              ("diagnose", "diagnose"), ("access", "access"), ("ci", "ci"))
ON_DEMAND = ("ci",)


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# The build


class Build:
    TARGETS = ("nolt", "vindle", "veyla-run", "crandle", "container_check", "ScrivloBundle", "bench_measure", "plist_read_bench",
               "harvest_bench", "container_repair_bench", "access_bench")

    def __init__(self, folder):
        self.folder = folder
        self.nolt = os.path.join(folder, "Tools", "nolt", "nolt")
        self.vindle = os.path.join(folder, "Host", "Tools", "vindle", "vindle")
        self.veyla_run = os.path.join(folder, "Host", "Tools", "veyla-run", "veyla-run")
        self.crandle = os.path.join(folder, "Host", "Tools", "crandle", "crandle")
        self.measure = os.path.join(folder, "bench", "runner", "bench_measure")
        self.example = os.path.join(folder, "examples", "home", "Applications", "Scrivlo.app")

    def make(self):
        log(f"building an optimised tree in {self.folder}")
        # The folder may be the one `scripts/run-tests --release` and bench/plist_read share: only the
        # build type is set, and only what the benchmarks run is built.
        subprocess.run(["cmake", "-S", TOP, "-B", self.folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        known = subprocess.run(["ninja", "-C", self.folder, "-t", "targets", "all"], check=True, capture_output=True,
                               text=True).stdout
        names = {line.split(":")[0] for line in known.splitlines()}
        subprocess.run(["ninja", "-C", self.folder, "-j4", *(t for t in self.TARGETS if t in names)], check=True,
                       stdout=subprocess.DEVNULL)


class Context:
    """What a benchmark is given: the build, a temporary folder of its own, the run's options."""

    def __init__(self, build, work, quick, cpu, images):
        self.build, self.work, self.quick, self.cpu, self.images = build, work, quick, cpu, images


# ---------------------------------------------------------------------------------------------
# Measuring


class Sample:
    __slots__ = ("wall", "cpu", "rss_kib", "status")

    def __init__(self, wall, cpu, rss_kib, status):
        self.wall, self.cpu, self.rss_kib, self.status = wall, cpu, rss_kib, status


def measure(b, argv, env=None, cwd=None, out=None, prefix=()):
    """One run of argv, measured by bench_measure (wall and CPU seconds, peak RSS in KiB). prefix runs
    bench_measure itself under another command (such as a private mount namespace)."""
    command = [*prefix, b.measure]
    if cwd:
        command += ["--cwd", cwd]
    if out:
        command += ["--out", out]
    for name, value in (env or {}).items():
        command += ["--env", f"{name}={value}"]
    command += ["--", *argv]
    wall, cpu, rss, status = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    return Sample(int(wall) / 1e9, int(cpu) / 1e9, int(rss), int(status))


class Peer:
    """A command to time; before() runs untimed ahead of each sample (to reset state)."""

    def __init__(self, name, argv, env=None, cwd=None, before=None, expect=0, out=None, call=None):
        self.name, self.argv, self.env, self.cwd, self.before, self.expect, self.out = name, argv, env, cwd, before, expect, out
        self.call = call  # timed in this process instead of a command (a probe of the machine)


class Result:
    def __init__(self, samples):
        self.samples = samples

    @property
    def wall(self):
        return statistics.median(s.wall for s in self.samples)

    @property
    def cpu(self):
        return statistics.median(s.cpu for s in self.samples)

    @property
    def rss_kib(self):
        return max(s.rss_kib for s in self.samples)


def interleave(b, peers, rounds):
    """Runs the peers in turn, rounds times (A B C A B C ...); returns name -> Result."""
    samples = {p.name: [] for p in peers}  # a peer listed k times runs k times a round
    for _ in range(rounds):
        for p in peers:
            if p.before:
                p.before()
            if p.call:
                start = time.perf_counter()
                p.call()
                s = Sample(time.perf_counter() - start, 0.0, 0, 0)
            else:
                s = measure(b, p.argv, p.env, p.cwd, p.out)
            if s.status != p.expect:
                raise SystemExit(f"bench/run: {p.name}: exit status {s.status}, expected {p.expect}")
            samples[p.name].append(s)
    return {name: Result(v) for name, v in samples.items()}


@contextlib.contextmanager
def pinned(cpu):
    """Pins this process and its children to one processor for the duration."""
    if cpu is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def run_script(argv, env=None):
    log("  $ " + " ".join(argv))
    done = subprocess.run(argv, cwd=TOP, env={**os.environ, **(env or {})}, capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.stdout.write(done.stderr)
    return done


def ms(seconds):
    return f"{seconds * 1e3:.3f} ms" if seconds < 0.1 else f"{seconds:.3f} s"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def steps(values):
    """The ratios of each value to the one before (tenfold steps of a scaling series)."""
    return [large / small for small, large in zip(values, values[1:])]


# ---------------------------------------------------------------------------------------------
# Inputs


def make_home(work, name):
    """A home with an empty Library/Containers and Applications."""
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, "Library", "Containers"))
    os.makedirs(os.path.join(home, "Applications"))
    return home


def copy_example(b, home, name="Scrivlo.app"):
    bundle = os.path.join(home, "Applications", name)
    shutil.copytree(b.example, bundle, symlinks=True)
    return bundle


def add_resource_files(bundle, files, size):
    """files files of size bytes in the bundle's Contents/Resources/Bench, each with bytes of its own
    (its number first): a bundle whose seal has that many files to check."""
    folder = os.path.join(bundle, "Contents", "Resources", "Bench")
    os.makedirs(folder)
    block = os.urandom(size)
    for i in range(files):
        with open(os.path.join(folder, f"file{i:04}.bin"), "wb") as f:
            f.write(i.to_bytes(4, "little") + block[4:])
    return folder


def sign(b, bundle, identifier="com.zarvo.Scrivlo"):
    subprocess.run([b.vindle, "--sign", bundle, "--identifier", identifier, "--team", "ZARVOTEAM1",
                    "--entitlements", os.path.join(TOP, "examples", "Scrivlo", "Scrivlo.entitlements")],
                   check=True, stdout=subprocess.DEVNULL)


def nolt(b, home, *words, check=True):
    return subprocess.run([b.nolt, *words], env={"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                          check=check, capture_output=True, text=True)


def flusher(folder_path, size=400):
    """What an atomic, durable save waits for: a file written and flushed, renamed, its folder flushed."""
    def probe():
        folder = os.open(folder_path, os.O_RDONLY | os.O_DIRECTORY)
        fd = os.open(os.path.join(folder_path, ".probe"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"x" * size)
        os.fsync(fd)
        os.close(fd)
        os.rename(os.path.join(folder_path, ".probe"), os.path.join(folder_path, "probe"))
        os.fsync(folder)
        os.close(folder)
        os.unlink(os.path.join(folder_path, "probe"))
    return probe


# ---------------------------------------------------------------------------------------------
# Reports


class Report:
    """What a benchmark found: summary rows, its own markdown, and its raw figures."""

    def __init__(self, name):
        self.name = name
        self.rows = []  # (measurement, result, goal, met or None)
        self.text = []
        self.data = {}

    def row(self, measurement, result, *checks):
        """A summary row; each check is (goal name, measured value), value None when not measured. The
        goal's text and whether it is met both come from goals.GOALS."""
        goal = "; ".join(dict.fromkeys(str(GOALS[name]) for name, _ in checks))
        values = [(GOALS[name], value) for name, value in checks]
        if not values or any(value is None for _, value in values):
            met = None
        else:
            met = all(g.met(value) for g, value in values)
        self.rows.append((measurement, result, goal, met))
        log(f"  {measurement}: {result} (goal: {goal}) {'' if met is None else 'met' if met else 'MISSED'}")

    def add(self, line=""):
        self.text.append(line)

    def peer_table(self, peers, res, rss=False):
        """A table of each peer's medians (a call in process has no processor time or peak of its own)."""
        self.add("| command | median wall | median CPU |" + (" peak RSS |" if rss else ""))
        self.add("|---|---|---|" + ("---|" if rss else ""))
        for p in peers:
            x = res[p.name]
            if p.call:
                self.add(f"| {p.name} | {ms(x.wall)} | |" + (" |" if rss else ""))
            else:
                self.add(f"| `{p.name}` | {ms(x.wall)} | {ms(x.cpu)} |" + (f" {mib(x.rss_kib)} |" if rss else ""))
        self.add()

    def output_of(self, argv, done, shown=None):
        """The block of a script's output: the command as run, then its lines."""
        shown = shown or " ".join(os.path.relpath(a, TOP) if a.startswith(TOP) else a for a in argv)
        self.add(f"`{shown}`" + ("" if done.returncode == 0 else f" ended with status {done.returncode}") + ":")
        self.add()
        lines = done.stdout.rstrip("\n").splitlines()
        # Markdown tables as they are; other lines as a preformatted block.
        self.text += lines if any(line.startswith("|") for line in lines) else ["    " + line for line in lines]
        self.add()


def plot(path, title, xlabel, ylabel, series, loglog=True):
    """A PNG of one scaling curve (or several on the same axes); series: label -> (xs, ys)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6.4, 4.0), dpi=100)
    for label, (xs, ys) in series.items():
        ax.plot(xs, ys, marker="o", label=label)
    if loglog:
        ax.set_xscale("log")
        ax.set_yscale("log")
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # No timestamp in the file: a rerun with the same figures leaves it the same.
    fig.savefig(path, metadata={"Software": None})
    plt.close(fig)


# ---------------------------------------------------------------------------------------------
# The document


def replace_block(doc, name, lines):
    begin, end = f"<!-- bench/run: {name} -->", f"<!-- /bench/run: {name} -->"
    body = "\n".join([begin, *lines, end])
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if pattern.search(doc):
        return pattern.sub(lambda _: body, doc, count=1)
    return doc.rstrip("\n") + "\n\n" + body + "\n"


def machine():
    load = os.getloadavg()
    return (f"{platform.machine()}, {os.cpu_count()} processors, load average {load[0]:.1f} at the end, "
            f"Linux {platform.release()}, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")


def write_doc(reports, quick, folder, only=None):
    with open(DOC) as f:
        doc = f.read()
    # The rows of benchmarks this run left out come from the last run that had them.
    state = os.path.join(folder, "bench-summary.json")
    rows = {}
    if os.path.exists(state):
        with open(state) as f:
            rows = json.load(f)
    for r in reports:
        kind = ("--quick" if quick else "full") + (f" --only {','.join(only)}" if only else "")
        rows[r.name] = {"rows": r.rows, "when": f"{kind}, {machine()}"}
    with open(state, "w") as f:
        json.dump(rows, f, indent=1)
    runs = sorted({v["when"] for v in rows.values()})
    summary = [f"Measured by `bench/run` ({'; '.join(runs)}).", "",
               "| measurement | result | goal | met |", "|---|---|---|---|"]
    for name, _ in BENCHMARKS:
        for measurement, result, goal, met in rows.get(name, {}).get("rows", []):
            summary.append(f"| {measurement} | {result} | {goal} | {'' if met is None else 'yes' if met else '**no**'} |")
    doc = replace_block(doc, "summary", summary)
    for r in reports:
        doc = replace_block(doc, r.name, r.text)
    with open(DOC, "w") as f:
        f.write(doc)
    log(f"wrote {os.path.relpath(DOC, TOP)}")


def load_benchmark(name, folder):
    path = os.path.join(TOP, "bench", folder, "bench.py")
    found = importlib.util.spec_from_file_location(f"bench_{name}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    assert module.NAME == name, f"{path} names itself {module.NAME!r}"
    return module
