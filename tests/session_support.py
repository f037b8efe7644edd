"""What the session scripts share: waiting on a condition with a deadline, reading a child's
output while it runs, reading a host's JSON lines as they come, ending the processes a script
started whatever state they are in, and the scripts' verdict."""
import json
import signal
import subprocess
import sys
import threading
import time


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
