"""Start-up and short commands: `/bin/true`, `nolt help`, `nolt container path`, a fresh `nolt
container create` on disk and in memory, and the flushes of the store's atomic write alone."""
import os
import shutil
import tempfile

from harness import Peer, Report, copy_example, flusher, interleave, log, make_home, mib, nolt, pinned

NAME = "startup"


def run(ctx):
    b, work, cpu = ctx.build, ctx.work, ctx.cpu
    r = Report(NAME)
    rounds = 300 if ctx.quick else 1500
    home = make_home(work, "home")
    copy_example(b, home)
    env = {"HOME": home}
    container = os.path.join(home, "Library", "Containers", "com.zarvo.Scrivlo")
    nolt(b, home, "container", "create", "Scrivlo")
    # A fresh container each time, in the benchmark's folder (on disk, where the store's flushes of
    # Container.plist and its folder wait for the device) and in memory (/dev/shm, where they cost
    # nothing), and the same flushes alone: a file written, flushed, renamed, its folder flushed.
    fresh_home = make_home(work, "fresh")
    copy_example(b, fresh_home)
    shm = tempfile.mkdtemp(prefix="nolt-bench-", dir="/dev/shm") if os.path.isdir("/dev/shm") else None
    memory_home = None
    if shm:
        memory_home = make_home(shm, "home")
        copy_example(b, memory_home)
    flushes = os.path.join(work, "flushes")
    os.makedirs(flushes)

    def remover(home):
        return lambda: shutil.rmtree(os.path.join(home, "Library", "Containers", "com.zarvo.Scrivlo"), ignore_errors=True)

    peers = [
        Peer("/bin/true", ["/bin/true"]),
        Peer("nolt help", [b.nolt, "help"], env=env, expect=64),
        Peer("nolt container path", [b.nolt, "container", "path", "Scrivlo"], env=env),
        Peer("nolt container create (fresh)", [b.nolt, "container", "create", "Scrivlo"],
             env={"HOME": fresh_home}, before=remover(fresh_home)),
        Peer("the flushes alone (file, folder)", None, call=flusher(flushes)),
    ]
    if memory_home:
        peers.insert(4, Peer("nolt container create (fresh, in /dev/shm)", [b.nolt, "container", "create", "Scrivlo"],
                             env={"HOME": memory_home}, before=remover(memory_home)))
    where = f", pinned to processor {cpu}" if cpu is not None else ""
    log(f"startup: {rounds} rounds, interleaved{where}")
    try:
        with pinned(cpu):
            res = interleave(b, peers, rounds)
    finally:
        if shm:
            shutil.rmtree(shm)
    assert os.path.isdir(container)
    true, help_, path, create = (res[p.name] for p in peers[:4])
    r.add(f"{rounds} rounds of the commands in turn{where}; medians of each, peak memory the largest of the runs.")
    r.add()
    r.peer_table(peers, res, rss=True)
    ratio = help_.wall / true.wall
    r.row("`nolt help` against `/bin/true`", f"{ratio:.2f}x wall ({help_.cpu / true.cpu:.2f}x CPU), {mib(help_.rss_kib)}",
          ("help vs true", ratio), ("help memory MiB", help_.rss_kib / 1024))
    ratio = path.wall / help_.wall
    r.row("`container path` against `nolt help`", f"{ratio:.2f}x", ("path vs help", ratio))
    ratio = create.wall / help_.wall
    flush = res[peers[-1].name].wall
    detail = f"{ratio:.2f}x on disk, of which the two flushes are {flush / help_.wall:.2f}x"
    if memory_home:
        detail += f"; {res[peers[4].name].wall / help_.wall:.2f}x in memory"
    r.row("fresh `container create` against `nolt help`", detail, ("create vs help", ratio))
    r.data = {p.name: {"wall": res[p.name].wall, "cpu": res[p.name].cpu, "rss_kib": res[p.name].rss_kib} for p in peers}
    return r
