#!/usr/bin/env python3
"""The session scripts' own fixtures, against small stand-in programs:

  race          a child that writes many lines while the fixture polls its output for the
                organisation simulator's "serving" line: every line, before and after that one,
                is read intact and in order, and the file holds them all as written.
  failed-start  the session scripts, given an organisation simulator that never serves (silent,
                or ending at once with an error), each fail with "the organisation simulator did
                not start" and leave none of the processes they started running.

usage: session_support_check.py race|failed-start
"""
import glob
import os
import signal
import subprocess
import sys
import tempfile

from session_support import ChildOutput, served_url, verdict

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77

# Writes LINES numbered lines to its standard error, one write each and a short pause after each,
# for about a second: the fixture polls many times while it writes. The line numbered SERVING is
# the "serving" line.
WRITER = r"""
import os, sys, time
lines, serving = int(sys.argv[1]), int(sys.argv[2])
for i in range(lines):
    if i == serving:
        text = "tessaryn-org-sim: serving https://127.0.0.1:1/race/%d/\n" % i
    else:
        text = "tessaryn-org-sim: line %06d of a child that keeps writing\n" % i
    os.write(2, text.encode())
    time.sleep(0.0001)
"""
LINES = 8000
SERVING = 4000


def expected_line(i):
    if i == SERVING:
        return "tessaryn-org-sim: serving https://127.0.0.1:1/race/%d/" % i
    return "tessaryn-org-sim: line %06d of a child that keeps writing" % i


def first_difference(got, wanted):
    for i, (a, b) in enumerate(zip(got, wanted)):
        if a != b:
            return f"line {i}: {a!r}, written as {b!r}"
    return f"{len(got)} lines, {len(wanted)} written"


def race():
    failures = []
    wanted = [expected_line(i) for i in range(LINES)]
    with tempfile.TemporaryDirectory(prefix="tessaryn-child-output.") as home:
        output = ChildOutput(os.path.join(home, "child.err"))
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(LINES), str(SERVING)],
                                 stderr=output)
        try:
            url = served_url(output, child)
            if url != "https://127.0.0.1:1/race/%d/" % SERVING:
                failures.append(f"the serving line was read as {url!r}")
            # The rest of the lines, read as they come until the child has ended.
            output.wait_for_line(lambda line: line == wanted[-1], 60, child)
        finally:
            child.wait(timeout=60)
            output.close()
        if output.lines != wanted:
            failures.append("the lines read while the child wrote are not those it wrote: " +
                            first_difference(output.lines, wanted))
        with open(os.path.join(home, "child.err")) as written:
            kept = written.read().split("\n")[:-1]
        if kept != wanted:
            failures.append("the child's output file does not hold what it wrote: " +
                            first_difference(kept, wanted))
    if not failures:
        print(f"race: all {LINES} lines read intact", file=sys.stderr)
    return failures


# Stand-ins for the simulators; each leaves its process id in $SESSION_CHECK_PIDS.
CASE_SIM = r"""#!{python}
import os, signal, sys
open(os.path.join(os.environ["SESSION_CHECK_PIDS"], "case-%d" % os.getpid()), "w").close()
folder = os.environ.get("TESSARYN_ACCESSORY_DIR") or os.path.join(os.environ["TESSARYN_HOME"], "Accessories")
if "--accessory-dir" in sys.argv:
    folder = sys.argv[sys.argv.index("--accessory-dir") + 1]
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "stand-in.json"), "w") as out:
    out.write("{{}}")
while True:
    signal.pause()
"""
SILENT_ORG_SIM = r"""#!{python}
import os, signal, sys
open(os.path.join(os.environ["SESSION_CHECK_PIDS"], "org-%d" % os.getpid()), "w").close()
sys.stderr.write("tessaryn-org-sim: a stand-in that never serves\n")
sys.stderr.flush()
while True:
    signal.pause()
"""
FAILING_ORG_SIM = r"""#!{python}
import os, sys
open(os.path.join(os.environ["SESSION_CHECK_PIDS"], "org-%d" % os.getpid()), "w").close()
sys.stderr.write("tessaryn-org-sim: cannot listen on 127.0.0.1:0: a stand-in's failure\n")
sys.exit(1)
"""

SCRIPTS = [
    ["host_app_session.py"],
    ["vendor_identifier_session.py"],
    ["full_disk_session.py", "existing-store"],
]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def failed_start():
    failures = []
    with tempfile.TemporaryDirectory(prefix="tessaryn-failed-start.") as work:
        def program(name, text):
            path = os.path.join(work, name)
            with open(path, "w") as out:
                out.write(text.format(python=sys.executable))
            os.chmod(path, 0o755)
            return path

        case_sim = program("case-sim", CASE_SIM)
        org_sims = {"silent": program("silent-org-sim", SILENT_ORG_SIM),
                    "failing": program("failing-org-sim", FAILING_ORG_SIM)}
        # All at once: a silent simulator keeps each script waiting its full minute.
        runs = []
        for kind, org_sim in org_sims.items():
            for script in SCRIPTS:
                pids = tempfile.mkdtemp(prefix="pids.", dir=work)
                env = dict(os.environ, SESSION_CHECK_PIDS=pids)
                command = [sys.executable, os.path.join(HERE, script[0]), "/bin/false", case_sim,
                           org_sim] + script[1:]
                runs.append((f"{script[0]} with a {kind} simulator", pids,
                             subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.STDOUT, text=True)))
        for name, pids, run in runs:
            said, _ = run.communicate(timeout=240)
            started = [path.rsplit("-", 1) for path in glob.glob(os.path.join(pids, "*"))]
            left = [f"{os.path.basename(kind)} {pid}" for kind, pid in started if alive(int(pid))]
            for _, pid in started:
                if alive(int(pid)):
                    os.kill(int(pid), signal.SIGKILL)
            if run.returncode == SKIPPED:
                print(f"{name}: skipped ({said.strip()})", file=sys.stderr)
                continue
            if run.returncode == 0 or "the organisation simulator did not start" not in said:
                failures.append(f"{name}: exit {run.returncode}, and not the failure wanted:\n"
                                f"{said}")
            elif not started:
                failures.append(f"{name}: no stand-in was started")
            elif left:
                failures.append(f"{name}: left running: {left}")
            else:
                print(f"{name}: failed to start; of its {len(started)} processes none is left",
                      file=sys.stderr)
    return failures


def main():
    parts = {"race": race, "failed-start": failed_start}
    if len(sys.argv) != 2 or sys.argv[1] not in parts:
        print(__doc__, file=sys.stderr)
        return 2
    return verdict(parts[sys.argv[1]]())


if __name__ == "__main__":
    sys.exit(main())
