#!/usr/bin/env python3
"""The example host app against the simulated case and organisation server, as
scripts/run-example runs it: with --scans and the scanner the framework reads, each scan is
printed; the enrolment by the server is told once, as the credentials arrive (no "not enrolled"
line on the way there), and nothing about the enrolment is told once the case has gone.

usage: host_app_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from session_support import ChildOutput, served_url, stop, verdict, wait_for


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-host-session.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    processes = []
    try:
        profile = os.path.join(home, "case-profile.json")
        with open(profile, "w") as out:
            json.dump({"partNumbers": {"endCap1": 33, "endCap2": 80}}, out)
        sim = subprocess.Popen([case_sim, "--quiet", "--profile", profile, "--scan", "HELLO-SCAN"],
                               env=env)
        processes.append(sim)
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            print("the case simulator did not start", file=sys.stderr)
            return 1
        org_err = ChildOutput(os.path.join(home, "org-sim.err"))
        org = subprocess.Popen([org_sim, "--quiet", "--auto-enrol", "1", "--ca-dir",
                                os.path.join(home, "org-ca")],
                               env=env, stderr=org_err)
        processes.append(org)
        server = served_url(org_err, org)
        if not server:
            print("the organisation simulator did not start:\n" + org_err.tail(), file=sys.stderr)
            return 1
        app = subprocess.Popen(
            [host, "--json", "--scans", "--core-app", "--seconds", "20", "--server", server,
             "--ca-file", os.path.join(home, "org-ca", "ca.pem"), "--push-token", "session-push-token"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(app)
        events = []
        seen = set()

        def arrived(event):
            return event.get("event") == "registrationChanged" and event.get("registered") is True

        def read_until(done):
            while not done():
                line = app.stdout.readline()
                if not line:
                    return False
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                events.append(event)
                seen.add(event.get("event"))
            return True

        failures = []
        # The host stops by itself after 20 s: a scan every 2 s and an enrolment 1 s after the
        # code come well before.
        if not read_until(lambda: "scan" in seen and any(arrived(e) for e in events)):
            failures.append(f"no scan or no enrolment before the host stopped: {sorted(seen)}")
        scans = [e for e in events if e.get("event") == "scan"]
        if scans and scans[0].get("barcode") != "HELLO-SCAN":
            failures.append(f"scan printed as {scans[0]}")
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=30)
        if not read_until(lambda: "accessoryDisconnected" in seen):
            failures.append(f"the disconnection was not printed: {sorted(seen)}")
        # The host stops by itself, seconds after the disconnection's teardown has run.
        rest, _ = app.communicate(timeout=120)
        for line in rest.splitlines():
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
        names = [e.get("event") for e in events]
        gone = names.index("accessoryDisconnected") if "accessoryDisconnected" in names else len(names)
        late = [e for e in events[gone:] if e.get("event") == "registrationChanged"]
        if late:
            failures.append(f"enrolment changes told after the case had gone: {late}")
        # The status change is also posted when the enrolment push comes, a moment before the
        # credentials: a line for it would say "not enrolled" of a case being enrolled.
        told = [e for e in events[:gone] if e.get("event") == "registrationChanged"]
        if [e.get("registered") for e in told] != [True]:
            failures.append(f"enrolment changes told other than the credentials' arrival: {told}")
        return verdict(failures)
    finally:
        stop(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
