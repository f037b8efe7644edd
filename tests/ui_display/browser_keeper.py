#!/usr/bin/env python3
"""The browser's keeper: runs COMMAND (chromedriver) as its child, and each process that
command starts (Chromium and its helpers) becomes the keeper's child when its own parent ends,
so that the keeper can end every one of them when the check CHECK_PID ends, however it ends:
ctest's time-out kills the check alone, and a Chromium whose parents are gone would run on for
good. SIGTERM ends the keeper the same way. What the browser leaves in its temporary folder
(Chromium's scoped folders, which a killed Chromium never removes) goes with it: the command runs
with a temporary folder of its own, removed once every process has ended.

    browser_keeper.py CHECK_PID COMMAND...
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36


def descendants(root):
    """The processes below `root`, as /proc shows them now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read()
            parents[int(entry)] = int(fields[fields.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier and pid not in found}
        found |= frontier
    return found


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def main():
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1)
    check = int(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="tessaryn-b.")
    driver = subprocess.Popen(sys.argv[2:], env=dict(os.environ, TMPDIR=scratch),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(*_):
        # The command first, which closes its browsers; then whatever is left, at once.
        if driver.poll() is None:
            driver.terminate()
            try:
                driver.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for _ in range(50):
            left = descendants(os.getpid())
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
            reap()
        shutil.rmtree(scratch, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    while os.getppid() == check:
        reap()
        time.sleep(0.2)
    end()


if __name__ == "__main__":
    main()
