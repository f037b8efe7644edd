#!/usr/bin/env python3
"""The host guide's first host against the simulated case: it must tell the connection, the
battery read at connection and the one the case then sends, the LED's answer and three
acceleration readings (a few seconds of the 10 Hz stream), log no invalid sample from the
simulator's default case, and end with 0 soon after SIGINT.

usage: first_host_session.py TESSARYN_FIRST_HOST VINTRA_CASE_SIM
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from session_support import stop, verdict, wait_for

# What the host must print, with how many times.
EXPECTED = {
    "the connection": (1, lambda line: line == "case VX25CASE connected"),
    "the battery read at connection": (1, lambda line: line.startswith("battery ")
                                       and line.endswith(" %") and not line.startswith("battery now")),
    "the LED's answer": (1, lambda line: line == "LED 0 green"),
    "three acceleration readings": (3, lambda line: line.startswith("acceleration ")
                                    and line.endswith(" g")),
    "the battery the case sent": (1, lambda line: line.startswith("battery now ")),
}


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-first-host.")
    env = dict(os.environ, TESSARYN_HOME=home)
    for name in ("TESSARYN_ACCESSORY_DIR", "TESSARYN_SERVER_URL", "TESSARYN_CA_FILE", "TESSARYN_LOG"):
        env.pop(name, None)
    processes = []
    failures = []
    try:
        # The default case, but with its battery sent every 2 s rather than every minute.
        profile = os.path.join(home, "case.json")
        with open(profile, "w") as f:
            json.dump({"batteryNotificationInterval": 2}, f)
        processes.append(subprocess.Popen([case_sim, "--quiet", "--profile", profile], env=env))
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            failures.append("the case simulator did not start")
            return verdict(failures)
        err_path = os.path.join(home, "host.err")
        with open(err_path, "w") as err:
            app = subprocess.Popen([host], env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        processes.append(app)
        lines = []
        lock = threading.Lock()

        def read():
            for line in app.stdout:
                with lock:
                    lines.append(line.rstrip("\n"))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def missing():
            with lock:
                return [what for what, (count, test) in EXPECTED.items()
                        if sum(1 for line in lines if test(line)) < count]

        if not wait_for(lambda: not missing(), 90):
            failures.append(f"the host did not print {missing()}")
        app.send_signal(signal.SIGINT)
        try:
            status = app.wait(timeout=30)
            if status != 0:
                failures.append(f"the host ended with {status} after SIGINT")
        except subprocess.TimeoutExpired:
            failures.append("the host did not end within 30 s of SIGINT")
        reader.join(timeout=10)
        with lock:
            if not lines or lines[-1] != "stopped":
                failures.append(f"the host's last line is not 'stopped': {lines[-3:]}")
        with open(err_path, errors="replace") as err:
            invalid = [line for line in err if "Received invalid" in line]
        if invalid:
            failures.append(f"{len(invalid)} invalid samples logged, the first: {invalid[0].strip()}")
        return verdict(failures)
    finally:
        stop(processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
