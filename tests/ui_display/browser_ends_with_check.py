#!/usr/bin/env python3
"""A browser check's Chromium ends with the check, however the check ends: a check that starts
its browser as every check does (chromium_smoke.start_browser) is killed outright, as ctest's
time-out kills it, and chromedriver, Chromium and each of its helpers must be gone soon after.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import signal
import subprocess
import sys
import time

import browser_keeper
import chromium_smoke

HERE = os.path.dirname(os.path.abspath(__file__))

# A check that opens its browser, says where its processes are, and waits to be killed.
CHECK = r"""
import sys, time
sys.path.insert(0, %r)
import chromium_smoke
processes = []
browser = chromium_smoke.start_browser(processes)
print(processes[-1].pid, flush=True)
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


def main():
    missing = chromium_smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return chromium_smoke.SKIP
    check = subprocess.Popen([sys.executable, "-c", CHECK], stdout=subprocess.PIPE, text=True)
    survivors = {}
    try:
        keeper = int(check.stdout.readline())
        browsers = processes_under(keeper)
        if not any(chromium_smoke.CHROMIUM.rsplit("/", 1)[-1] in command for command in browsers.values()):
            print("FAIL: no Chromium under the check's browser: %r" % browsers, file=sys.stderr)
            return 1
        watched = dict(browsers)
        watched[keeper] = "the keeper"
        check.kill()
        check.wait()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            survivors = {pid: command for pid, command in watched.items() if alive(pid)}
            if not survivors:
                print("the check's %d browser processes ended with it" % len(browsers))
                return 0
            time.sleep(0.2)
        print("FAIL: 30 s after the check was killed, its browser still runs: %s" % "; ".join(
            "%d %s" % (pid, command[:100]) for pid, command in survivors.items()), file=sys.stderr)
        return 1
    finally:
        if check.poll() is None:
            check.kill()
        for pid in survivors:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    sys.exit(main())
