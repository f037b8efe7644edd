#!/usr/bin/env python3
"""A host that stops opens no case session: the example host app is stopped (SIGTERM) while a
scan's upload waits for a server that has stopped answering, so that its main loop goes on for
the uploads' stop wait, and meanwhile the case comes back (the case simulator started again).
The case sees no phone connect until the host has ended, and the host tells of no connection
after the stop; the host still ends within the wait.

usage: stopping_host_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from session_support import ChildOutput, served_url, stop, verdict, wait_for


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-stopping-host.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    processes = []
    org = None
    try:
        profile = os.path.join(home, "case-profile.json")
        with open(profile, "w") as out:
            json.dump({"partNumbers": {"endCap1": 33, "endCap2": 80}}, out)
        case = subprocess.Popen([case_sim, "--quiet", "--profile", profile, "--scan", "STOPPING"],
                                env=env)
        processes.append(case)
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            return verdict(["the case simulator did not start"])
        org_err = ChildOutput(os.path.join(home, "org-sim.err"))
        org_log = os.path.join(home, "org-sim.log")
        org = subprocess.Popen([org_sim, "--auto-enrol", "1", "--log", org_log, "--ca-dir",
                                os.path.join(home, "org-ca")],
                               env=env, stdout=subprocess.DEVNULL, stderr=org_err)
        processes.append(org)
        server = served_url(org_err, org)
        if not server:
            return verdict(["the organisation simulator did not start:\n" + org_err.tail()])
        output = ChildOutput(os.path.join(home, "host.out"))
        app = subprocess.Popen(
            [host, "--json", "--scans", "--core-app", "--server", server,
             "--ca-file", os.path.join(home, "org-ca", "ca.pem"), "--push-token", "stopping-push"],
            env=env, stdout=output, stderr=subprocess.DEVNULL)
        processes.append(app)

        def events():
            output.read()
            found = []
            for line in output.lines:
                try:
                    found.append(json.loads(line))
                except ValueError:
                    pass
            return found

        def uploaded_scans():
            if not os.path.exists(org_log):
                return 0
            with open(org_log) as log:
                return sum(1 for line in log if line.endswith("\n") and
                           json.loads(line)["path"] == "rest/barcodeTransation/add")

        if not wait_for(lambda: uploaded_scans() >= 1, seconds=90):
            return verdict(["no scan reached the server: " +
                            str(sorted({e.get("event") for e in events()}))])
        # The server stops answering; the next scan's upload then waits for it.
        org.send_signal(signal.SIGSTOP)
        scans = len([e for e in events() if e.get("event") == "scan"])
        if not wait_for(lambda: len([e for e in events() if e.get("event") == "scan"]) > scans,
                        seconds=30):
            return verdict(["no scan after the server stopped answering"])
        told = len(events())
        app.send_signal(signal.SIGTERM)
        # The case comes back while the host waits for that upload.
        case.terminate()
        case.wait(timeout=30)
        case_err = ChildOutput(os.path.join(home, "case-again.err"))
        stopped_at = time.monotonic()
        case = subprocess.Popen([case_sim, "--profile", profile, "--scan", "STOPPING"], env=env,
                                stdout=subprocess.DEVNULL, stderr=case_err)
        processes.append(case)
        failures = []
        try:
            app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("the host did not end after its stop")
        waited = time.monotonic() - stopped_at
        case_err.read()
        connected = [line for line in case_err.lines if "phone connected" in line]
        if connected:
            failures.append(f"the stopping host opened a session: {connected}")
        late = [e for e in events()[told:] if e.get("event") == "accessoryConnected"]
        if late:
            failures.append(f"a connection told after the stop: {late}")
        if not failures and waited < 1:
            failures.append(f"the host ended {waited:.1f} s after its stop: no upload held it, so "
                            "the case's return met no stop wait")
        return verdict(failures)
    finally:
        if org is not None and org.poll() is None:
            org.send_signal(signal.SIGCONT)
        stop(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
