#!/usr/bin/env python3
"""Two apps of one group (neither the core app) on one home and one case that scans twice a
second: the second app started takes the case's one session and keeps it, the first leaves it
to it and says so once, without reconnecting; once the second has ended, the first takes the
case again. Every scan is printed by one app only and stored once in the group's store (apps
that are not the core app enrol no case, so nothing goes to the server), and neither app fills
its log with the link's drops.

usage: two_apps_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

from session_support import (ChildOutput, HostEvents, private_home, start_org_sim, stop, verdict,
                             wait_for)

SCANS = 70
SCAN_EVERY = 0.5


class App(HostEvents):
    """One host app of the group, its JSON lines read as they come, its log in `log`."""

    def __init__(self, binary, env, bundle, server, ca_file, log):
        self.log = log
        super().__init__(
            [binary, "--json", "--scans", "--bundle-id", bundle, "--server", server,
             "--ca-file", ca_file, "--push-token", bundle + "-push-token"], env, log)


def scans_stored(home):
    """The barcodes of the scan rows in the group's store, read once the apps have ended."""
    stored = []
    for path in glob.glob(os.path.join(home, "AppGroups", "*", "Tessaryn", "Database", "*",
                                       "Tessaryn.sqlite")):
        db = sqlite3.connect(path)
        try:
            stored += [row[0] for row in db.execute("SELECT barcode FROM MOBarcode")]
        finally:
            db.close()
    return stored


def link_errors(log):
    """The error lines about the case's link: its drops and the requests its end cut short."""
    log.read()
    return [line for line in log.lines
            if line.startswith("ER|") and re.search(r"link|has ended", line)]


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home, env = private_home("tessaryn-two-apps.")
    processes = []
    outputs = []
    failures = []
    try:
        org_log = os.path.join(home, "org.jsonl")
        org = start_org_sim(org_sim, home, env, outputs, processes, "--log", org_log)
        if not org:
            return 1
        server, ca_file = org

        script = os.path.join(home, "script.json")
        sent = [f"TWO-{i:03d}" for i in range(SCANS)]
        with open(script, "w") as out:
            json.dump({"from": "connection",
                       "actions": [{"at": 1.0 + i * SCAN_EVERY, "do": "scan", "text": text}
                                   for i, text in enumerate(sent)]}, out)
        case = subprocess.Popen([case_sim, "--quiet", "--script", script], env=env)
        processes.append(case)
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            print("the case simulator did not start", file=sys.stderr)
            return 1

        logs = [ChildOutput(os.path.join(home, f"app-{n}.log")) for n in ("one", "two")]
        outputs += logs
        one = App(host, env, "app.one", server, ca_file, logs[0])
        processes.append(one.process)
        if not wait_for(lambda: len(one.scans()) >= 4, 60):
            failures.append("the first app printed no scans:\n" + logs[0].tail())
            return verdict(failures)
        two = App(host, env, "app.two", server, ca_file, logs[1])
        processes.append(two.process)
        # Two thirds of the scans while both run.
        wait_for(lambda: len(one.scans()) + len(two.scans()) >= SCANS * 2 // 3, 120)
        both_ran = {"one": one.scans(), "two": two.scans()}
        print(f"while both ran: the first app printed {len(both_ran['one'])} scans and was told "
              f"{len(one.named('accessoryConnected'))} connections, the second "
              f"{len(both_ran['two'])} and {len(two.named('accessoryConnected'))}; error lines "
              f"about the link: {len(link_errors(logs[0]))} and {len(link_errors(logs[1]))}",
              file=sys.stderr)
        if len(one.named("accessoryConnected")) != 1 or \
                len(one.named("accessoryDisconnected")) != 1:
            failures.append("the first app did not give the case up once, for good: connected "
                            f"{len(one.named('accessoryConnected'))} times, disconnected "
                            f"{len(one.named('accessoryDisconnected'))} times")
        if len(two.named("accessoryConnected")) != 1 or two.named("accessoryDisconnected"):
            failures.append("the second app did not keep the case: connected "
                            f"{len(two.named('accessoryConnected'))} times, disconnected "
                            f"{len(two.named('accessoryDisconnected'))} times")
        if not both_ran["two"]:
            failures.append("the second app printed no scans")
        for name, log in (("first", logs[0]), ("second", logs[1])):
            errors = link_errors(log)
            # The requests the taken session cut short are told once each, no more.
            if len(errors) > 10:
                failures.append(f"the {name} app logged {len(errors)} errors about the link:\n" +
                                "\n".join(errors[-10:]))
        logs[0].read()
        told = [line for line in logs[0].lines if "app.two" in line]
        if len(told) != 1:
            failures.append(f"the first app did not say once that app.two took the session: "
                            f"{told}")

        # The second ends without leaving the session file: the first takes the case again.
        printed_by_two = len(two.scans())
        two.stop()
        if not wait_for(lambda: len(one.named("accessoryConnected")) == 2 and
                        len(one.scans()) > len(both_ran["one"]), 60):
            failures.append("the first app did not take the case again once the second had "
                            "ended:\n" + logs[0].tail())
        wait_for(lambda: case.poll() is not None or
                 sent[-1] in one.scans() + two.scans(), SCANS * SCAN_EVERY + 30)
        printed = one.scans() + two.scans()
        one.stop()
        stored = scans_stored(home)
        print(f"in all: {len(printed)} of {SCANS} scans printed ({len(one.scans())} by the "
              f"first, {printed_by_two} by the second); the store holds {len(stored)} scan rows",
              file=sys.stderr)
        twice = sorted({s for s in printed if printed.count(s) > 1})
        if twice:
            failures.append(f"scans printed by both apps, or twice: {twice}")
        if any(stored.count(s) != 1 for s in printed):
            failures.append("the printed scans were not stored once each: " +
                            str({s: stored.count(s) for s in printed if stored.count(s) != 1}))
        if any(s not in printed for s in stored):
            failures.append("the store holds rows of no printed scan")
        # A hand-over costs the scans of a moment, not of seconds.
        if len(printed) < SCANS - 8:
            failures.append(f"only {len(printed)} of {SCANS} scans were printed")
    finally:
        stop(processes)
        for output in outputs:
            output.close()
        if failures:
            for name in ("app-one.log", "app-two.log"):
                print(f"--- {name} (kept in {home})", file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
