"""`.ci/run` from a clean clone of the checkout's last commit, on two processors (`taskset -c 0,1`),
with its packages already installed: the time of each stage, as .ci/run prints it. Runs only when
named (`bench/run --only ci`): it takes a quarter of an hour or more, and needs root for the packages."""
import os
import re
import shutil
import subprocess
import tempfile

from harness import TOP, Report, log

NAME = "ci"


def run(ctx):
    r = Report(NAME)
    # Tests run programs as the unprivileged user from the build tree: every folder above it must be
    # open to others, which the run's own temporary folder is not.
    folder = tempfile.mkdtemp(prefix="nolt-bench-ci-", dir="/var/tmp")
    try:
        os.chmod(folder, 0o755)
        return measured(ctx, r, os.path.join(folder, "clone"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def measured(ctx, r, clone):
    subprocess.run(["git", "clone", "--quiet", TOP, clone], check=True)
    commit = subprocess.run(["git", "-C", clone, "log", "-1", "--format=%h"], check=True, capture_output=True,
                            text=True).stdout.strip()
    logfile = os.path.join(ctx.build.folder, "ci-run.log")
    log(f"  .ci/run of {commit} on processors 0 and 1; its output in {logfile}")
    with open(logfile, "w") as out:
        status = subprocess.run(["taskset", "-c", "0,1", ".ci/run"], cwd=clone, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL).returncode
    with open(logfile) as f:
        text = f.read()
    table = text[text.rindex("== stages"):] if "== stages" in text else ""
    stages = [(m.group(2), int(m.group(1))) for m in re.finditer(r"^ *(\d+) s  (.+)$", table, re.M)]
    total = dict((name, seconds) for name, seconds in stages).get("in all")
    r.add(f"`taskset -c 0,1 .ci/run` in a clean clone of {commit}, its packages installed"
          + ("" if status == 0 else f"; it ended with status {status}") + ":")
    r.add()
    r.add("| stage | wall |")
    r.add("|---|---|")
    for name, seconds in stages:
        r.add(f"| {name} | {seconds // 60} min {seconds % 60:02} s |")
    r.add()
    r.row("`.ci/run` from a clean clone on 2 processors, packages installed",
          f"{total / 60:.1f} minutes" + ("" if status == 0 else f" (failed with status {status})") if total else "not measured",
          ("ci minutes", total / 60 if total and status == 0 else None))
    r.data = {"status": status, "stages": stages}
    return r
