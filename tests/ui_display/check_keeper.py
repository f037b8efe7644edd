#!/usr/bin/env python3
"""The check's keeper: whatever a browser check starts (the simulators, the host, the browser's
own keeper) and the temporary folders it makes (its home, the browser's profile) end with the
check, however the check ends. ctest's time-out kills the check alone; its processes, no longer
its children, would run on for good and its folders stay.

A check registers each process and folder as it makes them (`keep`, `temporary_folder`); the
first registration starts the keeper, a process of its own that holds each process by a pidfd
(a process ended and its number given to another is never signalled). When the check ends, its
end of the keeper's pipe closes: the keeper ends every registered process still running, the
last registered first, with SIGTERM and then, after a few seconds, SIGKILL, and every process
below them, and then removes the folders. A check that ends as it should has ended and removed
them itself: then there is nothing left to do.

    check_keeper.py CHECK_PID    (started by the first registration)
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import browser_keeper

# How long a process has to end after SIGTERM before it is killed.
GRACE_SECONDS = 5.0


class _Client:
    """The check's side: the keeper process and the pipe registrations go through."""

    def __init__(self):
        self.lock = threading.Lock()
        self.keeper = None

    def register(self, line):
        with self.lock:
            if self.keeper is None:
                self.keeper = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(os.getpid())],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL, text=True)
            self.keeper.stdin.write(line + "\n")
            self.keeper.stdin.flush()
            # Answered once the keeper holds it: a check killed from now on leaves nothing behind.
            if self.keeper.stdout.readline() != "ok\n":
                raise RuntimeError("the check's keeper did not take %r" % line)


_client = _Client()


def keep(process):
    """Registers a process the check started (a subprocess.Popen): it ends with the check.
    Returns it."""
    _client.register("process %d" % process.pid)
    return process


def keep_folder(path):
    """Registers a folder the check made: it is removed when the check ends. Returns it."""
    _client.register("folder " + os.path.abspath(path))
    return path


def temporary_folder(prefix):
    """A temporary folder (tempfile.mkdtemp) that is removed when the check ends, however it ends."""
    return keep_folder(tempfile.mkdtemp(prefix=prefix))


def _alive(pidfd):
    # A process's pidfd reads as ready once the process has ended.
    return not select.select([pidfd], [], [], 0)[0]


def _signal(pidfds, number):
    for pidfd in pidfds:
        try:
            signal.pidfd_send_signal(pidfd, number)
        except ProcessLookupError:
            pass


def _wait(pidfds, seconds):
    """Waits up to `seconds` for the processes to end; answers those still running."""
    deadline = time.monotonic() + seconds
    for pidfd in pidfds:
        while _alive(pidfd) and time.monotonic() < deadline:
            select.select([pidfd], [], [], max(0.0, deadline - time.monotonic()))
    return [pidfd for pidfd in pidfds if _alive(pidfd)]


def _end(processes, folders):
    """Ends each registered process still running with every process below it, the last
    registered first, then removes the folders."""
    for pid, pidfd in reversed(processes):
        if not _alive(pidfd):
            continue
        group = [pidfd]
        for below in browser_keeper.descendants(pid):
            try:
                group.append(os.pidfd_open(below))
            except OSError:
                pass
        _signal(group, signal.SIGTERM)
        _signal(_wait(group, GRACE_SECONDS), signal.SIGKILL)
        _wait(group, GRACE_SECONDS)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    check = int(sys.argv[1])
    processes = []
    folders = []
    ending = threading.Event()
    # A Ctrl+C in a terminal reaches the keeper too: the check's own end comes through the pipe.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A keeper ended on purpose (a check that starts a check ends it so) ends what it keeps first.
    signal.signal(signal.SIGTERM, lambda *_: ending.set())
    pending = b""
    while not ending.is_set():
        if not select.select([0], [], [], 0.5)[0]:
            # The pipe's end may live on in a process the check started by other means.
            if os.getppid() != check:
                break
            continue
        chunk = os.read(0, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            what, _, value = line.decode().partition(" ")
            if what == "process":
                try:
                    processes.append((int(value), os.pidfd_open(int(value))))
                except ProcessLookupError:
                    pass
            elif what == "folder":
                folders.append(value)
            os.write(1, b"ok\n")
    _end(processes, folders)


if __name__ == "__main__":
    main()
