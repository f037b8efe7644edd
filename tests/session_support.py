"""What the session scripts share: waiting on a condition with a deadline, ending the
processes a script started whatever state they are in, and the scripts' verdict."""
import subprocess
import sys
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


def served_url(err_file, seconds=60):
    """The address `tessaryn-org-sim` prints on its standard error (written to `err_file`, opened
    for reading and writing) once it serves; None if it does not within `seconds`."""
    served = []

    def serving():
        err_file.seek(0)
        # Whole lines only: the last one may still be being written.
        for line in err_file.read().split("\n")[:-1]:
            if line.startswith("tessaryn-org-sim: serving "):
                served.append(line.split("serving ", 1)[1].strip())
                return True
        return False

    return served[0] if wait_for(serving, seconds) else None
