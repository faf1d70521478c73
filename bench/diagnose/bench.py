"""`sudo nolt diagnose` with its quick options over 10, 100 and 1,000 local accounts, each with 10
containers and a few diagnostic reports.

The accounts exist only for the benchmark: each size runs in a private mount namespace (`unshare
-m`) in which a generated account database is bind-mounted over /etc/passwd and /etc/group, /tmp
(where the bundle is written) is a tmpfs of its own, and the build's platform tools are
bind-mounted over the fixed paths diagnose runs them from. The homes lie in the benchmark's
temporary folder. Nothing outside the namespace sees any of it, and nothing is left behind.
"""
import os
import shlex
import shutil
import subprocess
import tempfile

from harness import TOP, Report, Sample, log, mib, ms, plot, sign, steps

NAME = "diagnose"

QUICK_OPTIONS = ["--no-disclaimer", "--no-reveal", "--no-verbose"]
CONTAINERS = 10
REPORTS = 3  # crash reports of the harvested program, and one of another program, in each home
FIRST_UID = 42000


def containers_template(b, work):
    """A Library/Containers of CONTAINERS containers, each made by its application's first start."""
    home = os.path.join(work, "template")
    os.makedirs(os.path.join(home, "Library", "Containers"))
    apps = os.path.join(work, "applications")
    for i in range(1, CONTAINERS + 1):
        bundle = os.path.join(apps, f"Scrivlo-{i}.app")
        shutil.copytree(b.example, bundle, symlinks=True)
        os.unlink(os.path.join(bundle, "Contents", "Signature.plist"))
        sign(b, bundle, f"com.zarvo.Scrivlo.d{i}")
        subprocess.run([os.path.join(bundle, "Contents", "Executables", "Scrivlo")], check=True,
                       env={"HOME": home, "VEYLA_EXIT_AFTER_INIT": ""}, stdout=subprocess.DEVNULL)
    return os.path.join(home, "Library", "Containers")


def make_accounts(work, count, template):
    """count accounts with homes under work, and the passwd and group files that list them after the
    machine's own entries."""
    with open("/etc/passwd") as f:
        passwd = f.read()
    with open("/etc/group") as f:
        group = f.read()
    taken = {int(line.split(":")[2]) for line in passwd.splitlines() if line.count(":") >= 6}
    report = "Process: tembrid\n" + "Thread 0 crashed\n" * 200
    uid = FIRST_UID
    names = []
    for i in range(1, count + 1):
        while uid in taken:
            uid += 1
        name = f"nbench{i}"
        home = os.path.join(work, "homes", name)
        os.makedirs(os.path.join(home, "Library", "Logs", "DiagnosticReports"))
        shutil.copytree(template, os.path.join(home, "Library", "Containers"), symlinks=True)
        reports = os.path.join(home, "Library", "Logs", "DiagnosticReports")
        for k in range(REPORTS):
            with open(os.path.join(reports, f"tembrid_2026-12-{20 + k}-120000_{name}.crash"), "w") as f:
                f.write(report)
        with open(os.path.join(reports, f"other_2026-12-20-120000_{name}.crash"), "w") as f:
            f.write(report)
        for folder, subfolders, files in os.walk(home):
            os.lchown(folder, uid, uid)
            for entry in subfolders + files:
                os.lchown(os.path.join(folder, entry), uid, uid)
        passwd += f"{name}:x:{uid}:{uid}:diagnose benchmark:{home}:/usr/sbin/nologin\n"
        group += f"{name}:x:{uid}:\n"
        names.append(name)
        uid += 1
    paths = {}
    for base, text in (("passwd", passwd), ("group", group)):
        paths[base] = os.path.join(work, base)
        with open(paths[base], "w") as f:
            f.write(text)
    return paths, names


def build_tools(b):
    """The fixed paths of the platform tools, and the build's files to put there."""
    return {"/usr/libexec/Veyla/container_check.rb": os.path.join(TOP, "Host", "Tools", "container_check", "container_check.rb"),
            "/usr/bin/vindle": b.vindle, "/usr/bin/crandle": b.crandle}


def measure_in_namespace(b, work, accounts, tools, user, rounds):
    """rounds runs of diagnose in a private mount namespace; returns the samples."""
    out = os.path.join(work, "diagnose.out")
    script = ["set -eu",
              f"mount --bind {shlex.quote(accounts['passwd'])} /etc/passwd",
              f"mount --bind {shlex.quote(accounts['group'])} /etc/group",
              "mount -t tmpfs -o mode=1777 nolt-bench /tmp"]
    script += [f"mount --bind {shlex.quote(staged)} {shlex.quote(fixed)}" for fixed, staged in tools.items()]
    measure = [b.measure, "--out", out, "--env", f"SUDO_USER={user}", "--", b.nolt, "diagnose", *QUICK_OPTIONS]
    script += [f"for round in $(seq {rounds}); do",
               f"  {shlex.join(measure)}",
               # The archive named on standard output, which is the one thing a run leaves in /tmp.
               f"  archive=$(cat {shlex.quote(out)}); [ -f \"$archive\" ] || {{ echo \"no archive: $archive\" >&2; exit 1; }}",
               "  rm -rf /tmp/VeylaDiagnostic*",
               "done"]
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script)],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"},
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"bench/run: diagnose in its namespace ended with {done.returncode}: {done.stderr.strip()}")
    samples = []
    for line in done.stdout.splitlines():
        wall, cpu, rss, status = line.split()
        if int(status) != 0:
            raise SystemExit(f"bench/run: diagnose ended with status {status}")
        samples.append(Sample(int(wall) / 1e9, int(cpu) / 1e9, int(rss), int(status)))
    return samples


def run(ctx):
    b = ctx.build
    r = Report(NAME)
    sizes = (10, 100, 1000)
    rounds = 3 if ctx.quick else 7
    if os.geteuid() != 0 or not shutil.which("unshare"):
        r.add("Not measured: diagnose runs as root, and the accounts need a private mount namespace (`unshare -m`).")
        r.row("`diagnose` over 10, 100 and 1,000 local accounts", "not measured", ("diagnose step", None))
        return r
    missing = [path for path in build_tools(b) if not os.path.exists(path)]
    if missing:
        # A file is bind-mounted over one that exists; where there is none, the tools are installed once.
        log(f"  installing the platform tools ({', '.join(missing)} missing)")
        subprocess.run(["ninja", "-C", b.folder, "-j4", "nolt_man_page", "nolt_changelog"], check=False,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--install", b.folder, "--component", "host"], check=True, stdout=subprocess.DEVNULL)
    # /tmp becomes a tmpfs of the namespace's own: nothing the namespace uses may lie below it.
    work = tempfile.mkdtemp(prefix="nolt-bench-diagnose-", dir="/var/tmp")
    results = {}
    try:
        tools = build_tools(b)
        template = containers_template(b, work)
        for n in sizes:
            folder = os.path.join(work, str(n))
            accounts, names = make_accounts(folder, n, template)
            samples = measure_in_namespace(b, folder, accounts, tools, names[0], rounds)
            results[n] = samples
            log(f"  {n:>5,} accounts: {ms(sorted(s.wall for s in samples)[len(samples) // 2])}")
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    wall = {n: median(s.wall for s in results[n]) for n in sizes}
    cpu = {n: median(s.cpu for s in results[n]) for n in sizes}
    rss = {n: max(s.rss_kib for s in results[n]) for n in sizes}
    r.add(f"`nolt diagnose {' '.join(QUICK_OPTIONS)}` as root, {rounds} rounds at each size; medians. Each account has "
          f"{CONTAINERS} containers and {REPORTS + 1} crash reports of 3 KB in ~/Library/Logs/DiagnosticReports, "
          f"{REPORTS} of them of the harvested program; the container check covers the first account (SUDO_USER). "
          "Processor time and peak memory are those of nolt and the tools it waits for (the largest of them).")
    r.add()
    r.add("| accounts | wall | processor | peak RSS | wall, from the size before |")
    r.add("|---|---|---|---|---|")
    previous = None
    for n in sizes:
        step = f"{wall[n] / wall[previous]:.2f}x" if previous else ""
        r.add(f"| {n:,} | {ms(wall[n])} | {ms(cpu[n])} | {mib(rss[n])} | {step} |")
        previous = n
    r.add()
    first, last = sizes[0], sizes[-1]
    per_account = (wall[last] - wall[first]) / (last - first)
    fixed = wall[first] - per_account * first
    r.add(f"A straight line through the ends: {ms(fixed)} fixed, {per_account * 1e6:.0f} µs an account "
          f"({(cpu[last] - cpu[first]) / (last - first) * 1e6:.0f} µs of processor time).")
    r.add()
    wall_steps = steps([wall[n] for n in sizes])
    r.row(f"`diagnose` (quick options) over {', '.join(f'{n:,}' for n in sizes)} local accounts, {CONTAINERS} containers "
          f"and {REPORTS + 1} reports each",
          ", ".join(f"{s:.2f}x" for s in wall_steps) + f" a tenfold step; {per_account * 1e6:.0f} µs an account beyond "
          f"{ms(fixed)} fixed; peak {mib(rss[last])} at {last:,}",
          ("diagnose step", max(wall_steps)))
    plot(os.path.join(ctx.images, "diagnose.png"), "diagnose: time by local accounts", "accounts", "median wall time (s)",
         {"wall": (list(sizes), [wall[n] for n in sizes]), "processor": (list(sizes), [cpu[n] for n in sizes])})
    r.add("![diagnose time](images/diagnose.png)")
    r.data = {str(n): {"wall": wall[n], "cpu": cpu[n], "rss_kib": rss[n]} for n in sizes}
    return r
