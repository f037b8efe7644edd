#!/usr/bin/env python3
"""The host guide's enrolling host against the simulators, as the guide runs it: the
organisation simulator enrols the case a second after handing it its code, and the host must
hand the server's push to the framework to hear of it, then print a setting the server sent.

usage: enrol_host_session.py TESSARYN_ENROL_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from session_support import ChildOutput, stop, verdict, wait_for


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-enrol.")
    env = dict(os.environ, TESSARYN_HOME=home, TESSARYN_LOG="none")
    for name in ("TESSARYN_ACCESSORY_DIR", "TESSARYN_SERVER_URL", "TESSARYN_CA_FILE"):
        env.pop(name, None)
    failures = []
    processes = []
    errors = ChildOutput(os.path.join(home, "org.err"))
    settings = ChildOutput(os.path.join(home, "org.out"))
    try:
        org = subprocess.Popen([org_sim, "--quiet", "--auto-enrol", "1", "--ca-dir",
                                os.path.join(home, "ca")], env=env, stdout=settings, stderr=errors)
        processes.append(org)
        # The settings to export, alone on the simulator's standard output.
        line = settings.wait_for_line(lambda text: "TESSARYN_SERVER_URL=" in text, 30, org)
        if line is None:
            raise RuntimeError("the organisation simulator did not start:\n" + errors.tail())
        for setting in shlex.split(line):
            name, _, value = setting.partition("=")
            env[name] = value
        processes.append(subprocess.Popen([case_sim, "--quiet"], env=env))
        if not wait_for(lambda: glob.glob(os.path.join(home, "Accessories", "*.json"))):
            raise RuntimeError("the case simulator did not start")
        done = subprocess.run([host], env=env, capture_output=True, text=True, timeout=90)
        lines = done.stdout.splitlines()
        if done.returncode != 0 or "enrolled" not in lines or \
                not any(text.startswith("settings: check every ") for text in lines):
            failures.append("wanted exit 0 with 'enrolled' and a setting, got exit %d:\n%s%s"
                            % (done.returncode, done.stdout, done.stderr))
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        stop(processes)
        errors.close()
        shutil.rmtree(home, ignore_errors=True)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
