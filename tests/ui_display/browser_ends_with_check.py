#!/usr/bin/env python3
"""What a browser check starts ends with the check, however the check ends: the check is killed
outright, as ctest's time-out kills it, and every process that ran under it (chromedriver,
Chromium and each of its helpers, the simulators, the host) must be gone soon after, and the
temporary folders it made (its home, the browser's profile) removed. The checks killed:

- a check that opens its browser as every check does (chromium_smoke.start_browser) and waits;
- with HOST CASE_SIM ORG_SIM given, the home-screen flow (home_screen_chromium.py), mid-run:
  once its host and its browser both run.

    browser_ends_with_check.py [HOST CASE_SIM ORG_SIM]

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import browser_keeper
import chromium_smoke

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER = os.path.basename(chromium_smoke.CHROMIUM)

# A check that opens its browser and waits to be killed.
CHECK = r"""
import sys, time
sys.path.insert(0, %r)
import chromium_smoke
processes = []
browser = chromium_smoke.start_browser(processes)
time.sleep(300)
""" % HERE


def processes_under(root):
    """The processes below `root`, with their command lines."""
    commands = {}
    for pid in browser_keeper.descendants(root):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                commands[pid] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            pass
    return commands


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False


def running(commands, programs):
    """Whether each program runs among the commands (by the name of its file)."""
    return all(any(command.split(" ", 1)[0].endswith("/" + program) or command.startswith(program + " ")
                   for command in commands.values()) for program in programs)


def killed_mid_run(what, argv, programs):
    """Runs a check until each of `programs` runs under it, kills it, and answers what it left
    running and in its temporary folder 30 s later (None when it could not be brought that far)."""
    temporary = tempfile.mkdtemp(prefix="tessaryn-e.")
    output = tempfile.TemporaryFile()
    env = dict(os.environ, TMPDIR=temporary)
    # The flow's own run keeps its screenshots there.
    env.pop("TESSARYN_UI_SCREENSHOTS", None)
    check = subprocess.Popen(argv, env=env, stdout=output, stderr=subprocess.STDOUT)
    watched = {}
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and check.poll() is None:
            watched = processes_under(check.pid)
            if running(watched, programs):
                break
            time.sleep(0.2)
        else:
            output.seek(0)
            return ["%s: %s never ran under the check (it ended %r; under it: %r):\n%s"
                    % (what, " and ".join(programs), check.poll(), sorted(watched.values()),
                       output.read().decode(errors="replace")[-3000:])]
        check.kill()
        check.wait()
        deadline = time.monotonic() + 30
        while True:
            survivors = {pid: command for pid, command in watched.items() if alive(pid)}
            left = os.listdir(temporary)
            if not survivors and not left:
                print("%s: its %d processes ended with it and its temporary folders went" % (what, len(watched)))
                return []
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        problems = []
        if survivors:
            problems.append("%s: 30 s after the check was killed, what it started still runs: %s" % (
                what, "; ".join("%d %s" % (pid, command[:100]) for pid, command in survivors.items())))
        if left:
            problems.append("%s: 30 s after the check was killed, its temporary folder still holds %r" % (what, left))
        return problems
    finally:
        if check.poll() is None:
            check.kill()
            check.wait()
        for pid in watched:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        shutil.rmtree(temporary, ignore_errors=True)
        output.close()


def main():
    if len(sys.argv) not in (1, 4):
        print(__doc__, file=sys.stderr)
        return 2
    missing = chromium_smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return chromium_smoke.SKIP
    cases = [("a check that opened its browser", [sys.executable, "-c", CHECK], [BROWSER])]
    if len(sys.argv) == 4:
        host = sys.argv[1]
        cases.append(("the home-screen flow", [sys.executable, os.path.join(HERE, "home_screen_chromium.py")]
                      + sys.argv[1:], [os.path.basename(host), BROWSER]))
    failures = []
    for what, argv, programs in cases:
        failures += killed_mid_run(what, argv, programs)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
