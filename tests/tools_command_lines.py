#!/usr/bin/env python3
"""The command lines of the example host app and the three tools: --help answers, every bad
value is refused with exit status 2 and a message naming the flag, and the organisation
simulator hands out the broker address and identity it is given.

usage: tools_command_lines.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM TESSARYN_TEST_BROKER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(args, env, timeout=20):
    """Exit status and output of a program expected to end by itself; None when it did not."""
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, ""
    return done.returncode, done.stdout + done.stderr


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim, broker = sys.argv[1:]
    home = tempfile.mkdtemp(prefix="tessaryn-cli.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    identity = os.path.join(home, "client.p12")
    with open(identity, "wb") as out:
        out.write(b"not used before an enrolment")
    cases = [
        # program, arguments, exit status, text the output must hold
        (host, ["--help"], 0, "--push-token"),
        (host, ["--interval", "1e3x"], 2, "--interval"),
        (host, ["--interval", "-1"], 2, "--interval"),
        (host, ["--ui", "99999"], 2, "--ui"),
        (host, ["--observe", "acceleration,speed"], 2, "--observe"),
        (host, ["--seconds"], 2, "--seconds"),
        (host, ["--location-track", os.path.join(home, "missing.nmea")], 2, "--location-track"),
        (host, ["--no-such-flag"], 2, "--no-such-flag"),
        (case_sim, ["--help"], 0, "--history"),
        (case_sim, ["--history", "1e3"], 2, "--history"),
        (case_sim, ["--history", "0"], 2, "--history"),
        (case_sim, ["--profile", os.path.join(home, "missing.json")], 2, "--profile"),
        (org_sim, ["--help"], 0, "--mqtt-broker"),
        (org_sim, ["--port", "99999"], 2, "--port"),
        (org_sim, ["--token-lifetime", "ten"], 2, "--token-lifetime"),
        (org_sim, ["--auto-enrol", "-1"], 2, "--auto-enrol"),
        (org_sim, ["--prefix", "no-slashes"], 2, "--prefix"),
        (org_sim, ["--mqtt-broker", "127.0.0.1:8883"], 2, "--mqtt-broker"),
        (org_sim, ["--mqtt-broker", "ssl://127.0.0.1:70000"], 2, "--mqtt-broker"),
        (org_sim, ["--mqtt-identity", identity], 2, "--mqtt-passphrase-file"),
        (org_sim, ["--enrol", "VX1,only-two"], 2, "--enrol"),
        (broker, ["--help"], 0, "--publisher"),
        (broker, [], 2, "--dir"),
        (broker, ["--dir", home, "--ca-cert", identity], 2, "--ca-key"),
    ]
    failures = []
    for program, args, status, text in cases:
        name = "%s %s" % (os.path.basename(program), " ".join(args))
        code, output = run([program] + args, env)
        if code is None:
            failures.append("%s: still running (the value was taken)" % name)
        elif code != status or text not in output:
            failures.append("%s: exit %s, wanted %d with %r in:\n%s" % (name, code, status, text, output))

    # The simulator says which broker and identity it hands out, and serves.
    passphrase = os.path.join(home, "client.pass")
    with open(passphrase, "w") as out:
        out.write("secret\n")
    errors = open(os.path.join(home, "org.err"), "w+")
    org = subprocess.Popen([org_sim, "--quiet", "--ca-dir", os.path.join(home, "ca"),
                            "--mqtt-broker", "ssl://127.0.0.1:4242", "--mqtt-identity", identity,
                            "--mqtt-passphrase-file", passphrase], env=env, stderr=errors)
    try:
        wanted = "enrolled cases get the MQTT broker ssl://127.0.0.1:4242 and the client identity " + identity
        end = time.monotonic() + 30
        seen = ""
        while time.monotonic() < end and wanted not in seen and org.poll() is None:
            time.sleep(0.05)
            errors.seek(0)
            seen = errors.read()
        if wanted not in seen:
            failures.append("tessaryn-org-sim did not hand out the broker it was given:\n" + seen)
    finally:
        org.terminate()
        org.wait(timeout=10)

    shutil.rmtree(home, ignore_errors=True)
    for failure in failures:
        print("FAILED " + failure, file=sys.stderr)
    print("command lines: %d of %d checks held" % (len(cases) + 1 - len(failures), len(cases) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
