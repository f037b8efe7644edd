#!/usr/bin/env python3
"""The example host app whose home fills up, as a user meets it: TESSARYN_HOME is a small tmpfs
of its own (in a mount namespace), the case is vintra-case-sim and the server tessaryn-org-sim
behind a TCP relay that the test can take down. Every scan the host printed and every shock
event the case sent must reach the server exactly once once room (and the server) are back.

  existing-store  one launch with room, the home filled, a second launch on the full home
  reconnect       the home filled while running, then the case reconnects
  server-down     the home filled while the server is unreachable, then both come back
  session-open    scans and shock events from the first moment of each connection
  first-full      a launch on the full home: once room returns, the server steps (enrolment
                  check, settings, MQTT material, offline flush) run in that session, once
  token-expiry    access tokens that expire every four seconds (SIGUSR2 to the simulator)
                  while the home is full: each expiry costs one grant at most, and the scans
                  reach the reachable server from memory
  clean-stop      a clean stop (SIGINT) while the server is slow to answer the shock events'
                  and a burst of scans' uploads: the stop says how many uploads were sent and
                  how many still queued, and the next session sends none of those the server
                  took again
  early-stop      a clean stop in the first second of each of three connections, with scans
                  and shock events from the connection's first moment
  stays-full      a later launch on a home that stays full: the enrolled case's scans reach
                  the server in that launch, and the stop logs the rows it cannot store
  backlog         hundreds of scans and shock events stored while the server is down all
                  reach it in the next connection
  killed-early    the host killed (SIGKILL) after it was handed scans and shock events and
                  before the case's row was stored (the case answers its serial number late):
                  the next launch stores and delivers every one of them
  reopened        (room throughout) the link to the enrolled case drops ten times while it
                  stays listed: each reopen costs at most two requests, never a key exchange,
                  enrolment check, token grant, MQTT identity or settings fetch
  drops-counted   the home full and the server unreachable while the case scans more than
                  the 2000 rows kept in memory: the host is told of each drop as it happens,
                  and the stop counts every row lost since launch
  unplugged-early  the case unplugged after the host was handed scans and shock events and
                  before the case's row was stored; plugged in again in the same launch, every
                  one of them reaches the server
  killed-other-case  the host killed holding rows stored before the case's row; the next
                  launch meets another case first, which takes none of them; they reach the
                  server once their own case is back
  stopped-early   as killed-early, with a clean stop (SIGINT): the stop says that the rows
                  wait for their case, and the next launch delivers them
  stop-sends      a stop (SIGTERM) on a full home with the server up, just after the last
                  scan: every scan printed reaches the server, none lost, the rows held in
                  memory going several to a request, each as its own upload carries it
  slow-stop       a stop on a full home while the server answers late: the stop's lines say
                  what became of the rows, as the server saw it
  down-stop       a stop on a full home while the server is unreachable: the stop's line of
                  the uploads under way and its count of the rows lost agree, with each other
                  and with the server, which got none
  second-stop     a stop on a full home while the server holds its answers: a second SIGTERM
                  ends the stop's wait at once, and the stop still counts what it leaves
  refused-row     a full home while the server refuses every request that carries one scan:
                  the other scans reach the server once, the refused one goes again alone no
                  sooner than the back-off, and the stop counts it refused, with the status
  unplugged-stop  as stopped-early, with the case unplugged before the stop: the stop still
                  says that the rows wait for their case
  two-core-apps   (room throughout) two core apps of one group on one home: the second opens
                  no session, says why, and takes the case once the first has stopped; every
                  scan reaches the server once
  fresh-full      a fresh home that fills once the case's row is stored, before its enrolment:
                  the case is enrolled (its credential sealing key held in memory) and its
                  scans reach the server while the home stays full
  enrolled-full   the case handed a registration code with room, enrolled once the home is
                  full: the host is told at once, and the store holds the enrolment once room
                  returns, in the same launch
  unmarked-stop   stored scans sent on a full home, their synced marks refused: said once for
                  the spell, and the stop counts each unmarked row once, apart from the stored
                  row that still waits, as the server and the store show

usage: full_disk_session.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM [SCENARIO...]

Needs a mount namespace (root, or user namespaces): without one it says why and exits 77, which
CTest counts as skipped.
"""
import collections
import glob
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

from session_support import ChildOutput, HostEvents, served_url, stop, wait_for

SKIPPED = 77
NAMESPACE_MARK = "TESSARYN_FULL_DISK_NAMESPACE"
SCAN_PATH = "rest/barcodeTransation/add"
SHOCK_PATH = "rest/shockEvent/add"
SHOCK_OPCODE = "0x030F"


def enter_namespace():
    """Runs this script again in a mount namespace of its own; answers only inside it."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    if shutil.which("unshare") is None:
        print("SKIP: unshare(1) is not installed, so no mount namespace for a small home",
              file=sys.stderr)
        sys.exit(SKIPPED)
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIP: no mount namespace here (needs root or user namespaces): " +
              probe.stderr.strip(), file=sys.stderr)
        sys.exit(SKIPPED)
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


class Relay:
    """A TCP relay in front of the organisation simulator; down, it refuses connections and
    cuts those it carries. With `delay` set, the server's every answer is held back that many
    seconds: the requests reach the server at once, the answers come late."""

    def __init__(self, target_port):
        self.delay = 0.0
        self.target_port = target_port
        self.port = None
        self.listener = None
        self.connections = []
        self.lock = threading.Lock()
        self.up()

    def up(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port or 0))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def down(self):
        listener, self.listener = self.listener, None
        if listener:
            try:
                listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
            except OSError:
                pass
            listener.close()
        with self.lock:
            connections, self.connections = self.connections, []
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            from_server = source.getpeername()[1] == self.target_port
        except OSError:
            from_server = False
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if from_server and self.delay:
                    time.sleep(self.delay)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Host(HostEvents):
    """The example host app, its JSON lines read as they come; its log goes to `log` (a
    ChildOutput) when given."""

    def __init__(self, binary, env, server, ca_file, log=None):
        self.started = time.time()
        self.log = log
        super().__init__(
            [binary, "--json", "--scans", "--core-app", "--server", server, "--ca-file", ca_file,
             "--push-token", "full-disk-push-token"],
            env, log if log else subprocess.DEVNULL)

    def index(self, name):
        with self.lock:
            for i, e in enumerate(self.events):
                if e.get("event") == name:
                    return i
        return None

    def shock_events(self):
        """The fall times (s) of the shock events the host was handed."""
        return [round(float(e.get("fallTime")), 4) for e in self.named("shockEvent")]

    def kill(self):
        """Kills the host outright (SIGKILL) and takes in every line it printed."""
        self.process.kill()
        self.process.wait()
        self.reader.join(timeout=30)

    def registered(self):
        return any(e.get("registered") is True for e in self.named("registrationChanged"))


class Session:
    def __init__(self, host_binary, case_sim, org_sim, org_options=(), small_home=True):
        """With `small_home` false the home stays on the disk the temporary folder is on."""
        self.host_binary, self.case_sim, self.org_sim = host_binary, case_sim, org_sim
        self.small_home = small_home
        self.outside = tempfile.mkdtemp(prefix="tessaryn-full-disk.")
        self.processes = []
        self.relay = None
        self.org_err = None
        self.host = None
        try:
            self._start(org_sim, list(org_options))
        except BaseException:
            # Nothing this session started outlives a start that failed.
            self.close()
            raise

    def _start(self, org_sim, org_options):
        os.chmod(self.outside, 0o700)
        self.home = os.path.join(self.outside, "home")
        self.accessories = os.path.join(self.outside, "accessories")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.accessories, mode=0o700)
        if self.small_home:
            # 24 MiB: room for the store and the keychain, filled in a moment.
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs",
                            self.home], check=True)
        self.filler = os.path.join(self.home, "filler")
        self.env = dict(os.environ, TESSARYN_HOME=self.home,
                        TESSARYN_ACCESSORY_DIR=self.accessories)
        self.env.pop("TESSARYN_SERVER_URL", None)
        self.case = None
        self.scripts = 0
        self.org_log = os.path.join(self.outside, "org.jsonl")
        self.org_err = ChildOutput(os.path.join(self.outside, "org.err"))
        # A scenario may enrol the case itself (SIGUSR1), with an --auto-enrol of its own.
        enrol = [] if "--auto-enrol" in org_options else ["--auto-enrol", "1"]
        org = subprocess.Popen([org_sim] + enrol + ["--log", self.org_log, "--ca-dir",
                                os.path.join(self.outside, "ca")] + org_options,
                               env=self.env, stdout=subprocess.DEVNULL, stderr=self.org_err)
        self.processes.append(org)
        self.org = org
        url = served_url(self.org_err, org)
        if not url:
            raise RuntimeError("the organisation simulator did not start:\n" + self.org_err.tail())
        host_port, _, prefix = url[len("https://"):].partition("/")
        host_name, _, port = host_port.rpartition(":")
        self.relay = Relay(int(port))
        self.server = f"https://{host_name}:{self.relay.port}/{prefix}"
        self.ca_file = os.path.join(self.outside, "ca", "ca.pem")

    # --- the parts -----------------------------------------------------------------------

    def start_host(self, log=None):
        self.host = Host(self.host_binary, self.env, self.server, self.ca_file, log)
        self.processes.append(self.host.process)
        return self.host

    def start_case(self, actions=(), faults=(), serial=None):
        """Starts the case; `serial` makes it another case, whose accessory and case serial
        numbers are both that text."""
        self.stop_case()
        for stale in glob.glob(os.path.join(self.accessories, "*")):
            os.remove(stale)
        command = [self.case_sim, "--quiet", "--accessory-dir", self.accessories]
        if serial:
            profile = os.path.join(self.outside, f"profile-{serial}.json")
            with open(profile, "w") as out:
                json.dump({"accessory": {"serialNumber": serial}, "serialNumber": serial}, out)
            command += ["--profile", profile]
        if actions or faults:
            self.scripts += 1
            script = os.path.join(self.outside, f"script-{self.scripts}.json")
            with open(script, "w") as out:
                json.dump({"from": "connection", "actions": list(actions),
                           "faults": list(faults)}, out, separators=(",", ":"))
            command += ["--script", script]
        self.case = subprocess.Popen(command, env=self.env, stderr=subprocess.DEVNULL)
        self.processes.append(self.case)
        if not wait_for(lambda: glob.glob(os.path.join(self.accessories, "*.json")), 60):
            raise RuntimeError("the case simulator did not start")

    def stop_case(self):
        if self.case and self.case.poll() is None:
            self.case.terminate()
            self.case.wait(timeout=30)
        self.case = None

    def fill(self):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            size = 1 << 20
            while size:
                try:
                    os.write(fd, b"\0" * size)
                except OSError:
                    size //= 2
        finally:
            os.close(fd)
        # The first block that no longer fits proves it.
        try:
            fd = os.open(os.path.join(self.home, "probe"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                os.write(fd, b"\0" * 4096)
            finally:
                os.close(fd)
        except OSError:
            return
        raise RuntimeError("the home still takes writes after filling it")

    def is_full(self):
        """Whether the home refuses a new block now."""
        probe = os.path.join(self.home, "probe")
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                os.write(fd, b"\0" * 4096)
            finally:
                os.close(fd)
                os.remove(probe)
        except OSError:
            return True
        return False

    def has_case_row(self):
        """Whether the store holds a case's row yet; a new home has no store, or no schema in it,
        until the host has started."""
        if not glob.glob(os.path.join(self.home, "**", "Tessaryn.sqlite"), recursive=True):
            return False
        try:
            return bool(self.store_rows('SELECT 1 FROM "MOVevezIrod"'))
        except sqlite3.OperationalError:
            return False

    def store_rows(self, query):
        """The rows `query` reads from the store (read-only, beside the host that writes it)."""
        stores = glob.glob(os.path.join(self.home, "**", "Tessaryn.sqlite"), recursive=True)
        if len(stores) != 1:
            raise RuntimeError(f"the store was not found, or more than one: {stores}")
        db = sqlite3.connect(f"file:{stores[0]}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute(query).fetchall()
        finally:
            db.close()

    def make_room(self):
        for path in (self.filler, os.path.join(self.home, "probe")):
            if os.path.exists(path):
                os.remove(path)

    def uploads(self, path):
        """The bodies the server took (status 200) on endpoints ending in `path`."""
        taken = []
        try:
            with open(self.org_log) as log:
                for line in log:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue
                    if entry.get("path", "").endswith(path) and entry.get("status") == 200:
                        body = entry.get("body")
                        taken += body if isinstance(body, list) else [body]
        except FileNotFoundError:
            pass
        return taken

    def scans_taken(self):
        return [entry.get("barcodeString") for entry in self.uploads(SCAN_PATH)]

    def shocks_taken(self):
        return [round(float(entry.get("freefall_time")), 4) for entry in self.uploads(SHOCK_PATH)]

    def log_mark(self):
        """How many requests the server has logged so far."""
        try:
            with open(self.org_log) as log:
                return sum(1 for _ in log)
        except FileNotFoundError:
            return 0

    def requests(self, path, since=0, grant=None):
        """The logged requests on endpoints ending in `path` after the first `since` lines
        (with that grant type when given)."""
        found = []
        try:
            with open(self.org_log) as log:
                for n, line in enumerate(log):
                    if n < since:
                        continue
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue
                    if not entry.get("path", "").endswith(path):
                        continue
                    if grant and (entry.get("query") or {}).get("grant_type") != grant:
                        continue
                    found.append(entry)
        except FileNotFoundError:
            pass
        return found

    def close(self):
        """Ends what the session started, also when it did not finish starting."""
        stop(self.processes)
        if self.relay:
            self.relay.down()
        if self.org_err:
            self.org_err.close()
        home = os.path.join(self.outside, "home")
        if os.path.ismount(home):
            subprocess.run(["umount", "-l", home], check=False)
        shutil.rmtree(self.outside, ignore_errors=True)


# --- what the case sends -----------------------------------------------------------------------

def shock_payloads(fall_time):
    """One user-defined shock event as the case sends it: a first packet with the header and
    one sample, a last packet with one more. Fall time in units of 0.1 ms."""
    def sample(x):
        return struct.pack("<4f", x, 2.0, 3.0, 4.0)
    first = bytes([0x80, 1]) + bytes(8) + struct.pack("<HH", 1600, fall_time) + sample(1.0)
    last = bytes([0x40, 1]) + sample(5.0)
    return [first.hex(), last.hex()]


def traffic(tag, start, seconds, scan_every, shocks, first_fall_time):
    """Scans `tag`-NN every `scan_every` seconds and `shocks` shock events spread over the
    span; the shock events are told apart by their fall times. Answers the actions and the fall
    times (in seconds) the server should see."""
    actions = []
    count = int(seconds / scan_every)
    for i in range(count):
        actions.append({"at": round(start + i * scan_every, 3), "do": "scan",
                        "text": f"{tag}-{i:02d}"})
    falls = []
    for i in range(shocks):
        fall = first_fall_time + i
        at = round(start + i * seconds / max(shocks, 1), 3)
        for n, payload in enumerate(shock_payloads(fall)):
            actions.append({"at": round(at + n * 0.01, 3), "do": "notify", "opCode": SHOCK_OPCODE,
                            "payload": payload, "status": 0})
        falls.append(round(fall / 10000.0, 4))
    return actions, falls


def first_moment_shocks(first_fall_time):
    """Three shock events in the connection's first 0.2 s, before the case can be announced:
    the actions and the fall times (in seconds) the server should see."""
    actions, falls = [], []
    for i in range(3):
        fall = first_fall_time + i
        for n, payload in enumerate(shock_payloads(fall)):
            actions.append({"at": round(0.1 * i + n * 0.01, 3), "do": "notify",
                            "opCode": SHOCK_OPCODE, "payload": payload, "status": 0})
        falls.append(round(fall / 10000.0, 4))
    return actions, falls


# --- scenarios ---------------------------------------------------------------------------------

def enrol(session, failures):
    """The first launch: the case connects and the organisation enrols it."""
    host = session.start_host()
    session.start_case()
    if not wait_for(host.registered, 120):
        failures.append("the first launch was never enrolled: "
                        f"{sorted({e.get('event') for e in host.events})}")
        return None
    return host


def enrol_and_stop(session, failures):
    """The first launch enrolled, then stopped with its case: answers whether it was."""
    host = enrol(session, failures)
    if not host:
        return False
    host.stop()
    session.stop_case()
    return True


def next_launch_delivers(session, failures, printed, falls):
    """A new launch connects the case: what earlier launches stored goes with its flush, each
    row once."""
    session.start_host()
    flush_by_reconnecting(session)
    expect_once(session, failures, printed, falls)


def expect_once(session, failures, printed, falls, seconds=120):
    """Every printed scan and every shock event reaches the server, then once only."""
    def all_there():
        scans, shocks = session.scans_taken(), session.shocks_taken()
        return all(s in scans for s in printed) and all(f in shocks for f in falls)

    wait_for(all_there, seconds)
    time.sleep(3)  # a second copy would come now
    scans, shocks = session.scans_taken(), session.shocks_taken()
    for scan in printed:
        if scans.count(scan) != 1:
            failures.append(f"scan {scan} reached the server {scans.count(scan)} times")
    for fall in falls:
        if shocks.count(fall) != 1:
            failures.append(f"shock event {fall} s reached the server {shocks.count(fall)} times")
    print(f"{len(printed)} scans and {len(falls)} shock events; the server took "
          f"{sum(scans.count(s) for s in printed)} and {sum(shocks.count(f) for f in falls)}",
          file=sys.stderr)


def flush_by_reconnecting(session):
    """Rows stored but not yet sent go with the flush that follows a connection."""
    # This connection's own announcement: an earlier one of the same host would end the wait
    # before the case has come back.
    connected = len(session.host.named("accessoryConnected"))
    session.start_case()
    wait_for(lambda: len(session.host.named("accessoryConnected")) > connected, 60)
    time.sleep(2)


def existing_store(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()

    actions, falls = traffic("EXISTING", 2.0, 4.0, 0.25, 3, 2000)
    host = session.start_host()
    session.start_case(actions)
    if not wait_for(lambda: host.named("accessoryConnected"), 60):
        failures.append("the case was never announced on the full home")
    if not wait_for(lambda: host.named("storeUnavailable"), 30):
        failures.append("the host was not told that the store cannot be written")
    wait_for(lambda: len(host.scans()) >= 16, 60)
    time.sleep(2)
    if len(host.named("storeUnavailable")) > 1:
        failures.append(f"told {len(host.named('storeUnavailable'))} times that the store is full")
    session.make_room()
    time.sleep(5)
    flush_by_reconnecting(session)
    expect_once(session, failures, host.scans(), falls)
    if not host.scans():
        failures.append("no scan was printed")


def reconnect(session, failures):
    host = enrol(session, failures)
    if not host:
        return
    session.stop_case()
    wait_for(lambda: host.named("accessoryDisconnected"), 60)
    session.fill()
    actions, falls = traffic("RECONNECT", 2.0, 4.0, 0.5, 3, 3000)
    connected = len(host.named("accessoryConnected"))
    session.start_case(actions)
    if not wait_for(lambda: len(host.named("accessoryConnected")) > connected, 60):
        failures.append("the reconnected case was never announced on the full home")
    wait_for(lambda: len([s for s in host.scans() if s.startswith("RECONNECT")]) >= 8, 60)
    time.sleep(2)
    if not wait_for(lambda: host.named("storeUnavailable"), 30):
        failures.append("the host was not told that the store cannot be written")
    session.make_room()
    time.sleep(5)
    flush_by_reconnecting(session)
    expect_once(session, failures, [s for s in host.scans() if s.startswith("RECONNECT")], falls)


def server_down(session, failures):
    host = enrol(session, failures)
    if not host:
        return
    session.relay.down()
    session.fill()
    # Thirty seconds without the server: a scan every half second, a shock event every two.
    actions, falls = traffic("DOWN", 1.0, 30.0, 0.5, 15, 4000)
    session.start_case(actions)
    wait_for(lambda: len([s for s in host.scans() if s.startswith("DOWN")]) >= 59, 90)
    time.sleep(2)
    if not wait_for(lambda: host.named("storeUnavailable"), 30):
        failures.append("the host was not told that the store cannot be written")
    session.make_room()
    session.relay.up()
    time.sleep(5)
    flush_by_reconnecting(session)
    expect_once(session, failures, [s for s in host.scans() if s.startswith("DOWN")], falls)


def session_open(session, failures):
    host = enrol(session, failures)
    if not host:
        return
    printed, falls = [], []
    # Two connections, each with scans and shock events from its first moment on.
    for round_ in range(2):
        actions, round_falls = traffic(f"OPEN{round_}", 0.0, 2.0, 0.05, 5, 5000 + 100 * round_)
        connected = len(host.named("accessoryConnected"))
        before = len(host.events)
        session.start_case(actions)
        if not wait_for(lambda: len(host.named("accessoryConnected")) > connected, 60):
            failures.append(f"connection {round_ + 1} was never announced")
            continue
        wait_for(lambda: len([s for s in host.scans() if s.startswith(f"OPEN{round_}")]) >= 40, 60)
        with host.lock:
            events = host.events[before:]
        announced = next(i for i, e in enumerate(events) if e.get("event") == "accessoryConnected")
        early = [e for e in events[:announced] if e.get("event") == "scan"]
        print(f"connection {round_ + 1}: {len(early)} scans printed before the case was announced",
              file=sys.stderr)
        if not early:
            failures.append(f"connection {round_ + 1}: no scan came before the announcement, "
                            "so the first moments were not tried")
        printed += [s for s in host.scans() if s.startswith(f"OPEN{round_}")]
        falls += round_falls
        time.sleep(3)
    flush_by_reconnecting(session)
    expect_once(session, failures, printed, falls)


SERVER_STEPS = {
    "enrolment check": "rest/register/checkIfRegistered",
    "MQTT material": "rest/handShake/getSslCert",
    "settings": "rest/settings/get",
}


def first_full(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    mark = session.log_mark()
    actions, falls = traffic("FIRST", 2.0, 4.0, 0.25, 3, 6000)
    host = session.start_host()
    session.start_case(actions)
    if not wait_for(lambda: host.named("accessoryConnected"), 60):
        failures.append("the case was never announced on the full home")
    wait_for(lambda: len(host.scans()) >= 16, 60)
    time.sleep(2)
    session.make_room()
    # No new connection: the steps that waited for the case's row go on in this one.
    wait_for(lambda: all(session.requests(p, mark) for p in SERVER_STEPS.values()), 90)
    expect_once(session, failures, host.scans(), falls)
    time.sleep(5)  # a second run of the steps would come now
    for name, path in SERVER_STEPS.items():
        count = len(session.requests(path, mark))
        print(f"{name}: {count} requests after room returned", file=sys.stderr)
        if count != 1:
            failures.append(f"the {name} ({path}) reached the server {count} times in the "
                            "session, not once")
    if not host.scans():
        failures.append("no scan was printed")


def token_expiry(session, failures):
    # The case stays connected from its enrolment on, so that its row is current when the home
    # fills; its scans start once the home is full: thirty seconds of them, with the server's
    # access tokens expiring every four seconds.
    actions, falls = traffic("EXPIRY", 25.0, 30.0, 0.25, 0, 7000)
    host = session.start_host()
    session.start_case(actions)
    if not wait_for(host.registered, 20):
        failures.append("the case was not enrolled before its scans began")
        return
    session.fill()
    if any(s.startswith("EXPIRY") for s in host.scans()):
        failures.append("the scans began before the home was full")
        return
    mark = session.log_mark()
    wait_for(lambda: any(s.startswith("EXPIRY") for s in host.scans()), 60)
    expiries = 0
    deadline = time.monotonic() + 28
    while time.monotonic() < deadline:
        time.sleep(4)
        session.org.send_signal(signal.SIGUSR2)
        expiries += 1
    wait_for(lambda: len([s for s in host.scans() if s.startswith("EXPIRY")]) >= 119, 60)
    printed = [s for s in host.scans() if s.startswith("EXPIRY")]
    # The server is reachable: every scan reaches it from memory while the home stays full.
    wait_for(lambda: all(s in session.scans_taken() for s in printed), 30)
    taken = session.scans_taken()
    waiting = [s for s in printed if s not in taken]
    grants = len(session.requests("oauth/token", mark, grant="refresh_token"))
    refused = len([e for e in session.requests("", mark) if e.get("status") == 401])
    print(f"full home: {len(printed) - len(waiting)} of {len(printed)} scans reached the server, "
          f"{grants} refresh grants for {expiries} expiries, {refused} requests refused with 401",
          file=sys.stderr)
    if waiting:
        failures.append(f"{len(waiting)} of {len(printed)} scans waited for room although the "
                        "server was reachable")
    if grants > expiries:
        failures.append(f"{grants} refresh grants for {expiries} token expiries")
    if grants == 0:
        failures.append("no token was renewed while the home was full")
    session.make_room()
    time.sleep(5)
    flush_by_reconnecting(session)
    expect_once(session, failures, printed, falls)


def clean_stop(session, failures):
    host = enrol(session, failures)
    if not host:
        return
    # A launch of its own, whose log the stop's lines are read from.
    host.stop()
    session.stop_case()
    log = ChildOutput(os.path.join(session.outside, "clean-stop.log"))
    mark = session.log_mark()
    host = session.start_host(log)
    # Six seconds of shock events (uploaded as they come) while every answer of the server
    # takes 1.5 s; the host is stopped cleanly just after the last, with uploads unanswered.
    session.relay.delay = 1.5
    actions, falls = traffic("STOP", 1.0, 6.0, 1.0, 12, 8000)
    session.start_case(actions)
    # Each of them, not as many: a copy of one sent twice must not stand in for another.
    wait_for(lambda: set(falls) <= set(session.shocks_taken()), 60)
    # Then, once the server's settings (which let scans go as they come) have arrived, a burst
    # of scans: more uploads than the client sends at once.
    wait_for(lambda: session.requests("rest/settings/get", mark), 60)
    time.sleep(2)
    burst, _ = traffic("BURST", 1.0, 0.4, 0.01, 0, 0)
    session.start_case(burst)
    wait_for(lambda: len([s for s in host.scans() if s.startswith("BURST")]) >= 40, 30)
    time.sleep(0.3)
    host.stop()
    waiting = host.log.wait_for_line(lambda line: "Stopping: waiting up to" in line, 5)
    print(f"the stop logged: {waiting}", file=sys.stderr)
    split = re.search(r"for (\d+) uploads under way: (\d+) sent, (\d+) still queued", waiting or "")
    if not split:
        failures.append(f"the stop did not say how many uploads were sent and how many queued: "
                        f"{waiting}")
    else:
        under_way, sent, queued = (int(n) for n in split.groups())
        # More uploads than the client sends at once: some still wait their turn. Those called
        # sent went out to the server, which has them (its answers come late, not its requests).
        def burst_at_server():
            return len([r for r in session.requests(SCAN_PATH, mark)
                        if any(str(o.get("barcodeString", "")).startswith("BURST")
                               for o in (r.get("body") or []) if isinstance(o, dict))])
        wait_for(lambda: burst_at_server() >= sent, 10)
        burst_requests = burst_at_server()
        if sent + queued != under_way or queued == 0 or sent > burst_requests:
            failures.append(f"the stop's split of the uploads under way does not hold: {waiting}"
                            f" ({burst_requests} of the burst's requests at the server)")
    session.relay.delay = 0.0
    session.stop_case()
    host_scans = host.scans()
    taken_before = len([f for f in session.shocks_taken() if f in falls])
    # The next session flushes what the last one left unsynced.
    host = session.start_host()
    session.start_case()
    wait_for(lambda: host.named("accessoryConnected"), 60)
    time.sleep(8)
    shocks = session.shocks_taken()
    again = [f for f in falls if shocks.count(f) > 1]
    print(f"{len(falls)} shock events; {taken_before} taken before the stop; sent again by the "
          f"next session: {len(again)}", file=sys.stderr)
    expect_once(session, failures, [], falls)
    # The burst's uploads left unanswered at the stop go again next session: each scan arrives,
    # at least once (the server cannot tell a repeat).
    missing = [s for s in host_scans if s.startswith("BURST") and s not in session.scans_taken()]
    if missing:
        failures.append(f"{len(missing)} scans of the burst never reached the server: {missing}")
    log.close()


def early_stop(session, failures):
    if not enrol_and_stop(session, failures):
        return
    printed, falls = [], []
    # Each launch is stopped cleanly within the first second of its connection; the case scans
    # every 0.05 s and sends three shock events in its first 0.2 s, before it is announced.
    for round_, delay in enumerate((0.2, 0.5, 0.8)):
        tag = f"EARLY{round_}"
        actions, _ = traffic(tag, 0.0, 3.0, 0.05, 0, 0)
        shocks, round_falls = first_moment_shocks(9000 + 100 * round_)
        actions += shocks
        log = ChildOutput(os.path.join(session.outside, f"early-stop-{round_}.log"))
        host = session.start_host(log)
        session.start_case(actions)
        if not wait_for(lambda: host.named("accessoryConnected"), 60):
            failures.append(f"connection {round_ + 1} was never announced")
            log.close()
            continue
        time.sleep(delay)
        host.stop()
        if host.process.returncode != 0:
            # How the process ended is not what this counts; its log says why, for the reader.
            print(f"launch {round_ + 1} exited {host.process.returncode}:\n{log.tail()}",
                  file=sys.stderr)
        log.close()
        session.stop_case()
        with host.lock:
            events = list(host.events)
        announced = next(i for i, e in enumerate(events) if e.get("event") == "accessoryConnected")
        early = [e for e in events[:announced] if e.get("event") == "scan"]
        scans = [s for s in host.scans() if s.startswith(tag)]
        print(f"launch {round_ + 1}: stopped {delay} s after the announcement; {len(scans)} scans "
              f"printed, {len(early)} of them before the announcement", file=sys.stderr)
        if not early:
            failures.append(f"launch {round_ + 1}: no scan came before the announcement, so the "
                            "first moments were not tried")
        printed += scans
        falls += round_falls
    # What the stopped launches stored goes with the next one's flush.
    next_launch_delivers(session, failures, printed, falls)


def stays_full(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    actions, falls = traffic("FULL", 3.0, 4.0, 0.5, 2, 9500)
    log = ChildOutput(os.path.join(session.outside, "stays-full.log"))
    printed = []
    try:
        host = session.start_host(log)
        session.start_case(actions)
        if not wait_for(lambda: host.named("accessoryConnected"), 60):
            failures.append("the case was never announced on the full home")
        wait_for(lambda: len(host.scans()) >= 8, 60)
        printed = host.scans()
        # The home stays full: the server steps run and the scans reach the server from memory.
        wait_for(lambda: all(s in session.scans_taken() for s in printed), 30)
        taken = [s for s in printed if s in session.scans_taken()]
        print(f"home full for the whole launch: {len(taken)} of {len(printed)} scans reached the "
              "server", file=sys.stderr)
        if len(taken) != len(printed) or not printed:
            failures.append(f"{len(taken)} of {len(printed)} scans reached the server in a "
                            "launch on a home that stays full")
        # Stopped while still full: what the store cannot take is counted in the log.
        host.stop()
        lost = log.wait_for_line(lambda line: "since launch are not stored" in line, 1)
        print(f"the stop logged: {lost}", file=sys.stderr)
        if lost is None:
            failures.append("the stop on the full home did not log the rows it could not store:\n" +
                            log.tail())
    finally:
        log.close()
    session.stop_case()
    session.make_room()
    next_launch_delivers(session, failures, printed, falls)


def backlog(session, failures):
    host = enrol(session, failures)
    if not host:
        return
    session.stop_case()
    wait_for(lambda: host.named("accessoryDisconnected"), 60)
    # Twelve seconds with the server down: 240 scans and 130 shock events, stored unsynced.
    session.relay.down()
    actions, falls = traffic("BACKLOG", 1.0, 12.0, 0.05, 130, 20000)
    session.start_case(actions)
    wait_for(lambda: len([s for s in host.scans() if s.startswith("BACKLOG")]) >= 240, 90)
    time.sleep(2)
    printed = [s for s in host.scans() if s.startswith("BACKLOG")]
    disconnected = len(host.named("accessoryDisconnected"))
    session.stop_case()
    wait_for(lambda: len(host.named("accessoryDisconnected")) > disconnected, 60)
    session.relay.up()
    # One connection with the server back drains the whole backlog, at the pace the retry
    # policy lets what waited go after an outage (about what the case made it at).
    mark = session.log_mark()
    flush_by_reconnecting(session)
    expect_once(session, failures, printed, falls, seconds=120)
    print(f"the next connection sent {len(session.requests(SCAN_PATH, mark))} scans and "
          f"{len(session.requests(SHOCK_PATH, mark))} shock events", file=sys.stderr)


def scanning_before_its_serial(session, prefix, first_shock, log=None):
    """Starts the host and a case that answers its serial number 1.5 s late (within the
    request's 2 s, so its row is not stored before then), scans as `prefix` every 0.05 s and
    sends three shock events from the connection's first moment; returns once the host has
    printed 8 scans and the 3 shock events, with the host and the shock events' falls."""
    late_serial = [{"opCode": "0x000A", "fault": "delay", "seconds": 1.5, "times": 1}]
    actions, _ = traffic(prefix, 0.0, 3.0, 0.05, 0, 0)
    shocks, falls = first_moment_shocks(first_shock)
    actions += shocks
    host = session.start_host(log) if log else session.start_host()
    session.start_case(actions, late_serial)
    wait_for(lambda: len(host.shock_events()) >= 3 and len(host.scans()) >= 8, 30)
    return host, falls


def killed_early(session, failures, end="kill"):
    """`end`: "kill" (SIGKILL), "stop" (SIGINT) or "unplug-stop" (the case unplugged, then
    SIGINT)."""
    if not enrol_and_stop(session, failures):
        return
    log = ChildOutput(os.path.join(session.outside, "killed-early.log"))
    host, falls = scanning_before_its_serial(session, "KILLED", 9700, log)
    if end == "unplug-stop":
        session.stop_case()
        # The host has met the unplug once the requests to the case end with it.
        if not log.wait_for_line(lambda line: "The case connection of the request has ended" in
                                 line, 30):
            failures.append("the host did not meet the unplug:\n" + log.tail())
    said = None
    if end == "kill":
        host.kill()
    else:
        host.stop()  # takes in every line the host printed
        log.read()
        # Every row stored with no case is counted by the stop: in its line, or, stored after it
        # (the case scans on while the host ends), in a line of its own; all of them wait for
        # this case's accessory, those read before the unplug and handled after it among them.
        lines = [line for line in log.lines if "Stopping: " in line and "without" in line]
        print("the stop logged:\n  " + "\n  ".join(lines), file=sys.stderr)
        handed_so_far = len([s for s in host.scans() if s.startswith("KILLED")]) + \
            len(host.shock_events())
        said = 0
        for line in lines:
            text = line.split("Stopping: ")[-1]
            count = re.match(r"(\d+) scans and shock events|(1) more scan", text)
            if not count or "the case of accessory VX25CASE when it connects" not in text:
                failures.append(f"a stop line names another case: {line}")
                continue
            said += int(count.group(1) or count.group(2))
        if said < handed_so_far:
            failures.append(f"the stop said {said} rows wait for the case of accessory VX25CASE; "
                            f"the host was handed {handed_so_far}:\n{log.tail()}")
    log.close()
    session.stop_case()
    printed = [s for s in host.scans() if s.startswith("KILLED")]
    handed = host.shock_events()
    print(f"{'killed' if end == 'kill' else 'stopped'} after {len(printed)} scans and "
          f"{len(handed)} shock events were printed", file=sys.stderr)
    if host.named("accessoryConnected"):
        failures.append("the case was announced before the kill: the moments before its row "
                        "was stored were not tried")
    if len(printed) < 8 or sorted(handed) != falls:
        failures.append(f"the host was handed {len(printed)} scans and shock events {handed} "
                        f"before the kill; wanted 8 or more and {falls}")
    # The next launch stores and sends what the killed one was handed.
    next_launch_delivers(session, failures, printed, handed)
    if said is not None:
        taken = len({s for s in session.scans_taken() if s.startswith("KILLED")}) + \
            len([f for f in set(session.shocks_taken()) if f in falls])
        print(f"the stop said {said} rows wait; the next launch delivered {taken}",
              file=sys.stderr)
        if taken != said:
            failures.append(f"the stop said {said} rows wait for their case; the next launch "
                            f"delivered {taken}")


def unplugged_early(session, failures):
    if not enrol_and_stop(session, failures):
        return
    # The case answers its serial number 1.5 s late and scans every 0.05 s from the first
    # moment; it is unplugged after the host printed some scans and before the answer, so its
    # row was never stored in that connection. Plugged in again, its scans all reach the server.
    host, falls = scanning_before_its_serial(session, "UNPLUGGED", 9600)
    session.stop_case()
    printed = [s for s in host.scans() if s.startswith("UNPLUGGED")]
    handed = host.shock_events()
    print(f"unplugged after {len(printed)} scans and {len(handed)} shock events were printed",
          file=sys.stderr)
    if host.named("accessoryConnected") or len(printed) < 8 or sorted(handed) != falls:
        failures.append(f"the unplug did not come before the case's row: announced "
                        f"{bool(host.named('accessoryConnected'))}, {len(printed)} scans, "
                        f"shock events {handed}")
        return
    flush_by_reconnecting(session)
    expect_once(session, failures, printed, handed)


def reopened(session, failures):
    # One launch: the case is enrolled, then its link drops every 4 s while it stays listed.
    # Each reopen goes on with what the server gave the case: at most two requests, and never
    # a key exchange, enrolment check, token grant, MQTT identity or settings fetch.
    host = session.start_host()
    drops = 10
    session.start_case([{"at": 15 + 4 * n, "do": "disconnect"} for n in range(drops)])
    if not wait_for(host.registered, 120):
        failures.append("the case was never enrolled")
        return
    wait_for(lambda: len(host.named("accessoryConnected")) >= 1, 30)
    # Before the first drop, which comes 15 s after the first connection.
    time.sleep(max(0.0, 14 - (time.time() - host.started)))
    mark = session.log_mark()
    wait_for(lambda: len(host.named("accessoryDisconnected")) >= drops, 90)
    time.sleep(4)  # the last reopen's steps
    asked = {}
    for entry in session.requests("", since=mark):
        path = entry.get("path", "")
        if not path.startswith("sim/"):  # the simulator's own push channel, not the server's API
            asked[path] = asked.get(path, 0) + 1
    total = sum(asked.values())
    print(f"{drops} drops: {len(host.named('accessoryDisconnected'))} told; the server was asked "
          f"{asked}", file=sys.stderr)
    if total > 2 * drops:
        failures.append(f"{total} requests for {drops} drops: {asked}")
    for path in ("oauth/token", "rest/handShake/init", "rest/register/checkIfRegistered",
                 "rest/handShake/getSslCert", "rest/settings/get"):
        if asked.get(path):
            failures.append(f"{path} asked {asked[path]} times over {drops} drops")


def drops_counted(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.relay.down()
    session.fill()
    # 2,600 scans with nowhere to go, over two connections (a script holds 1,300 at most):
    # 600 past the 2000 kept in memory.
    log = ChildOutput(os.path.join(session.outside, "drops-counted.log"))
    try:
        host = session.start_host(log)
        for connection in range(2):
            actions, _ = traffic(f"D{connection}", 1.0, 13.0, 0.01, 0, 0)
            session.start_case(actions)
            wait_for(lambda: len(host.scans()) >= 1300 * (connection + 1), 120)
        printed = len(host.scans())
        over = printed - 2000
        wait_for(lambda: sum(e.get("count", 0) for e in host.named("rowsDropped")) >= over, 10)
        told = sum(e.get("count", 0) for e in host.named("rowsDropped"))
        host.stop()
        line = log.wait_for_line(lambda text: "since launch are not stored" in text, 1)
        print(f"{printed} scans printed; the host was told of {told} dropped; the stop logged: "
              f"{line}", file=sys.stderr)
        if printed <= 2000:
            failures.append(f"only {printed} scans were printed: the bound was never passed")
        if told != over:
            failures.append(f"the host was told of {told} dropped rows; {over} were dropped")
        counted = stop_count(line)
        if not counted:
            failures.append("the stop did not count the rows lost since launch:\n" + log.tail())
        elif counted != StopCount(printed, 2000, over, 0, 0, "", 0, printed, 0):
            failures.append(f"the stop counted {counted} for {printed} scans of which "
                            f"{over} were dropped and none reached the server")
    finally:
        log.close()
        session.stop_case()


STOP_COUNT = re.compile(
    r"Stopping: (\d+) scans and shock events since launch are not stored \((\d+) held that the "
    r"store could not take, (\d+) dropped earlier\): (\d+) reached the server; (\d+) refused by "
    r"it(?: \(([^)]*)\))?; (\d+) sent, not confirmed; (\d+) never sent: lost"
    r"(?:; (\d+) went only in requests it refused for other rows)?")

StopCount = collections.namedtuple(
    "StopCount", "total held dropped reached refused statuses unconfirmed lost with_others")


def stop_count(line):
    """The stop's count line read (`statuses` names those of the refused rows, "" for none);
    None when `line` is not one."""
    found = STOP_COUNT.search(line or "")
    if not found:
        return None
    groups = found.groups()
    return StopCount(*(int(n) for n in groups[:5]), groups[5] or "",
                     *(int(n or 0) for n in groups[6:]))


def killed_other_case(session, failures):
    if not enrol_and_stop(session, failures):
        return
    # As killed-early: the case answers its serial number late, and the host is killed with
    # scans and shock events stored before the case's row.
    host, falls = scanning_before_its_serial(session, "KILLED", 9800)
    host.kill()
    session.stop_case()
    printed = [s for s in host.scans() if s.startswith("KILLED")]
    handed = host.shock_events()
    if host.named("accessoryConnected") or len(printed) < 8 or sorted(handed) != falls:
        failures.append(f"the kill did not come with rows before the case's row: announced "
                        f"{bool(host.named('accessoryConnected'))}, {len(printed)} scans, "
                        f"shock events {handed}")
        return
    # The next launch meets another case, enrolled in this launch, which scans too: its own
    # scans reach the server, the killed launch's rows do not go as its rows.
    log = ChildOutput(os.path.join(session.outside, "killed-other-case.log"))
    try:
        host = session.start_host(log)
        others, _ = traffic("OTHER", 1.0, 2.0, 0.5, 0, 0)
        session.start_case(others, serial="VX25OTHR")
        if not wait_for(host.registered, 120):
            failures.append("the other case was never enrolled")
        other_scans = lambda: [s for s in host.scans() if s.startswith("OTHER")]
        wait_for(lambda: len(other_scans()) >= 4, 60)
        # Its flush, after its enrolment, sends what its store holds for it.
        if not wait_for(lambda: all(s in session.scans_taken() for s in other_scans()), 60):
            failures.append("the other case's own scans never reached the server, so what it "
                            "would send as its rows was not seen")
        time.sleep(5)
        taken = session.scans_taken()
        wrong = [s for s in printed if s in taken]
        wrong_shocks = [f for f in handed if f in session.shocks_taken()]
        print(f"with the other case: {len(wrong)} of {len(printed)} killed launch's scans and "
              f"{len(wrong_shocks)} of {len(handed)} shock events reached the server as its rows",
              file=sys.stderr)
        if wrong or wrong_shocks:
            failures.append(f"{len(wrong)} scans and {len(wrong_shocks)} shock events of case "
                            "VX25CASE reached the server as the rows of case VX25OTHR")
        if not log.wait_for_line(lambda line: "wait for the case of accessory VX25CASE" in line,
                                 5):
            failures.append("no line said that rows wait for their case:\n" + log.tail())
        host.stop()
    finally:
        log.close()
    session.stop_case()
    # Their own case comes back: they are its rows, sent once.
    next_launch_delivers(session, failures, printed, handed)


def scanning_on_full_home(session, tag, scans, start, log):
    """A launch with the case scanning `scans` times, every 0.1 s from `start` s into the
    connection: the host, and what answers the scans it has printed so far."""
    host = session.start_host(log)
    actions, _ = traffic(tag, start, scans * 0.1, 0.1, 0, 0)
    session.start_case(actions)
    return host, lambda: [s for s in host.scans() if s.startswith(tag)]


def stop_once(host, log, signal_number):
    """Stops the host with one signal; answers the stop's count line."""
    host.stop(signal_number)
    return log.wait_for_line(lambda text: "since launch are not stored" in text, 1)


def stop_on_full_home(session, tag, scans, start, log, signal_number, once_settled=None):
    """A launch on the full home with the case scanning every 0.1 s from `start` s into the
    connection; stopped with `signal_number` once the last scan is printed. `once_settled` is
    called once the server's settings (which let scans go as they come) have been asked for.
    Answers the scans printed and the stop's count line."""
    mark = session.log_mark()
    host, printed = scanning_on_full_home(session, tag, scans, start, log)
    if once_settled:
        wait_for(lambda: session.requests("rest/settings/get", mark), 60)
        time.sleep(0.5)
        once_settled()
    wait_for(lambda: len(printed()) >= scans, 90)
    line = stop_once(host, log, signal_number)
    return printed(), line


SCAN_FIELDS = {"time", "barcodeString", "scanModeId", "barcodeTypeId"}


def stop_sends(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    log = ChildOutput(os.path.join(session.outside, "stop-sends.log"))
    try:
        mark = session.log_mark()
        printed, line = stop_on_full_home(session, "SENDS", 30, 3.0, log, signal.SIGTERM)
        counted = stop_count(line)
        wait_for(lambda: all(s in session.scans_taken() for s in printed), 10)
        taken = [s for s in printed if s in session.scans_taken()]
        print(f"stopped on the full home with the server up: {len(taken)} of {len(printed)} "
              f"scans reached the server; the stop logged: {line}", file=sys.stderr)
        if len(taken) != len(printed) or len(printed) < 30:
            missing = [s for s in printed if s not in taken]
            failures.append(f"{len(missing)} of {len(printed)} scans printed before the stop "
                            f"never reached the server: {missing}\n{log.tail()}")
        if not counted or counted.lost != 0:
            failures.append(f"the stop did not count 0 lost: {line}")
        # None of these rows could be stored: each went from memory, several to a request,
        # each object with a stored scan's fields.
        carrying = []
        for request in session.requests(SCAN_PATH, mark):
            body = request.get("body")
            rows = [o for o in body if str(o.get("barcodeString", "")).startswith("SENDS")] \
                if isinstance(body, list) else []
            if rows:
                carrying.append(len(rows))
            for row in rows:
                if set(row) != SCAN_FIELDS:
                    failures.append(f"a scan went with the fields {sorted(row)}")
        print(f"the rows held in memory went in {len(carrying)} requests: {carrying}",
              file=sys.stderr)
        if len(carrying) * 3 > len(printed):
            failures.append(f"{len(printed)} scans held in memory went in {len(carrying)} "
                            f"requests ({carrying}): not several to a request")
    finally:
        log.close()
    session.stop_case()


UNDER_WAY = re.compile(r"for (\d+) uploads under way: (\d+) sent, (\d+) still queued")


def down_stop(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    log = ChildOutput(os.path.join(session.outside, "down-stop.log"))
    try:
        mark = session.log_mark()
        # The server goes out of reach once the connection's server steps are over; the scans
        # come after that.
        printed, line = stop_on_full_home(session, "DOWN", 30, 10.0, log, signal.SIGTERM,
                                          session.relay.down)
        waiting = next((l for l in log.lines if "Stopping: waiting up to" in l), None)
        taken = [s for s in printed if s in session.scans_taken()]
        print(f"{len(printed)} scans printed with the server out of reach, {len(taken)} at the "
              f"server; the stop logged: {waiting} / {line}", file=sys.stderr)
        counted = stop_count(line)
        if not counted:
            failures.append(f"the stop did not count the rows it could not store: {line}\n" +
                            log.tail())
            return
        total, reached, unconfirmed, lost = (counted.total, counted.reached, counted.unconfirmed,
                                             counted.lost)
        if taken or session.requests(SCAN_PATH, mark):
            failures.append(f"the server out of reach got scans: {taken}")
        if total != len(printed) or reached != 0 or unconfirmed != 0 or lost != total:
            failures.append(f"the server got none of {len(printed)} scans; the stop said: {line}")
        split = UNDER_WAY.search(waiting or "")
        # What the first line calls sent went out to the server: the count can only say it
        # reached the server or was sent unconfirmed, never that it never left.
        if split and int(split.group(2)) > reached + unconfirmed:
            failures.append(f"the stop's lines disagree: {waiting} / {line}")
    finally:
        log.close()
    session.relay.up()
    session.stop_case()


def second_stop(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    log = ChildOutput(os.path.join(session.outside, "second-stop.log"))
    try:
        mark = session.log_mark()
        host, printed = scanning_on_full_home(session, "TWICE", 20, 10.0, log)
        wait_for(lambda: session.requests("rest/settings/get", mark), 60)
        time.sleep(0.5)
        # The server's answers are held far past the stop's bound.
        session.relay.delay = 120.0
        wait_for(lambda: len(printed()) >= 20, 90)
        host.process.send_signal(signal.SIGTERM)
        waiting = log.wait_for_line(lambda text: "Stopping: waiting up to" in text, 30,
                                    host.process)
        if not waiting:
            failures.append("the stop had no uploads under way to wait for:\n" + log.tail())
            return
        host.process.send_signal(signal.SIGTERM)
        try:
            host.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("the host did not end after the second stop")
        host.reader.join(timeout=30)
        log.read()
        # Either line would mean the wait ran on to its end: answers held for minutes cannot
        # end the uploads, so only the bound could.
        ended = [l for l in log.lines if "uploads under way have ended" in l or
                 ("uploads unanswered" in l and "a second stop ended the wait" not in l)]
        unanswered = next((l for l in log.lines if "uploads unanswered" in l), None)
        line = next((l for l in log.lines if "since launch are not stored" in l), None)
        print(f"the first stop logged: {waiting}; after the second: {unanswered} / {line}",
              file=sys.stderr)
        if ended:
            failures.append(f"the second stop did not end the wait: {ended}")
        if not unanswered:
            failures.append("the second stop did not say which uploads it leaves unanswered:\n" +
                            log.tail())
        # What it leaves is counted as a first stop counts it.
        counted = stop_count(line)
        if not counted or counted.total != len(printed()) or counted.reached + counted.refused + \
                counted.unconfirmed + counted.lost + counted.with_others != counted.total:
            failures.append(f"the second stop did not count the {len(printed())} rows it leaves: "
                            f"{line}\n{log.tail()}")
        if not host.named("stopped"):
            failures.append("the host did not finish its stop after the second signal")
    finally:
        log.close()
        session.relay.delay = 0.0
    session.stop_case()


def slow_stop(session, failures):
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    # Once the connection's server steps are over, every answer of the server comes 2 s late;
    # the requests reach it at once. The scans come after that.
    log = ChildOutput(os.path.join(session.outside, "slow-stop.log"))
    try:
        printed, line = stop_on_full_home(session, "SLOW", 45, 10.0, log, signal.SIGINT,
                                          lambda: setattr(session.relay, "delay", 2.0))
        unanswered = next((l for l in log.lines if "uploads unanswered" in l), None)
        # What was sent has reached the server by now.
        time.sleep(3)
        taken = [s for s in printed if s in session.scans_taken()]
        print(f"{len(printed)} scans printed, {len(taken)} at the server; the stop logged: "
              f"{line} / {unanswered}", file=sys.stderr)
        counted = stop_count(line)
        if not counted:
            failures.append(f"the stop did not count the rows it could not store: {line}\n" +
                            log.tail())
            return
        total, reached, unconfirmed, lost = (counted.total, counted.reached, counted.unconfirmed,
                                             counted.lost)
        if total != len(printed) or (reached + counted.refused + unconfirmed + lost +
                                     counted.with_others) != total:
            failures.append(f"the stop's count does not add up for {len(printed)} scans: {line}")
        # What never left is not at the server; what was taken is; what was sent may be.
        if not (reached <= len(taken) <= reached + unconfirmed):
            failures.append(f"the server took {len(taken)} scans; the stop said {reached} reached "
                            f"it and {unconfirmed} were sent, not confirmed: {line}")
        if lost > len(printed) - len(taken):
            failures.append(f"the stop called {lost} lost; {len(printed) - len(taken)} of the "
                            f"{len(printed)} scans are not at the server: {line}")
        # None of these rows is stored: none of them goes again next session.
        if unanswered and "go again next session" in unanswered:
            failures.append(f"the stop said rows that were never stored go again: {unanswered}")
    finally:
        log.close()
        session.relay.delay = 0.0
    session.stop_case()


REFUSED_SCAN = "REFUSED-07"


def refused_row(session, failures):
    """The server refuses every request that carries REFUSED_SCAN (tessaryn-org-sim
    --refuse-row 422:REFUSED-07)."""
    if not enrol_and_stop(session, failures):
        return
    session.fill()
    log = ChildOutput(os.path.join(session.outside, "refused-row.log"))
    try:
        mark = session.log_mark()
        host, printed = scanning_on_full_home(session, "REFUSED", 30, 3.0, log)

        def alone():
            """The requests that carried the refused scan alone."""
            return [r for r in session.requests(SCAN_PATH, mark)
                    if [o.get("barcodeString") for o in r.get("body") or []] == [REFUSED_SCAN]]

        # Its request refused, its batch is split until it stands alone; it goes again alone
        # after the back-off, not before.
        if not wait_for(lambda: alone(), 60):
            failures.append("the refused scan never went alone:\n" + log.tail())
            return
        first = time.monotonic()
        if not wait_for(lambda: len(alone()) >= 2, 40):
            failures.append("the refused scan was never sent again:\n" + log.tail())
            return
        gap = time.monotonic() - first
        wait_for(lambda: len(printed()) >= 30, 30)
        line = stop_once(host, log, signal.SIGTERM)
        named = [l for l in log.lines if f'The server refused the scan "{REFUSED_SCAN}"' in l]
        taken = session.scans_taken()
        print(f"{len(printed())} scans printed; the refused one went alone again after {gap:.1f} s; "
              f"{len([s for s in printed() if s in taken])} at the server; the log named it: "
              f"{named}; the stop logged: {line}", file=sys.stderr)
        if gap < 9:
            failures.append(f"the refused scan went again {gap:.1f} s after its refusal, before "
                            "the back-off's 10 s")
        others = [s for s in printed() if s != REFUSED_SCAN]
        if len(others) < 29 or any(taken.count(s) != 1 for s in others):
            failures.append("the other scans did not reach the server once each: " +
                            str({s: taken.count(s) for s in others if taken.count(s) != 1}))
        if REFUSED_SCAN in taken:
            failures.append("the server took the scan it refuses")
        if len(named) != 1 or "status 422" not in named[0]:
            failures.append(f"the log did not name the refused scan once, with the status: {named}")
        if stop_count(line) != StopCount(30, 30, 0, 29, 1, "status 422", 0, 0, 0):
            failures.append(f"the stop did not count 29 scans at the server and 1 refused: {line}")
    finally:
        log.close()
    session.stop_case()


def two_core_apps(session, failures):
    # Both under the same bundle identifier, as two copies of one program are.
    first = enrol(session, failures)
    if not first:
        return
    log = ChildOutput(os.path.join(session.outside, "second-core-app.log"))
    try:
        second = Host(session.host_binary, session.env, session.server, session.ca_file, log)
        session.processes.append(second.process)
        told = log.wait_for_line(lambda line: "Another core app of app group" in line, 30,
                                 second.process)
        if not told:
            failures.append("the second core app did not say that another one holds the "
                            "session:\n" + log.tail())
        actions, _ = traffic("BOTH", 1.0, 3.0, 0.25, 0, 0)
        session.start_case(actions)
        both = lambda: [s for s in first.scans() if s.startswith("BOTH")]
        wait_for(lambda: len(both()) >= 12, 60)
        wait_for(lambda: all(s in session.scans_taken() for s in both()), 30)
        time.sleep(2)  # what the second would print or send comes by now
        taken = session.scans_taken()
        print(f"while both ran: the first printed {len(both())} scans, the second "
              f"{len(second.scans())}; the server took {[taken.count(s) for s in both()]}",
              file=sys.stderr)
        if second.scans() or second.named("accessoryConnected"):
            failures.append(f"the second core app connected the case ({len(second.scans())} "
                            "scans) while the first held it")
        if len(both()) < 12 or any(taken.count(s) != 1 for s in both()):
            failures.append(f"the scans did not reach the server once each: "
                            f"{[taken.count(s) for s in both()]}")
        # The first ends: the second takes the case.
        first.stop()
        later, _ = traffic("AFTER", 1.0, 2.0, 0.25, 0, 0)
        session.start_case(later)
        after = lambda: [s for s in second.scans() if s.startswith("AFTER")]
        wait_for(lambda: len(after()) >= 8, 60)
        wait_for(lambda: all(s in session.scans_taken() for s in after()), 30)
        taken = session.scans_taken()
        print(f"after the first stopped: the second printed {len(after())} scans; the server "
              f"took {[taken.count(s) for s in after()]}", file=sys.stderr)
        if len(after()) < 8 or any(taken.count(s) != 1 for s in after()):
            failures.append(f"once the first had stopped, the second core app's scans did not "
                            f"reach the server once each: {len(after())} printed\n{log.tail()}")
        second.stop()
    finally:
        log.close()
    session.stop_case()


def fresh_full(session, failures):
    """A new user's first launch, whose home fills once the case's row is stored and before
    anything of the enrolment is: the server is out of reach until then. Nothing of the
    keychain's can be written, the credential sealing key among it."""
    log = ChildOutput(os.path.join(session.outside, "fresh-full.log"))
    try:
        session.relay.down()
        host = session.start_host(log)
        actions, _ = traffic("FRESH", 8.0, 40.0, 0.25, 0, 0)
        session.start_case(actions)
        if not wait_for(lambda: session.has_case_row(), 60):
            failures.append("the case's row was never stored:\n" + log.tail())
            return
        session.fill()
        session.relay.up()
        if not wait_for(host.registered, 90):
            failures.append("the case was not enrolled on the full home:\n" + log.tail())
            return
        wait_for(lambda: len([s for s in host.scans() if s.startswith("FRESH")]) >= 32, 60)
        printed = [s for s in host.scans() if s.startswith("FRESH")]
        wait_for(lambda: all(s in session.scans_taken() for s in printed), 60)
        taken = [s for s in printed if s in session.scans_taken()]
        full = session.is_full()
        print(f"fresh home full before the enrolment: enrolled, {len(taken)} of {len(printed)} "
              f"scans at the server; still full: {full}", file=sys.stderr)
        if not full:
            failures.append("the home took writes again during the launch, so it proves nothing")
        if len(taken) != len(printed) or not printed:
            failures.append(f"{len(taken)} of {len(printed)} scans reached the server while the "
                            "home stayed full")
        # Room again while the case scans: what was kept in memory is stored.
        session.make_room()
        for kept in ("The credential sealing key", "The enrolment state of case"):
            if not log.wait_for_line(
                    lambda line: line.split(": ", 1)[-1].startswith(kept) and
                    line.endswith("kept in memory is stored now"), 30):
                failures.append(f"{kept} was not stored once room returned:\n" + "\n".join(
                    l for l in log.lines if "memory" in l or "sealing" in l or "stored" in l))
        if registered_mark(session) != [True]:
            failures.append(f"the store does not hold the case as enrolled once room returned: "
                            f"{registered_mark(session)}")
    finally:
        log.close()
    session.stop_case()


def registered_mark(session):
    """The case rows' registered marks in the store."""
    return [bool(r[0]) for r in session.store_rows('SELECT "isRegistered" FROM "MOVevezIrod"')]


def enrolled_full(session, failures):
    """The organisation enrols the case (SIGUSR1) only once the home is full; its enrolment
    push brings the steps back (tessaryn-org-sim --auto-enrol 3600)."""
    log = ChildOutput(os.path.join(session.outside, "enrolled-full.log"))
    try:
        host = session.start_host(log)
        session.start_case()
        if not wait_for(lambda: host.named("registrationCode"), 90):
            failures.append("the case was not handed a registration code:\n" + log.tail())
            return
        if registered_mark(session) != [False]:
            failures.append(f"the store does not hold the case as not enrolled: "
                            f"{registered_mark(session)}")
            return
        session.fill()
        session.org.send_signal(signal.SIGUSR1)
        # What the host is told follows the server: enrolled, though the store cannot say so yet.
        if not wait_for(host.registered, 60):
            failures.append("the host was never told the case is enrolled while the home is "
                            "full:\n" + log.tail())
        stored_while_full = registered_mark(session)
        session.make_room()
        stored = wait_for(lambda: registered_mark(session) == [True], 30)
        print(f"enrolled on the full home; stored mark while full {stored_while_full}, "
              f"after room {registered_mark(session)}", file=sys.stderr)
        if stored_while_full != [False]:
            failures.append("the store took the mark while the home was full, so it proves "
                            f"nothing: {stored_while_full}")
        if not stored:
            failures.append("the store did not hold the enrolment once room returned:\n" +
                            log.tail())
        told = [e.get("registered") for e in host.named("registrationChanged")]
        if told != [True]:
            failures.append(f"the host was told {told}, not once that the case is enrolled")
    finally:
        log.close()
    session.stop_case()


UNMARKED_REFUSED = "UNMARKED-05"
UNMARKED_SCANS = 30
STOP_MARKS = re.compile(r"Stopping: (\d+) stored rows? the server took could not be marked synced")
STOP_WAITING = re.compile(r"Stopping: (\d+) stored scans? (?:and shock events|or shock event) "
                          r"waits? to be sent")


def unmarked_stop(session, failures):
    """Stored scans go on a full home and their synced marks are refused; one of them the
    server refuses (tessaryn-org-sim --refuse-row 422:UNMARKED-05), so it still waits."""
    if not enrol_and_stop(session, failures):
        return
    # The scans are stored while the server is out of reach, and wait for the next launch.
    session.relay.down()
    host = session.start_host()
    actions, _ = traffic("UNMARKED", 2.0, UNMARKED_SCANS * 0.1, 0.1, 0, 0)
    session.start_case(actions)
    wait_for(lambda: len(host.scans()) >= UNMARKED_SCANS, 60)
    stored = host.scans()
    host.stop()
    session.stop_case()
    session.relay.up()
    session.fill()
    log = ChildOutput(os.path.join(session.outside, "unmarked-stop.log"))
    try:
        host = session.start_host(log)
        session.start_case()
        expected = [s for s in stored if s != UNMARKED_REFUSED]
        if not wait_for(lambda: all(s in session.scans_taken() for s in expected), 90):
            failures.append("the stored scans did not reach the server:\n" + log.tail())
            return
        # The marks are tried again every few seconds meanwhile.
        time.sleep(10)
        log.read()
        said = [l for l in log.lines if "Synced mark not saved" in l]
        host.stop()
        log.wait_for_line(lambda line: "Stopping:" in line, 5)
        time.sleep(0.5)
        log.read()
        marks = [int(m.group(1)) for m in map(STOP_MARKS.search, log.lines) if m]
        waiting = [int(m.group(1)) for m in map(STOP_WAITING.search, log.lines) if m]
        unsynced = [r[0] for r in session.store_rows(
            'SELECT "barcode" FROM "MOBarcode" WHERE "isSynced" = 0')]
        taken = session.scans_taken()
        at_server = [s for s in unsynced if s in taken]
        print(f"{len(stored)} stored scans; the server has {len(at_server)} of the "
              f"{len(unsynced)} the store holds unsynced; the stop counted {marks} unmarked and "
              f"{waiting} waiting; the unsaved marks were said {len(said)} times", file=sys.stderr)
        if len(stored) != UNMARKED_SCANS or UNMARKED_REFUSED not in stored:
            failures.append(f"{len(stored)} scans were stored, not {UNMARKED_SCANS} with "
                            f"{UNMARKED_REFUSED}")
        if len(at_server) != len(expected):
            failures.append(f"the store holds {len(at_server)} rows the server took unsynced, "
                            f"not the {len(expected)} whose marks were refused")
        if marks != [len(at_server)]:
            failures.append(f"the stop counted {marks} unmarked rows, not {len(at_server)}")
        if waiting != [len(unsynced) - len(at_server)]:
            failures.append(f"the stop counted {waiting} rows waiting, not the "
                            f"{len(unsynced) - len(at_server)} the server does not have")
        if len(said) != 1:
            failures.append(f"the unsaved marks were said {len(said)} times in one spell: "
                            f"{said[:3]}")
    finally:
        log.close()
    session.stop_case()


SCENARIOS = {
    "existing-store": existing_store,
    "reconnect": reconnect,
    "server-down": server_down,
    "session-open": session_open,
    "first-full": first_full,
    "token-expiry": token_expiry,
    "clean-stop": clean_stop,
    "early-stop": early_stop,
    "stays-full": stays_full,
    "backlog": backlog,
    "killed-early": killed_early,
    "drops-counted": drops_counted,
    "stopped-early": lambda session, failures: killed_early(session, failures, "stop"),
    "unplugged-stop": lambda session, failures: killed_early(session, failures, "unplug-stop"),
    "killed-other-case": killed_other_case,
    "unplugged-early": unplugged_early,
    "reopened": reopened,
    "stop-sends": stop_sends,
    "slow-stop": slow_stop,
    "down-stop": down_stop,
    "second-stop": second_stop,
    "refused-row": refused_row,
    "two-core-apps": two_core_apps,
    "fresh-full": fresh_full,
    "enrolled-full": enrolled_full,
    "unmarked-stop": unmarked_stop,
}

# What a scenario asks of the organisation simulator beyond the others.
ORG_OPTIONS = {"refused-row": ["--refuse-row", "422:" + REFUSED_SCAN],
               "enrolled-full": ["--auto-enrol", "3600"],
               "unmarked-stop": ["--refuse-row", "422:" + UNMARKED_REFUSED]}


def run_scenario(session, scenario):
    """Runs `scenario` in `session`, then ends what the session started; answers the
    scenario's failures."""
    failures = []
    try:
        scenario(session, failures)
    except Exception as error:  # a scenario that broke is a failure, reported as such
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        if session.host:
            session.host.stop()
        session.close()
    return failures


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    host_binary, case_sim, org_sim = sys.argv[1:4]
    names = sys.argv[4:] or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        print(f"unknown scenario {unknown}; one of {list(SCENARIOS)}", file=sys.stderr)
        return 2
    enter_namespace()
    failed = False
    for name in names:
        try:
            session = Session(host_binary, case_sim, org_sim, ORG_OPTIONS.get(name, ()))
        except subprocess.CalledProcessError as error:
            print(f"SKIP: no tmpfs could be mounted for the home: {error}", file=sys.stderr)
            return SKIPPED
        except Exception as error:  # a session that did not start has ended what it started
            print(f"FAIL [{name}]: {type(error).__name__}: {error}", file=sys.stderr)
            failed = True
            continue
        failures = run_scenario(session, SCENARIOS[name])
        for failure in failures:
            print(f"FAIL [{name}]: {failure}", file=sys.stderr)
        if not failures:
            print(f"ok [{name}]", file=sys.stderr)
        failed = failed or bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
