"""Starting a confined program, first and later: `veyla-run` of a bundle around `/bin/cat` and the
example application (which calls the runtime itself) started with VEYLA_EXIT_AFTER_INIT, each as a
tiny bundle and as a bundle of 1,000 files and 100 MB, against bubblewrap starting the same `cat`.
A later start takes the digests of unchanged files from the record of verified files; the first
start (its record removed before each run) hashes every byte, against `openssl dgst -sha256` over
the same bytes."""
import hashlib
import os
import shutil
import subprocess
import time

from harness import Peer, Report, add_resource_files, copy_example, interleave, make_home, ms, pinned, sign

NAME = "launch"

FILES, SIZE = 1000, 100 * 1000
BWRAP = ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all", "--new-session"]
ENTITLEMENTS = ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                '<key>com.zarvo.security.veyla</key><true/></dict></plist>\n')


def add_files(bundle):
    """1,000 files of 100 kB in the bundle's resources, each its own bytes."""
    add_resource_files(bundle, FILES, SIZE)


def cat_bundle(b, home, name, entitlements):
    """NAME.app around a copy of /bin/cat, marked for the launcher, signed."""
    bundle = os.path.join(home, "Applications", f"{name}.app")
    os.makedirs(os.path.join(bundle, "Contents", "Executables"))
    shutil.copy("/bin/cat", os.path.join(bundle, "Contents", "Executables", name))
    with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                f"<key>BundleExecutable</key><string>{name}</string>"
                f"<key>BundleIdentifier</key><string>com.zarvo.{name}</string>"
                "<key>VeylaLauncher</key><true/></dict></plist>\n")
    if name.startswith("Big"):
        add_files(bundle)
    subprocess.run([b.vindle, "--sign", bundle, "--identifier", f"com.zarvo.{name}", "--team", "ZARVOTEAM1",
                    "--entitlements", entitlements], check=True, stdout=subprocess.DEVNULL)
    return bundle


def record_of(home, bundle):
    return os.path.join(home, "Library", "Veyla", "Verified", hashlib.sha256(bundle.encode()).hexdigest() + ".record")


def forget(path):
    return lambda: os.path.exists(path) and os.unlink(path)


def bundle_files(bundle):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(bundle) for name in names
                  if name != "Signature.plist")


def run(ctx):
    b, work, cpu = ctx.build, ctx.work, ctx.cpu
    r = Report(NAME)
    rounds = 10 if ctx.quick else 40
    bwrap_path = shutil.which("bwrap")
    if not bwrap_path:
        raise SystemExit("bench/run: launch: bwrap is not installed (scripts/setup --bench)")
    home = make_home(work, "home")
    entitlements = os.path.join(work, "veyla.entitlements")
    with open(entitlements, "w") as f:
        f.write(ENTITLEMENTS)
    tiny = cat_bundle(b, home, "Cat", entitlements)
    big = cat_bundle(b, home, "BigCat", entitlements)
    # The example application, tiny as built and with the same 1,000 files, each in a home of its own.
    app_homes, apps = {}, {}
    for kind in ("tiny", "big"):
        app_homes[kind] = make_home(work, f"app-{kind}")
        apps[kind] = copy_example(b, app_homes[kind])
        if kind == "big":
            add_files(apps[kind])
        sign(b, apps[kind])
    files = bundle_files(big)
    total = sum(os.path.getsize(p) for p in files)
    # Written to disk, and older than a second: files that changed a moment ago are not recorded.
    os.sync()
    time.sleep(2.2)

    def launcher(bundle):
        return [b.veyla_run, bundle, "/dev/null"]

    def app(kind):
        return [os.path.join(apps[kind], "Contents", "Executables", "Scrivlo")]

    app_env = {kind: {"HOME": app_homes[kind], "VEYLA_EXIT_AFTER_INIT": ""} for kind in apps}
    env = {"HOME": home}
    peers = [
        Peer("bwrap (cat)", [bwrap_path, *BWRAP, "/bin/cat", "/dev/null"]),
        Peer("veyla-run, tiny bundle", launcher(tiny), env=env),
        Peer("veyla-run, 1,000 files, later start", launcher(big), env=env),
        Peer("veyla-run, 1,000 files, first start", launcher(big), env=env, before=forget(record_of(home, big))),
        Peer("example application, tiny bundle", app("tiny"), env=app_env["tiny"]),
        Peer("example application, 1,000 files, later start", app("big"), env=app_env["big"]),
        Peer("example application, 1,000 files, first start", app("big"), env=app_env["big"],
             before=forget(record_of(app_homes["big"], apps["big"]))),
        Peer("openssl dgst -sha256 (the 1,000 files' bytes)", ["/usr/bin/openssl", "dgst", "-sha256", *files]),
        # What examining every item costs the kernel (a listing of each folder and fstatat of each
        # entry, as the seal's walk makes them), less what starting a program costs: du's difference.
        Peer("du -s, tiny bundle", ["/usr/bin/du", "-s", tiny]),
        Peer("du -s, 1,000 files", ["/usr/bin/du", "-s", big]),
    ]
    # Each start once before timing: the containers are made, the records written.
    for p in peers[1:7]:
        subprocess.run(p.argv, env={**os.environ, **(p.env or {})}, check=True, stdout=subprocess.DEVNULL)
    for path in (record_of(home, big), record_of(app_homes["big"], apps["big"])):
        assert os.path.exists(path), f"no record was made at {path}"
    where = f", pinned to processor {cpu}" if cpu is not None else ""
    with pinned(cpu):
        res = interleave(b, peers, rounds)
    wall = {p.name: res[p.name].wall for p in peers}
    bwrap, openssl = wall["bwrap (cat)"], wall["openssl dgst -sha256 (the 1,000 files' bytes)"]
    walk = wall["du -s, 1,000 files"] - wall["du -s, tiny bundle"]
    r.add(f"The bundle of 1,000 files holds {len(files):,} files, {total / 1e6:.0f} MB (1,000 files of {SIZE // 1000} kB and the "
          f"program), in the page cache; {rounds} rounds of the commands in turn{where}; medians. A later start finds the "
          f"record of the start before; the first start finds none (it is removed before each run) and hashes every byte. "
          f"The example application ends once its sandbox is entered (VEYLA_EXIT_AFTER_INIT).")
    r.add()
    r.peer_table(peers, res)
    data = {}
    for label, prefix in (("`veyla-run`", "veyla-run"), ("the example application", "example application")):
        small = wall[f"{prefix}, tiny bundle"]
        later = wall[f"{prefix}, 1,000 files, later start"]
        first = wall[f"{prefix}, 1,000 files, first start"]
        r.row(f"{label}, tiny bundle, against bwrap", f"{small / bwrap:.2f}x ({ms(small)} against {ms(bwrap)})",
              ("launch tiny vs bwrap", small / bwrap))
        r.row(f"{label}, 1,000 files and {total / 1e6:.0f} MB, later start, against bwrap",
              f"{later / bwrap:.2f}x ({ms(later)}; {ms(later - small)} more than the tiny bundle, of which the kernel's "
              f"examination of the items is {ms(walk)})",
              ("launch recorded vs bwrap", later / bwrap))
        r.row(f"{label}, 1,000 files and {total / 1e6:.0f} MB, first start, against `openssl dgst -sha256` of its bytes and "
              f"the tiny bundle's start", f"{first / (openssl + small):.2f}x ({ms(first)} against {ms(openssl)} + {ms(small)})",
              ("launch first vs hash", first / (openssl + small)))
        data[prefix] = {"tiny": small, "later": later, "first": first}
    data["bwrap"], data["openssl"], data["walk"] = bwrap, openssl, walk
    r.data = data
    return r
