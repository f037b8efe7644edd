#!/usr/bin/env python3
"""The example host app killed (SIGKILL) in the middle of a burst of scans while two other
processes keep its disk busy (each writes 64 MiB and syncs it, over and over, as an app update or
a backup would): the store the host leaves passes SQLite's integrity check, and every scan the
host printed before the kill reaches the server once the next launch connects the case. The
case is vintra-case-sim, the server tessaryn-org-sim; the home is on the disk of the temporary
folder, not in memory.

usage: busy_disk_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM
"""
import glob
import os
import sqlite3
import subprocess
import sys
import time

from full_disk_session import (Session, enrol_and_stop, flush_by_reconnecting, run_scenario,
                               traffic)
from session_support import verdict, wait_for

WRITER = """
import os, sys
block = b"\\1" * (1 << 20)
while True:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    for _ in range(64):
        os.write(fd, block)
    os.fsync(fd)
    os.close(fd)
"""


def sync_time(folder):
    """How long the disk takes to sync a small write now, in seconds."""
    path = os.path.join(folder, "sync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.write(fd, b"probe")
        started = time.monotonic()
        os.fdatasync(fd)
        return time.monotonic() - started
    finally:
        os.close(fd)
        os.remove(path)


def integrity(store):
    db = sqlite3.connect(store)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def killed_in_burst(session, failures):
    if not enrol_and_stop(session, failures):
        return
    writers = [subprocess.Popen([sys.executable, "-c", WRITER,
                                 os.path.join(session.outside, f"disk-writer-{n}")])
               for n in range(2)]
    try:
        time.sleep(1)  # the writers' first files fill the disk's queue
        # 500 scans over 10 s; the kill comes a few seconds in.
        actions, _ = traffic("BUSY", 1.0, 10.0, 0.02, 0, 0)
        host = session.start_host()
        session.start_case(actions)
        wait_for(lambda: len(host.scans()) >= 150, 90)
        busy = sync_time(session.outside)
        host.kill()
    finally:
        for writer in writers:
            writer.kill()
            writer.wait()
    session.stop_case()
    printed = [s for s in host.scans() if s.startswith("BUSY")]
    print(f"killed after {len(printed)} scans were printed; a sync took {busy * 1000:.0f} ms "
          "just before", file=sys.stderr)
    if len(printed) < 150:
        failures.append(f"only {len(printed)} scans were printed before the kill")

    stores = glob.glob(os.path.join(session.home, "**", "Tessaryn.sqlite"), recursive=True)
    if len(stores) != 1:
        failures.append(f"the store was not found, or more than one: {stores}")
        return
    checked = integrity(stores[0])
    if checked != "ok":
        failures.append(f"the store the kill left fails SQLite's integrity check: {checked}")

    # The next launch sends what the killed one stored and had not sent; a scan the server
    # took just before the kill may come again, as its row was not yet marked.
    session.start_host()
    flush_by_reconnecting(session)
    wait_for(lambda: all(s in session.scans_taken() for s in printed), 120)
    taken = session.scans_taken()
    missing = [s for s in printed if s not in taken]
    print(f"the server took {sum(1 for s in printed if s in taken)} of them", file=sys.stderr)
    if missing:
        failures.append(f"{len(missing)} printed scans never reached the server: {missing[:10]}")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    session = Session(*sys.argv[1:4], small_home=False)
    return verdict(run_scenario(session, killed_in_burst))


if __name__ == "__main__":
    sys.exit(main())
