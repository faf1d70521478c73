"""`nolt container acl validate` and `list` of an application with 15 MB of resources, against ACLs
of 10 to 10,000 entries: the signature is checked once a command, so an entry costs little."""
import os
import plistlib

from harness import Peer, Report, Result, copy_example, interleave, log, make_home, measure, ms, nolt, pinned, plot, sign

NAME = "acl"


def write_random(path, size, seed):
    with open(path, "wb") as f:
        f.write(os.urandom(size) if seed is None else bytes((i * seed + i // 7) % 251 for i in range(size)))


def set_acl(container_plist, requirements):
    with open(container_plist, "rb") as f:
        meta = plistlib.load(f)
    meta["RequirementACL"] = requirements
    with open(container_plist, "wb") as f:
        plistlib.dump(meta, f, fmt=plistlib.FMT_XML)


def run(ctx):
    b, work, quick, cpu = ctx.build, ctx.work, ctx.quick, ctx.cpu
    r = Report(NAME)
    sizes = (10, 100, 1_000) if quick else (10, 100, 1_000, 10_000)
    rounds = 3 if quick else 5
    home = make_home(work, "home")
    bundle = copy_example(b, home)
    # The application with 15 MB of resources, so that a signature check costs what a real one does.
    resources = os.path.join(bundle, "Contents", "Resources")
    os.makedirs(resources, exist_ok=True)
    write_random(os.path.join(resources, "Assets.bin"), 15 * 1024 * 1024, None)
    sign(b, bundle)
    nolt(b, home, "container", "create", "Scrivlo")
    meta = os.path.join(home, "Library", "Containers", "com.zarvo.Scrivlo", "Container.plist")
    with open(meta, "rb") as f:
        designated = plistlib.load(f)["RequirementACL"][0]
    env = {"HOME": home}
    with pinned(cpu):
        verify = interleave(b, [Peer("verify", [b.vindle, "--verify", bundle])], rounds)["verify"]
    results = {}
    for n in sizes:
        # The designated requirement first, then requirements the application fails.
        set_acl(meta, [designated] + [f'identifier "com.zarvo.Other{i}" and team "ZARVOTEAM1"' for i in range(1, n)])
        peers = [Peer("validate", [b.nolt, "container", "acl", "validate", "Scrivlo"], env=env),
                 Peer("list", [b.nolt, "container", "acl", "list", "Scrivlo"], env=env)]
        first = measure(b, peers[0].argv, env)
        if first.status != 0:
            raise SystemExit(f"bench/run: acl validate with {n} entries ended with {first.status}")
        with pinned(cpu):
            if first.wall * rounds > (60 if quick else 300):
                # Too slow to repeat (a check per entry): validate measured once, and said so.
                results[n] = {"validate": Result([first]), "list": interleave(b, peers[1:], 5 * rounds)["list"]}
                log(f"  {n:>6,} entries: validate measured once")
            else:
                # list is short: more rounds of it, in turn with validate.
                results[n] = interleave(b, [peers[0]] + [peers[1]] * 5, rounds)
        log(f"  {n:>6,} entries: validate {ms(results[n]['validate'].wall)}, list {ms(results[n]['list'].wall)}")
    first, last = sizes[0], sizes[-1]
    slope_v = (results[last]["validate"].wall - results[first]["validate"].wall) / (last - first)
    slope_l = (results[last]["list"].wall - results[first]["list"].wall) / (last - first)
    r.add(f"An application with 15 MB of resources; its container's ACL holds its designated requirement and "
          f"requirements it fails. {rounds} rounds, validate and list interleaved; medians. One signature check "
          f"(`vindle --verify` of the bundle, a process of its own) takes {ms(verify.wall)}.")
    r.add()
    r.add("| entries | validate | per entry (from the previous size) | list | per entry (from the previous size) |")
    r.add("|---|---|---|---|---|")
    previous = None
    for n in sizes:
        v, l = results[n]["validate"].wall, results[n]["list"].wall
        if previous:
            pn, pv, pl = previous
            r.add(f"| {n:,} | {ms(v)} | {(v - pv) / (n - pn) * 1e6:.1f} µs | {ms(l)} | {(l - pl) / (n - pn) * 1e6:.2f} µs |")
        else:
            r.add(f"| {n:,} | {ms(v)} | | {ms(l)} | |")
        previous = (n, v, l)
    r.add()
    r.row(f"`container acl validate`, {first:,} to {last:,} entries", f"{slope_v * 1e6:.1f} µs an entry beyond the first {first}",
          ("acl validate µs an entry", slope_v * 1e6))
    r.row(f"`container acl list`, {first:,} to {last:,} entries", f"{slope_l * 1e6:.2f} µs an entry",
          ("acl list µs an entry", slope_l * 1e6))
    xs = list(sizes)
    plot(os.path.join(ctx.images, "acl.png"), "container acl: time by entries", "entries", "median wall time (s)",
         {"validate": (xs, [results[k]["validate"].wall for k in xs]), "list": (xs, [results[k]["list"].wall for k in xs])})
    r.add("![container acl time](images/acl.png)")
    r.data = {"verify": verify.wall, **{str(n): {k: results[n][k].wall for k in ("validate", "list")} for n in sizes}}
    return r
