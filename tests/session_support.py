"""What the session scripts share: a private home, waiting on a condition with a deadline,
reading a child's output while it runs, starting the organisation simulator, reading a host's
JSON lines as they come, ending the processes a script started whatever state they are in, and
the scripts' verdict."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time


def private_home(prefix):
    """A home of the script's own that only this user may open, and the environment naming it:
    without the settings that would lead the children to another home's accessories or server."""
    home = tempfile.mkdtemp(prefix=prefix)
    os.chmod(home, 0o700)
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    env.pop("TESSARYN_SERVER_URL", None)
    return home, env


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return bool(condition())


def stop(processes):
    """Ends the processes, the last started first, so that the host goes before its peers."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def verdict(failures):
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


class ChildOutput:
    """A file a child process writes its output to, read line by line while the child runs.

    Hand it to the child as its standard output or error (`stderr=output`). The child gets a
    descriptor of its own, in append mode, and the test reads through a second, separate open of
    the file. One file opened "w+" for both would share one file offset: each seek the reader
    made would move the child's write position, and the child's next lines would overwrite its
    first ones."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self._partial = b""
        self._child_end = open(path, "ab", buffering=0)
        self._reader = open(path, "rb", buffering=0)

    def fileno(self):
        return self._child_end.fileno()

    def read(self):
        """Takes in what the child wrote since the last call; answers the whole lines among it
        (the last one may still be being written, and waits for its end)."""
        data = self._reader.read() or b""
        whole, newline, self._partial = (self._partial + data).rpartition(b"\n")
        new = whole.decode(errors="replace").split("\n") if newline else []
        self.lines += new
        return new

    def wait_for_line(self, wanted, seconds=60, process=None):
        """The first line, read already or to come, for which `wanted(line)` holds; None if none
        comes within `seconds`, or before `process` (the child) ends."""
        deadline = time.monotonic() + seconds
        checked = 0
        while True:
            # Whatever the child wrote before it ended is in the file once poll() has seen it end.
            ended = process is not None and process.poll() is not None
            self.read()
            for line in self.lines[checked:]:
                if wanted(line):
                    return line
            checked = len(self.lines)
            if ended or time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def tail(self, count=20):
        """The last lines read, for a failure's message."""
        self.read()
        return "\n".join(self.lines[-count:] + ([self._partial.decode(errors="replace")]
                                                  if self._partial else []))

    def close(self):
        self._child_end.close()
        self._reader.close()


SERVING = "tessaryn-org-sim: serving "


def served_url(output, process=None, seconds=60):
    """The address `tessaryn-org-sim` prints on its standard error (a ChildOutput) once it
    serves; None if it does not within `seconds`, or ends first."""
    line = output.wait_for_line(lambda text: text.startswith(SERVING), seconds, process)
    return line[len(SERVING):].strip() if line is not None else None


def start_org_sim(org_sim, home, env, outputs, processes, *flags):
    """`tessaryn-org-sim` enrolling every case at once, its CA in the home, started with the
    given flags and its output and process added to the script's: (the address it serves, the
    CA file), or None once it said why it did not start."""
    err = ChildOutput(os.path.join(home, "org-sim.err"))
    outputs.append(err)
    org = subprocess.Popen([org_sim, "--auto-enrol", "1", *flags, "--ca-dir",
                            os.path.join(home, "org-ca")], env=env, stderr=err)
    processes.append(org)
    server = served_url(err, org)
    if not server:
        print("the organisation simulator did not start:\n" + err.tail(), file=sys.stderr)
        return None
    return server, os.path.join(home, "org-ca", "ca.pem")


class HostEvents:
    """A host app started with `--json`, its JSON lines read as they come into `events`."""

    def __init__(self, command, env, stderr):
        self.events = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=stderr,
                                        text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(event)

    def named(self, name):
        with self.lock:
            return [e for e in self.events if e.get("event") == name]

    def scans(self):
        return [e.get("barcode") for e in self.named("scan")]

    def stop(self, signal_number=signal.SIGINT):
        """Stops the host with one signal (a second one would cut the stop's wait short) and
        takes in every line it printed: the process can have ended while the reader has yet to
        take its last lines from the pipe."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=30)
