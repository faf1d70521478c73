"""Every goal of bench/run, once: the number a measure is checked against and how the summary says it.

A goal's text holds "{}" where its limit goes, so the figure printed is the figure checked.
"""


class Goal:
    def __init__(self, limit, text, at_least=False):
        self.limit, self.text, self.at_least = limit, text, at_least

    def met(self, value):
        return value >= self.limit if self.at_least else value <= self.limit

    def __str__(self):
        return self.text.format(f"{self.limit:,g}")


GOALS = {
    # Start-up and short commands.
    "help vs true": Goal(1.5, "at most {}x"),
    "help memory MiB": Goal(3, "at most {} MiB"),
    "path vs help": Goal(1.2, "at most {}x"),
    "create vs help": Goal(2, "at most {}x"),
    # Entitlement check.
    "entitlements step": Goal(10.2, "at most {}x a tenfold step, both forms"),
    "entitlements bytes a key": Goal(250, "at most {} bytes a key"),
    # Container ACL.
    "acl validate µs an entry": Goal(20, "linear, at most {} µs an entry beyond one signature check"),
    "acl list µs an entry": Goal(3.3, "linear, at most {} µs an entry"),
    # Signing.
    "sign vs openssl": Goal(1, "at most {}x"),
    # Starting a confined program (veyla-run, and an application calling the runtime itself).
    "launch tiny vs bwrap": Goal(1.2, "at most {}x bwrap"),
    "launch recorded vs bwrap": Goal(1.2, "at most {}x bwrap"),
    "launch first vs hash": Goal(1.1, "at most {}x"),
    # Property lists.
    "binary vs plistlib": Goal(8, "at least {}x faster", at_least=True),
    "binary memory": Goal(3, "at most {}x the file"),
    "binary kernel bytes": Goal(1.5, "at most {}x the file"),
    "xml vs expat": Goal(1.3, "at most {}x"),
    "xml memory": Goal(3, "at most {}x the file"),
    "vs plistutil": Goal(1, "at least {}x faster, both forms", at_least=True),
    "key orders": Goal(1.5, "at most {}x"),
    # Diagnostic harvest and archive.
    "harvest vs cp": Goal(1.1, "at most {}x"),
    "crandle vs zip": Goal(1, "at most {}x wall"),
    # Container repair.
    "repair ms a container": Goal(2, "at most {} ms a container beyond the launches"),
    "repair step": Goal(10.5, "at most {}x a tenfold step beyond the launches"),
    "repair memory": Goal(1.2, "flat: at most {}x the smallest run's peak"),
    # diagnose over many accounts.
    "diagnose step": Goal(10.5, "at most {}x a tenfold step"),
    # The access tool and the runtime's denial logging.
    "access step": Goal(10.5, "linear: at most {}x a tenfold step"),
    "entry logging vs off": Goal(1.05, "at most {}x"),
    # CI.
    "ci minutes": Goal(30, "at most {} minutes on a fresh machine"),
}
