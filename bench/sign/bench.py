"""`vindle --sign` of a bundle of 1,000 files against `openssl dgst -sha256` over the same files."""
import os

from harness import Peer, Report, add_resource_files, copy_example, flusher, interleave, make_home, sign

NAME = "sign"


def run(ctx):
    b, work, quick = ctx.build, ctx.work, ctx.quick
    r = Report(NAME)
    files, size = 1000, 100 * 1000
    rounds = 3 if quick else 7
    home = make_home(work, "home")
    bundle = copy_example(b, home)
    add_resource_files(bundle, files, size)
    sign(b, bundle)
    everything = sorted(os.path.join(folder, name) for folder, _, names in os.walk(bundle) for name in names
                        if not name.startswith("Signature"))
    total = sum(os.path.getsize(p) for p in everything)
    signature = os.path.join(bundle, "Contents", "Signature.plist")
    peers = [Peer("vindle --sign", [b.vindle, "--sign", bundle, "--identifier", "com.zarvo.Scrivlo", "--team", "ZARVOTEAM1"]),
             Peer("openssl dgst -sha256", ["/usr/bin/openssl", "dgst", "-sha256", *everything]),
             # vindle saves the signature durably; openssl writes nothing.
             Peer("the flushes of the signature's save alone", None,
                  call=flusher(os.path.dirname(signature), os.path.getsize(signature)))]
    res = interleave(b, peers, rounds)
    v, o = res["vindle --sign"], res["openssl dgst -sha256"]
    flush = res[peers[2].name].wall
    r.add(f"A bundle of {len(everything):,} files, {total / 1e6:.0f} MB (the example application and {files:,} files of "
          f"{size // 1000} kB), in the page cache; {rounds} rounds interleaved; medians.")
    r.add()
    r.peer_table(peers, res)
    ratio = v.wall / o.wall
    r.row(f"`vindle --sign`, {files:,} files, {total / 1e6:.0f} MB, against `openssl dgst -sha256`",
          f"{ratio:.2f}x wall ({v.cpu / o.cpu:.2f}x CPU; {(v.wall - flush) / o.wall:.2f}x without the signature's flushes)",
          ("sign vs openssl", ratio))
    r.data = {p.name: {"wall": res[p.name].wall, "cpu": res[p.name].cpu} for p in peers}
    return r
