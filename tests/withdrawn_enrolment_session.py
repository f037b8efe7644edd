#!/usr/bin/env python3
"""The organisation's server forgets the case's enrolment while the example host app runs: the
simulator is started again on the same port and CA with a fresh state, once while the case's
link stays up and once followed by a link drop (the case simulator started again). Each time
the host asks for the enrolment again at once (the code shown again; the simulator's auto-enrol
enrols the case, and its push has the case enrolled again seconds after the code), logs in anew
and the scans go on; the scans the server refused meanwhile wait
in the store and go once the case is enrolled again, so that every scan of the launch reaches
the server. Each fresh server is asked for a few token grants only.

usage: withdrawn_enrolment_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

from session_support import ChildOutput, served_url, stop, verdict, wait_for

BARCODES = "rest/barcodeTransation/add"
# Grants a fresh server sees for the withdrawal: the refused refresh, the refused password grant
# and its resend, then the login after the new enrolment; room for a second upload meeting the
# withdrawal at the same moment, never three grants an upload.
MOST_GRANTS = 8
# Seconds from the code shown to the case enrolled again: the simulator's auto-enrolment (1 s),
# the host's push fetch (each second) and the enrolment run, some 1.2 s on an idle machine, with
# room for a loaded one; half the refused login's wait (60 s), which the enrolment waited out
# before the push ended that wait.
ENROLLED_AFTER_CODE = 30


class OrgSim:
    """One run of tessaryn-org-sim with its request log; the CA is the first run's."""

    def __init__(self, program, home, env, number, port=None):
        self.log = os.path.join(home, f"org-{number}.log")
        self.err = ChildOutput(os.path.join(home, f"org-{number}.err"))
        ca = os.path.join(home, "org-ca")
        args = [program, "--auto-enrol", "1", "--log", self.log]
        if port is None:
            args += ["--ca-dir", ca]
        else:
            args += ["--port", str(port), "--ca-cert", os.path.join(ca, "ca.pem"),
                     "--ca-key", os.path.join(ca, "ca-key.pem")]
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.url = served_url(self.err, self.process)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return [json.loads(line) for line in log if line.endswith("\n")]

    def scan_times(self):
        """The time of each scan row the server took."""
        return [row.get("time") for request in self.requests()
                if request["path"] == BARCODES and request["status"] == 200
                for row in request["body"]]

    def refusals(self):
        """The requests refused for the case's credentials: a scan, or a grant the host asked for
        on meeting such a refusal first (a scan then waits in the store, never sent to be
        refused)."""
        return [r for r in self.requests() if r["status"] == 401]

    def grants(self):
        return [f"{r['query'].get('grant_type')} {r['status']}" for r in self.requests()
                if r["path"] == "oauth/token"]

    def checks(self):
        return [r for r in self.requests() if r["path"] == "rest/register/checkIfRegistered"]

    def end(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.err.close()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-withdrawn-enrolment.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    processes = []
    servers = []
    failures = []
    try:
        profile = os.path.join(home, "case-profile.json")
        with open(profile, "w") as out:
            json.dump({"partNumbers": {"endCap1": 33, "endCap2": 80}}, out)

        def start_case():
            case = subprocess.Popen([case_sim, "--quiet", "--profile", profile, "--scan", "WITHDRAWN"],
                                    env=env)
            processes.append(case)
            return case

        case = start_case()
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            return verdict(["the case simulator did not start"])
        servers.append(OrgSim(org_sim, home, env, 1))
        if not servers[0].url:
            return verdict(["the organisation simulator did not start:\n" + servers[0].err.tail()])
        port = servers[0].url.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)[1]
        output = ChildOutput(os.path.join(home, "host.out"))
        # The host's log, whose last lines a failure shows.
        host_log = ChildOutput(os.path.join(home, "host.err"))
        app = subprocess.Popen(
            [host, "--json", "--scans", "--core-app", "--server", servers[0].url,
             "--ca-file", os.path.join(home, "org-ca", "ca.pem"), "--push-token", "withdrawn-push"],
            env=env, stdout=output, stderr=host_log)
        processes.append(app)

        def events(name):
            output.read()
            found = []
            for line in output.lines:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == name:
                    found.append(event)
            return found

        def server_takes_scans(server, what):
            # The refused logins' wait grows (10, 20, 40 s ...) until the case is enrolled again
            # and a login taken: a few of them, and the return's jitter, before scans go again.
            if not wait_for(lambda: len(server.scan_times()) >= 2, seconds=240):
                grants = server.grants()
                failures.append(f"{what}: {len(server.scan_times())} scans taken by the server; "
                                f"{len(grants)} grants (the first: {grants[:6]}), "
                                f"{len(server.checks())} enrolment checks; the host's last lines:\n"
                                f"{host_log.tail(40)}")
                return False
            return True

        def forget_the_case():
            """The server starts again on its port and CA, knowing nothing of the case."""
            servers[-1].end()
            servers.append(OrgSim(org_sim, home, env, len(servers) + 1, port))
            if not servers[-1].url:
                failures.append("the organisation simulator did not start again:\n" +
                                servers[-1].err.tail())
            return servers[-1].url

        if not server_takes_scans(servers[0], "first enrolment"):
            return verdict(failures)

        # The server forgets the case while its link stays up.
        codes_before = len(events("registrationCode"))
        if not forget_the_case() or not server_takes_scans(servers[1], "withdrawn with the link up"):
            return verdict(failures)
        # The fresh server enrols the case a second after handing it its code, and its push
        # follows: the case is enrolled again seconds after the code, not once the refused
        # login's wait (a minute) is over.
        codes = events("registrationCode")[codes_before:]
        enrolled = [e for e in events("registrationChanged") if e.get("registered")
                    and codes and e["time"] > codes[0]["time"]]
        if not codes or not enrolled:
            failures.append(f"the case was not enrolled again after its code ({len(codes)} codes)")
        elif enrolled[0]["time"] - codes[0]["time"] > ENROLLED_AFTER_CODE:
            failures.append(f"the case was enrolled again {enrolled[0]['time'] - codes[0]['time']:.1f} s "
                            f"after its code was shown; at most {ENROLLED_AFTER_CODE} s")

        # The server forgets the case again, and the link drops once the host has met that.
        if not forget_the_case():
            return verdict(failures)
        if not wait_for(lambda: servers[2].refusals(), seconds=60):
            return verdict(["the host asked nothing of the server that forgot the case"])
        case.terminate()
        case.wait(timeout=30)
        case = start_case()
        if not server_takes_scans(servers[2], "withdrawn, then a link drop"):
            return verdict(failures)

        # No more scans: each one the host was handed reaches the server. A scan handed as the
        # case went away may wait in the store for its case, which takes it along once it is
        # connected again (as the host's stop line says): then the case comes back, and the
        # server takes every scan so far.
        case.terminate()
        case.wait(timeout=30)
        taken = lambda: {t for server in servers for t in server.scan_times()}
        every_scan_taken = lambda: len(taken()) >= len(events("scan"))
        if not wait_for(every_scan_taken, seconds=30):
            case = start_case()
            if not wait_for(every_scan_taken, seconds=90):
                failures.append(f"{len(taken())} of {len(events('scan'))} scans reached the server, "
                                f"the case connected again; the host's last lines:\n{host_log.tail(40)}")
            case.terminate()
            case.wait(timeout=30)
        for number, server in enumerate(servers[1:], start=2):
            if len(server.grants()) > MOST_GRANTS:
                failures.append(f"server {number} was asked for {len(server.grants())} grants: "
                                f"{server.grants()}")
        codes = events("registrationCode")
        if len(codes) < len(servers):
            failures.append(f"the enrolment code was shown {len(codes)} times for {len(servers)} "
                            "servers that each asked for one")
        return verdict(failures)
    finally:
        stop(processes)
        for server in servers:
            if server.process.poll() is None:
                server.end()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
