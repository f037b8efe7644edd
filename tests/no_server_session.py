#!/usr/bin/env python3
"""A core app started without an organisation server: the example host app (no --server, no
TESSARYN_SERVER_URL, the whole log on) meets the simulated case twice. Each connection's
enrolment must fail saying that no server URL is set, and the log must say it once. The keychain
values nothing stored are said missing as the host guide's "The log" tells: recordLogs once at
the start, safeDriverEnabled and caseBatteryLow at each connection.

usage: no_server_session.py TESSARYN_HOST VINTRA_CASE_SIM
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from session_support import stop, verdict, wait_for

TEXT = "No server URL is set"


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-no-server.")
    env = dict(os.environ, TESSARYN_HOME=home, TESSARYN_LOG="all")
    for name in ("TESSARYN_ACCESSORY_DIR", "TESSARYN_SERVER_URL", "TESSARYN_CA_FILE"):
        env.pop(name, None)
    processes = []
    failures = []
    try:
        def start_case():
            before = set(glob.glob(os.path.join(home, "Accessories", "*.json")))
            sim = subprocess.Popen([case_sim, "--quiet"], env=env)
            processes.append(sim)
            if not wait_for(lambda: set(glob.glob(os.path.join(home, "Accessories", "*.json"))) - before):
                raise RuntimeError("the case simulator did not start")
            return sim

        sim = start_case()
        log_path = os.path.join(home, "host.err")
        with open(log_path, "w") as log:
            app = subprocess.Popen([host, "--json", "--core-app", "--seconds", "120"], env=env,
                                   stdout=subprocess.PIPE, stderr=log, text=True)
        processes.append(app)
        events = []
        lock = threading.Lock()

        def read():
            for line in app.stdout:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                with lock:
                    events.append(event)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def failed(count):
            with lock:
                return len([e for e in events if e.get("event") == "registrationFailed"]) >= count

        if not wait_for(lambda: failed(1)):
            failures.append("the first connection's enrolment did not fail")
        sim.terminate()
        sim.wait(timeout=30)
        start_case()
        if not wait_for(lambda: failed(2)):
            failures.append("the second connection's enrolment did not fail")
        app.terminate()
        app.wait(timeout=30)
        reader.join(timeout=10)

        with lock:
            refusals = [e for e in events if e.get("event") == "registrationFailed"]
        for refusal in refusals:
            if TEXT not in refusal.get("error", "") or refusal.get("code") != 400:
                failures.append(f"the enrolment failed without saying why: {refusal}")
        with open(log_path, errors="replace") as log:
            said = [line for line in log if TEXT in line]
        if len(said) != 1:
            failures.append(f"the log said it {len(said)} times: {said}")
        with open(log_path, errors="replace") as log:
            text = log.read()
        for key, times in (("recordLogs", 1), ("safeDriverEnabled", 2), ("caseBatteryLow", 2)):
            missing = text.count("Error reading password from keychain: noItemFound for key: %s\n" % key)
            if missing != times:
                failures.append(f"the keychain's missing {key} was said {missing} times, not {times}")
        return verdict(failures)
    finally:
        stop(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
