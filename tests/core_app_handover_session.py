#!/usr/bin/env python3
"""A core app and an app that is not the core app, of one group on one home, and one case that
scans twice a second. They hand the case's one session back and forth, and each is told every
time it gains or loses the case:

1. the other app holds the case; the core app starts and asks for it: the other app gives it up,
   told as a disconnection, and does not take it back while the core app runs;
2. the core app stops (SIGINT): the other app takes the case again;
3. a core app starts again and takes the case; killed (SIGKILL), the other app takes it again;
4. a core app holds the case and an other app starts: that one takes the session at its start,
   the core app asks for it back (it does not connect again behind the holder's back) and keeps
   it; once the core app stops, the other app takes the case again.

After each step the case's connections stay still (the apps do not trade the session), every
scan is printed by one app only, and each app's connections and disconnections alternate.

usage: core_app_handover_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import glob

from session_support import (ChildOutput, HostEvents, private_home, start_org_sim, stop, verdict,
                             wait_for)

SCAN_EVERY = 0.5
SCANS = 600  # more than the session lasts
# How long a hand-over may take on a busy two-core machine; it takes well under a second.
HANDOVER_SECONDS = 30
# How long the case's connections are watched for a trade after a hand-over.
STILL_SECONDS = 4


class App(HostEvents):
    """One host app of the group, its JSON lines read as they come, its log in `log`."""

    def __init__(self, name, binary, env, bundle, core, server, ca_file, log):
        self.name = name
        self.log = log
        command = [binary, "--json", "--scans", "--bundle-id", bundle, "--server", server,
                   "--ca-file", ca_file, "--push-token", bundle + "-push-token"]
        if core:
            command.append("--core-app")
        super().__init__(command, env, log)

    def told(self):
        """The connections and disconnections the app was told of, in order."""
        with self.lock:
            return [e["event"] for e in self.events
                    if e.get("event") in ("accessoryConnected", "accessoryDisconnected")]

    def holds(self):
        """Told last that the case is connected."""
        told = self.told()
        return bool(told) and told[-1] == "accessoryConnected"

    def prints_after(self, count):
        return len(self.scans()) > count


class CaseLog:
    """The case simulator's log: each session a phone opens is one "phone connected" line."""

    def __init__(self, output):
        self.output = output

    def connections(self):
        self.output.read()
        return sum(1 for line in self.output.lines if line.endswith("phone connected"))


def alternates(told):
    return all(event == ("accessoryConnected" if i % 2 == 0 else "accessoryDisconnected")
               for i, event in enumerate(told))


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home, env = private_home("tessaryn-core-handover.")
    processes = []
    outputs = []
    apps = []
    failures = []
    try:
        org = start_org_sim(org_sim, home, env, outputs, processes)
        if not org:
            return 1
        server, ca_file = org

        script = os.path.join(home, "script.json")
        with open(script, "w") as out:
            json.dump({"from": "connection",
                       "actions": [{"at": 1.0 + i * SCAN_EVERY, "do": "scan",
                                    "text": f"HAND-{i:04d}"} for i in range(SCANS)]}, out)
        case_out = ChildOutput(os.path.join(home, "case-sim.log"))
        outputs.append(case_out)
        case = subprocess.Popen([case_sim, "--script", script], env=env, stderr=case_out)
        processes.append(case)
        case_log = CaseLog(case_out)
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            print("the case simulator did not start", file=sys.stderr)
            return 1

        def start(name, bundle, core):
            log = ChildOutput(os.path.join(home, f"{name}.log"))
            outputs.append(log)
            app = App(name, host, env, bundle, core, server, ca_file, log)
            processes.append(app.process)
            apps.append(app)
            return app

        def takes(app, what):
            """Waits until `app` is told it holds the case and prints a scan; a failure if not."""
            count = len(app.scans())
            if not wait_for(lambda: app.holds() and app.prints_after(count), HANDOVER_SECONDS):
                failures.append(f"{what}: {app.name} did not take the case (told {app.told()}):\n"
                                + app.log.tail())
                return False
            return True

        def stays(holder, waiting, what):
            """Over STILL_SECONDS: no new connection at the case, `holder` keeps printing,
            `waiting` (told the case went) prints nothing."""
            connections = case_log.connections()
            held = len(holder.scans())
            waited = [(app, len(app.scans())) for app in waiting]
            time.sleep(STILL_SECONDS)
            if case_log.connections() != connections:
                failures.append(f"{what}: the apps traded the session: "
                                f"{case_log.connections() - connections} more connections "
                                f"in {STILL_SECONDS} s")
            if not holder.prints_after(held):
                failures.append(f"{what}: {holder.name}, holding the case, printed no scan")
            for app, count in waited:
                if app.holds():
                    failures.append(f"{what}: {app.name} was not told it lost the case "
                                    f"(told {app.told()})")
                if app.prints_after(count):
                    failures.append(f"{what}: {app.name}, which gave the case up, still printed "
                                    "scans")

        other = start("other", "app.other", False)
        if not takes(other, "start"):
            return verdict(failures)

        core = start("core-1", "app.core", True)
        if takes(core, "the core app starts"):
            stays(core, [other], "the core app holds the case")
        core.stop()
        if takes(other, "the core app stopped"):
            stays(other, [], "the other app holds the case again")

        core = start("core-2", "app.core", True)
        if takes(core, "the core app starts again"):
            stays(core, [other], "the core app holds the case again")
        core.process.kill()
        core.process.wait()
        if takes(other, "the core app was killed"):
            stays(other, [], "the other app holds the case after the kill")

        core = start("core-3", "app.core", True)
        takes(core, "a third core app starts")
        # The waiting app goes; another starts while the core app holds the case, and takes the
        # session at its start; the core app asks for it back.
        other.stop()
        connections = case_log.connections()
        told = len(core.told())
        late = start("late", "app.late", False)
        if not wait_for(lambda: case_log.connections() > connections, HANDOVER_SECONDS):
            failures.append("the late app did not connect the case:\n" + late.log.tail())
        # The case ended the core app's session for the late app's: told, and taken back.
        count = len(core.scans())
        if wait_for(lambda: len(core.told()) >= told + 2 and core.holds() and
                    core.prints_after(count), HANDOVER_SECONDS):
            stays(core, [late], "the core app took the case back")
        else:
            failures.append("the core app did not take the case back from the late app (told "
                            f"{core.told()}):\n" + core.log.tail())
        core.stop()
        if takes(late, "the core app stopped at last"):
            stays(late, [], "the late app holds the case")

        printed = [s for app in apps for s in app.scans()]
        twice = sorted({s for s in printed if printed.count(s) > 1})
        if twice:
            failures.append(f"scans printed by two apps, or twice: {twice}")
        for app in apps:
            if not alternates(app.told()):
                failures.append(f"{app.name} was told out of turn: {app.told()}")
        print("told: " + "; ".join(f"{app.name} {app.told()}" for app in apps) +
              f"; the case took {case_log.connections()} connections; "
              f"{len(printed)} scans printed", file=sys.stderr)
    finally:
        stop(processes)
        for output in outputs:
            output.close()
        if failures:
            print(f"--- logs kept in {home}", file=sys.stderr)
        else:
            shutil.rmtree(home, ignore_errors=True)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
