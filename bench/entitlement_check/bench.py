"""The entitlement check on generated sets of 1,000 to 1,000,000 keys of mixed kinds, both report
forms, and the same sets with every key out of the checked prefix (reading alone)."""
import datetime
import os
import plistlib
import random

from harness import Peer, Report, interleave, log, measure, mib, ms, plot

NAME = "entitlements"

PREFIX = "com.zarvo.security."
KNOWN = [
    "veyla", "print", "network.client", "network.server", "device.camera", "inherit",
    "assets.music.read-only", "assets.music.read-write",
    "files.user-selected.read-only", "files.user-selected.read-write",
    "application-groups", "temporary-exception.mach-lookup.global-name", "scripting-targets",
    "temporary-exception.files.absolute-path.read-only", "temporary-exception.files.absolute-path.read-write",
]


def value_for(rng, i):
    """A value of one of the property-list kinds, some of them proper for the rules, some not."""
    kind = i % 10
    if kind == 0:
        return True
    if kind == 1:
        return rng.randrange(-3, 4)
    if kind == 2:
        return f"/tmp/path/{i}"
    if kind == 3:
        return [f"/tmp/a/{i}", f"/tmp/b/{i % 97}", "/tmp/shared"]
    if kind == 4:
        return {f"com.zarvo.App{i}": ["open", "print"], "other": [f"x{i}"]}
    if kind == 5:
        return rng.random()
    if kind == 6:
        return datetime.datetime(2020, 1, 1) + datetime.timedelta(seconds=i)
    if kind == 7:
        return bytes([i % 256, (i * 7) % 256, 1, 2])
    if kind == 8:
        return [f"group.{i}", i]
    return False


def entitlement_set(n, seed=1):
    """n keys: the known keys and versioned forms of them, unknown keys under the prefix, and keys
    outside the prefix (which the check passes over)."""
    rng = random.Random(seed)
    entries = {}
    for name in KNOWN:
        entries[PREFIX + name] = True if "read" in name or "." not in name else ["/tmp/shared"]
    i = 0
    while len(entries) < n:
        r = i % 8
        if r == 0:
            key = f"{PREFIX}{KNOWN[i % len(KNOWN)]}:before:10.{i}"
        elif r == 1:
            key = f"com.example.other.{i}"
        else:
            key = f"{PREFIX}unknown.{i}"
        entries[key] = value_for(rng, i)
        i += 1
    return entries


def entitlement_sets(work, sizes):
    paths, unchecked = {}, {}
    for n in sizes:
        entries = entitlement_set(n)
        path = os.path.join(work, f"entitlements-{n}.plist")
        with open(path, "wb") as f:
            plistlib.dump(entries, f, fmt=plistlib.FMT_XML, sort_keys=True)
        paths[n] = path
        # The same set with every key moved out of the checked prefix (as long, the same values): the
        # check passes over all of it, which leaves the reading of the file.
        moved = {("org.zarvo.elsewhere." + k[len(PREFIX):] if k.startswith(PREFIX) else k): v
                 for k, v in entries.items()}
        path = os.path.join(work, f"unchecked-{n}.plist")
        with open(path, "wb") as f:
            plistlib.dump(moved, f, fmt=plistlib.FMT_XML, sort_keys=True)
        unchecked[n] = path
    return paths, unchecked


def run(ctx):
    b, work, quick = ctx.build, ctx.work, ctx.quick
    r = Report(NAME)
    sizes = (1_000, 10_000, 100_000) if quick else (1_000, 10_000, 100_000, 1_000_000)
    rounds = 3 if quick else 5
    log(f"entitlements: generating sets of {', '.join(f'{n:,}' for n in sizes)} keys")
    paths, unchecked = entitlement_sets(work, sizes)
    results = {}
    for n in sizes:
        peers = [Peer("text", [b.nolt, "entitlement", "check", "--plist-in", paths[n]], expect=None),
                 Peer("plist", [b.nolt, "entitlement", "check", "--plist", "--plist-in", paths[n]], expect=None),
                 Peer("read", [b.nolt, "entitlement", "check", "--plist-in", unchecked[n]], expect=None)]
        # The check ends with 65 when it finds a fault, which these sets have.
        for p in peers:
            p.expect = measure(b, p.argv).status
        results[n] = interleave(b, peers, rounds)
        log(f"  {n:>9,} keys: text {ms(results[n]['text'].wall)}, {mib(results[n]['text'].rss_kib)}; "
            f"plist {ms(results[n]['plist'].wall)}, {mib(results[n]['plist'].rss_kib)}; reading alone {ms(results[n]['read'].wall)}")
    r.add(f"Generated sets (the generator of `bench/entitlement_check`), both report forms interleaved, "
          f"{rounds} rounds; medians, peak memory the largest of the runs.")
    r.add()
    r.add("| keys | file | text | text peak RSS | bytes a key | property-list report | its peak RSS | bytes a key |")
    r.add("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        t, p = results[n]["text"], results[n]["plist"]
        r.add(f"| {n:,} | {os.path.getsize(paths[n]) / 1e6:.1f} MB | {ms(t.wall)} | {mib(t.rss_kib)} | {t.rss_kib * 1024 / n:.0f} "
              f"| {ms(p.wall)} | {mib(p.rss_kib)} | {p.rss_kib * 1024 / n:.0f} |")
    r.add()
    steps = []
    for small, large in zip(sizes, sizes[1:]):
        steps.append((small, large, results[large]["text"].wall / results[small]["text"].wall,
                      results[large]["plist"].wall / results[small]["plist"].wall))
    r.add("The same sets with every key moved out of the checked prefix (the check passes over them all, "
          "so what is left is reading the file and freeing what was read):")
    r.add()
    r.add("| keys | reading alone | its peak RSS |")
    r.add("|---|---|---|")
    for n in sizes:
        x = results[n]["read"]
        r.add(f"| {n:,} | {ms(x.wall)} | {mib(x.rss_kib)} |")
    r.add()
    r.add("| tenfold step | text | property-list report | reading alone |")
    r.add("|---|---|---|---|")
    for small, large, t, p in steps:
        r.add(f"| {small:,} to {large:,} | {t:.2f}x | {p:.2f}x | {results[large]['read'].wall / results[small]['read'].wall:.2f}x |")
    r.add()
    worst_t = max(s[2] for s in steps)
    worst_p = max(s[3] for s in steps)
    worst_r = max(results[large]["read"].wall / results[small]["read"].wall for small, large, _, _ in steps)
    r.row(f"entitlement check, {sizes[0]:,} to {sizes[-1]:,} keys, worst tenfold step",
          f"{worst_t:.2f}x (text), {worst_p:.2f}x (property-list report); reading the file alone {worst_r:.2f}x",
          ("entitlements step", max(worst_t, worst_p)))
    n = sizes[-1]
    per_t = results[n]["text"].rss_kib * 1024 / n
    per_p = results[n]["plist"].rss_kib * 1024 / n
    r.row(f"entitlement check memory at {n:,} keys", f"{per_t:.0f} bytes a key (text), {per_p:.0f} (property-list report)",
          ("entitlements bytes a key", max(per_t, per_p)))
    xs = list(sizes)
    plot(os.path.join(ctx.images, "entitlement-check-time.png"), "entitlement check: time", "keys", "median wall time (s)",
         {"text": (xs, [results[k]["text"].wall for k in xs]), "property-list report": (xs, [results[k]["plist"].wall for k in xs]),
          "reading alone": (xs, [results[k]["read"].wall for k in xs])})
    plot(os.path.join(ctx.images, "entitlement-check-memory.png"), "entitlement check: peak memory", "keys", "peak RSS (MiB)",
         {"text": (xs, [results[k]["text"].rss_kib / 1024 for k in xs]),
          "property-list report": (xs, [results[k]["plist"].rss_kib / 1024 for k in xs])})
    r.add("![entitlement check time](images/entitlement-check-time.png)")
    r.add("![entitlement check memory](images/entitlement-check-memory.png)")
    r.data = {str(n): {f: {"wall": results[n][f].wall, "rss_kib": results[n][f].rss_kib} for f in ("text", "plist", "read")} for n in sizes}
    return r
