#!/usr/bin/env python3
"""The set-up mistakes a new user makes, each said once with its cause: the example host app
with a file as TESSARYN_HOME or as TESSARYN_ACCESSORY_DIR (each stops the start), and a host whose home holds no
case (a case simulator started with another home) must name the folder it watches at start and
again, once, when no case has come after a while.

usage: setup_mistakes_session.py TESSARYN_HOST VINTRA_CASE_SIM
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

from session_support import stop, verdict, wait_for


def run(args, env, timeout=60):
    """Exit status and standard error; status None when the program was still running."""
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        output = expired.stderr or b""
        return None, output.decode(errors="replace") if isinstance(output, bytes) else output
    return done.returncode, done.stderr


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="tessaryn-mistakes.")
    base = dict(os.environ, TESSARYN_LOG="all")
    for name in ("TESSARYN_ACCESSORY_DIR", "TESSARYN_SERVER_URL", "TESSARYN_CA_FILE"):
        base.pop(name, None)
    # A plain file readable by all, as /etc/passwd is.
    plain_file = os.path.join(root, "not-a-folder")
    with open(plain_file, "w") as out:
        out.write("a file\n")
    os.chmod(plain_file, 0o644)
    failures = []
    processes = []
    try:
        # A file as TESSARYN_HOME: refused once, with its cause, and no advice about its mode.
        code, errors = run([host, "--seconds", "5"], dict(base, TESSARYN_HOME=plain_file))
        causes = [line for line in errors.splitlines() if plain_file in line]
        if code != 1 or len(causes) != 1 or "Not a directory" not in causes[0]:
            failures.append("TESSARYN_HOME as a file: wanted exit 1 and one line naming it with "
                            "'Not a directory', got exit %s:\n%s" % (code, errors))
        if "chmod" in errors:
            failures.append("TESSARYN_HOME as a file: advice about its mode:\n" + errors)

        # A file as TESSARYN_ACCESSORY_DIR stops the start, as a file as TESSARYN_HOME does: the
        # line says which setting and why, and the host ends at once (long before its 30 s)
        # instead of waiting for a case that cannot appear.
        home = os.path.join(root, "home-accessory-file")
        code, errors = run([host, "--seconds", "30"],
                           dict(base, TESSARYN_HOME=home, TESSARYN_ACCESSORY_DIR=plain_file),
                           timeout=20)
        wanted = "The accessory folder %s (TESSARYN_ACCESSORY_DIR) is a file, not a folder" % plain_file
        if code != 1 or wanted not in errors or "cannot start" not in errors:
            failures.append("TESSARYN_ACCESSORY_DIR as a file: wanted exit 1 and 'cannot start' "
                            "with %r, got exit %s:\n%s" % (wanted, code, errors))

        # The case in one home, the host in another: the host names the folder it watches at
        # start, and once more after a while without a case.
        case_home = os.path.join(root, "case-home")
        case_env = dict(base, TESSARYN_HOME=case_home)
        processes.append(subprocess.Popen([case_sim, "--quiet"], env=case_env))
        if not wait_for(lambda: glob.glob(os.path.join(case_home, "Accessories", "*.json"))):
            failures.append("the case simulator did not start")
        host_home = os.path.join(root, "host-home")
        watched = os.path.join(host_home, "Accessories")
        code, errors = run([host, "--seconds", "13"], dict(base, TESSARYN_HOME=host_home))
        lines = errors.splitlines()
        watching = [line for line in lines if "Watching " + watched in line]
        notices = [line for line in lines if "No case has appeared in " + watched in line]
        if code != 0 or len(watching) != 1 or len(notices) != 1:
            failures.append("homes apart: wanted exit 0, one 'Watching %s' and one 'No case has "
                            "appeared' line, got exit %s, %d and %d:\n%s"
                            % (watched, code, len(watching), len(notices), errors))
    finally:
        stop(processes)
        shutil.rmtree(root, ignore_errors=True)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
