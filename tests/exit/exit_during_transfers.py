"""A program that leaves main while HTTPS transfers are in flight ends cleanly: started a few
times against a TLS server that makes every request a new handshake (`openssl s_server -www`
answers once and closes), each run exits with 0 and within seconds."""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from session_support import stop, verdict, wait_for  # noqa: E402

RUNS = 12


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    probe = sys.argv[1]
    failures = []
    processes = []
    with tempfile.TemporaryDirectory() as home:
        key = os.path.join(home, "key.pem")
        cert = os.path.join(home, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept",
                                   f"127.0.0.1:{port}", "-cert", cert, "-key", key],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        processes.append(server)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        try:
            if not wait_for(listening, seconds=20):
                failures.append("the TLS server did not start")
                return verdict(failures)
            for run in range(RUNS):
                started = time.monotonic()
                # Later runs leave sooner, so that exit meets the transfers at different points.
                milliseconds = 400 - run * 25
                program = subprocess.Popen([probe, f"https://127.0.0.1:{port}/", cert,
                                            str(milliseconds)],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           text=True)
                try:
                    _, err = program.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    program.kill()
                    _, err = program.communicate()
                    failures.append(f"run {run}: still running 30 s after it was to exit\n{err[-3000:]}")
                    continue
                if program.returncode != 0:
                    failures.append(f"run {run}: exited with {program.returncode} after "
                                    f"{time.monotonic() - started:.1f} s\n{err[-3000:]}")
        finally:
            stop(processes)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
