#!/usr/bin/env python3
"""The phone's identifier as the organisation's server sees it: the example host app (core
app) enrols a simulated case three times with the same home. The first two launches set no
identifier: both must send one non-empty UUID, the same in every enrolment check and device
report, kept owner-only in the app group's defaults. The third passes its own with
--identifier-for-vendor, which must win.

usage: vendor_identifier_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

from session_support import ChildOutput, served_url, stop, verdict, wait_for

GROUP = "group.com.example.vendor"
PATHS = ("rest/register/checkIfRegistered", "rest/device/update")
UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")


def logged_requests(log_path):
    requests = []
    if not os.path.exists(log_path):
        return requests
    with open(log_path) as log:
        for line in log:
            try:
                requests.append(json.loads(line))
            except ValueError:
                pass
    return requests


def phone_identifiers(requests):
    """(path, hostDevice.serialNumber) of every enrolment check and device report."""
    found = []
    for request in requests:
        if request.get("path") not in PATHS or not isinstance(request.get("body"), dict):
            continue
        host_device = request["body"].get("hostDevice")
        if isinstance(host_device, dict):
            found.append((request["path"], host_device.get("serialNumber")))
    return found


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-vendor-id.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    processes = []
    failures = []
    try:
        sim = subprocess.Popen([case_sim, "--quiet"], env=env)
        processes.append(sim)
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            print("the case simulator did not start", file=sys.stderr)
            return 1
        log_path = os.path.join(home, "org-requests.jsonl")
        org_err = ChildOutput(os.path.join(home, "org-sim.err"))
        org = subprocess.Popen([org_sim, "--auto-enrol", "1", "--log", log_path,
                                "--ca-dir", os.path.join(home, "org-ca")],
                               env=env, stderr=org_err)
        processes.append(org)
        server = served_url(org_err, org)
        if not server:
            print("the organisation simulator did not start:\n" + org_err.tail(), file=sys.stderr)
            return 1

        def launch(extra):
            """The identifiers one launch sent, once it has sent a device report."""
            before = len(logged_requests(log_path))
            app = subprocess.Popen(
                [host, "--json", "--core-app", "--app-group", GROUP, "--seconds", "60",
                 "--server", server, "--ca-file", os.path.join(home, "org-ca", "ca.pem"),
                 "--push-token", "vendor-push-token"] + extra,
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(app)

            def reported():
                sent = phone_identifiers(logged_requests(log_path)[before:])
                return any(path == "rest/device/update" for path, _ in sent)

            if not wait_for(reported, seconds=60):
                failures.append(f"launch {extra}: no device report reached the server")
            app.terminate()
            try:
                app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                failures.append(f"launch {extra}: the host did not end within 30 s of SIGTERM")
                app.kill()
                app.wait()
            else:
                if app.returncode != 0:
                    failures.append(f"launch {extra}: the host exited with {app.returncode} "
                                    "after SIGTERM")
            return phone_identifiers(logged_requests(log_path)[before:])

        first = launch([])
        second = launch([])
        made = {identifier for _, identifier in first + second}
        if len(made) != 1 or not UUID.match(next(iter(made)) or ""):
            failures.append(f"the two launches sent {sorted(map(str, made))}, not one UUID: "
                            f"{first + second}")
        kept = [path for path in glob.glob(os.path.join(home, "**", "*.json"), recursive=True)
                if "TessarynIdentifierForVendor" in open(path, errors="replace").read()]
        if len(kept) != 1 or GROUP not in kept[0]:
            failures.append(f"the identifier is not kept in the app group's defaults: {kept}")
        elif stat.S_IMODE(os.stat(kept[0]).st_mode) & 0o077:
            failures.append(f"{kept[0]} is readable by others: {oct(os.stat(kept[0]).st_mode)}")

        own = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
        third = launch(["--identifier-for-vendor", own])
        if not third or {identifier for _, identifier in third} != {own.upper()}:
            failures.append(f"the host's identifier did not win: {third}")
        return verdict(failures)
    finally:
        stop(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
