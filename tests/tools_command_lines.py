#!/usr/bin/env python3
"""The command lines of the example hosts, the tools and the screen demos: --help and --version answer,
every bad value is refused with exit status 2 and a message naming the program, the flag and
what it accepts, in the project's words rather than CLI11's, "--" and stray arguments are
refused alike by all twelve, naming every one, a display port another program holds is refused
saying so, the usage lines and flag tables of docs/tools.md name the flags --help lists, the
example hosts end with 1 when the SDK cannot start, and the organisation simulator refuses a
request log it cannot write and hands out the broker address and identity it is given on an
export line a shell takes as it stands, a space in the CA's path too. The host guide's scan host
prints the scan the simulated case reads, and stops cleanly on SIGINT.

usage: tools_command_lines.py TESSARYN_HOST VINTRA_CASE_SIM TESSARYN_ORG_SIM TESSARYN_TEST_BROKER
           TESSARYN_UI_DEMO TESSARYN_DEBUG_DEMO TESSARYN_CALIBRATION_DEMO TESSARYN_FIRST_HOST
           TESSARYN_OWN_LOOP_DEMO TESSARYN_SCAN_HOST TESSARYN_ENROL_HOST HELLO_CASE
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from session_support import ChildOutput, stop


def run(args, env, timeout=20):
    """Exit status and output of a program expected to end by itself; None when it did not."""
    try:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, ""
    return done.returncode, done.stdout + done.stderr


FLAG = re.compile(r"--[a-z][a-z0-9-]*")
# What CLI11 says in its own words where the programs speak the project's.
CLI11_WORDS = ("At Most", "Could not convert", "File does not exist", "is actually a directory",
               " not in {", " is required", " requires ")


def help_flags(output):
    """The long flags of a CLI11 --help, --help itself left out."""
    flags = set()
    for line in output.splitlines():
        match = re.match(r"\s+(?:-[A-Za-z],)?(--[a-z][a-z0-9-]*)", line)
        if match:
            flags.add(match.group(1))
    flags.discard("--help")
    return flags


def documented_flags(page):
    """For each program the page shows a usage line of, the flags of that usage line and of
    the flag table that follows it in the same section (the first cell of each row)."""
    documented = {}
    for section in re.split(r"^## ", page, flags=re.M):
        usage = re.search(r"^```sh\n(?:\S*/)?(tessaryn-host|vintra-case-sim|tessaryn-org-sim|"
                          r"tessaryn-test-broker) (.*?)^```", section, flags=re.M | re.S)
        if not usage:
            continue
        places = {"usage line": set(FLAG.findall(usage.group(2)))}
        rows = re.findall(r"^\| (`--[^|]*)\|", section, flags=re.M)
        if rows:
            places["flag table"] = set(FLAG.findall(" ".join(rows)))
        documented[usage.group(1)] = places
    return documented


def main():
    if len(sys.argv) != 13:
        print(__doc__, file=sys.stderr)
        return 2
    host, case_sim, org_sim, broker = sys.argv[1:5]
    demos = sys.argv[5:8]
    scan_host = sys.argv[10]
    # The small example hosts: none of them starts the SDK for --help or --version.
    hosts = sys.argv[8:13]
    home = tempfile.mkdtemp(prefix="tessaryn-cli.")
    env = dict(os.environ, TESSARYN_HOME=home)
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    identity = os.path.join(home, "client.p12")
    with open(identity, "wb") as out:
        out.write(b"not used before an enrolment")
    # A JSON file with a fault on line 2, column 29, and a profile with a mistyped value.
    malformed = os.path.join(home, "malformed.json")
    with open(malformed, "w") as out:
        out.write('{\n  "battery": {"percentage": }\n}\n')
    position = "line 2, column 29"
    # A port another program listens on, for the screens' displays.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    busy = holder.getsockname()[1]
    mistyped = os.path.join(home, "mistyped.json")
    with open(mistyped, "w") as out:
        out.write('{"battery": {"percentage": "full"}}')
    cases = [
        # program, arguments, exit status, text the output must hold
        (host, ["--help"], 0, "--push-token"),
        (host, ["--interval", "1e3x"], 2, "--interval"),
        (host, ["--interval", "-1"], 2, "--interval: must be a number of 0 or more"),
        (host, ["--interval", "abc"], 2, "--interval: must be a number of 0 or more"),
        (host, ["--seconds", "0"], 2, "--seconds: must be a number greater than 0"),
        (host, ["--push-token", ""], 2, "--push-token"),
        (host, ["--version"], 0, "tessaryn-host "),
        (host, ["--ui", "99999"], 2, "--ui"),
        (host, ["--observe", "acceleration,speed"], 2, "--observe"),
        (host, ["--seconds"], 2, "--seconds needs a value: stop after N seconds"),
        (host, ["--location-track", os.path.join(home, "missing.nmea")], 2, "--location-track: no file at"),
        (host, ["--location-track", home], 2, "--location-track: is a folder, not a file"),
        (host, ["--location-track", os.devnull], 2, "--location-track: is a character device, not a file"),
        (host, ["--no-such-flag"], 2, "--no-such-flag"),
        (host, ["--server", "notaurl"], 2, "--server: must be an https URL"),
        (host, ["--server", ""], 2, "--server: must be an https URL"),
        (host, ["--server", "http://example.com/"], 2, "--server: must be an https URL"),
        (host, ["--ui", str(busy), "--seconds", "5"], 1, "127.0.0.1:%d: the port is in use" % busy),
        # A leading zero is decimal, not octal: the port is the busy one.
        (host, ["--ui", "0%d" % busy, "--seconds", "5"], 1, "127.0.0.1:%d: the port is in use" % busy),
        (host, ["--seconds", "1", "--seconds", "2"], 2, "--seconds: takes one value, given 2 times"),
        (case_sim, ["--help"], 0, "--history"),
        (case_sim, ["--history", "1e3"], 2, "--history"),
        (case_sim, ["--history", "0"], 2, "--history"),
        (case_sim, ["--profile", os.path.join(home, "missing.json")], 2, "--profile"),
        (case_sim, ["--profile", malformed], 2, position),
        (case_sim, ["--script", malformed], 2, position),
        (case_sim, ["--profile", mistyped], 2, "--profile: Case profile: battery.percentage must be"),
        (case_sim, ["--version"], 0, "vintra-case-sim "),
        (case_sim, ["--profile", home], 2, "--profile: is a folder, not a file: " + home),
        (case_sim, ["--history", "1", "--history", "2"], 2, "--history: takes one value, given 2 times"),
        (case_sim, ["--accessory-dir", malformed], 2, "(--accessory-dir) is a file, not a folder"),
        (case_sim, ["--accessory-dir", os.path.join(malformed, "below")], 2,
         "(--accessory-dir) cannot be created: Not a directory"),
        (org_sim, ["--help"], 0, "--mqtt-broker"),
        (org_sim, ["--port", "99999"], 2, "--port"),
        (org_sim, ["--token-lifetime", "ten"], 2, "--token-lifetime: must be a whole number from 1 to 31536000"),
        (org_sim, ["--token-lifetime", "1.5"], 2, "--token-lifetime: must be a whole number from 1 to 31536000"),
        (org_sim, ["--port", "1", "--port", "2"], 2, "--port: takes one value, given 2 times"),
        (org_sim, ["--ca-cert", os.path.join(home, "missing.pem"), "--ca-key", identity], 2,
         "--ca-cert: no file at " + os.path.join(home, "missing.pem")),
        # A request log it cannot write is refused before anything starts, not lost unseen.
        (org_sim, ["--log", home], 2, "--log: %s: cannot be written: Is a directory" % home),
        (org_sim, ["--log", os.path.join(home, "missing", "requests.log")], 2,
         "cannot be written: No such file or directory"),
        (org_sim, ["--auto-enrol", "-1"], 2, "--auto-enrol: must be a number of 0 or more"),
        (org_sim, ["--host", "999.1.1.1"], 2, "--host"),
        (org_sim, ["--settings", malformed], 2, position),
        (org_sim, ["--version"], 0, "tessaryn-org-sim "),
        (org_sim, ["--prefix", "no-slashes"], 2, "--prefix"),
        (org_sim, ["--mqtt-broker", "127.0.0.1:8883"], 2, "--mqtt-broker"),
        (org_sim, ["--mqtt-broker", "ssl://127.0.0.1:70000"], 2, "--mqtt-broker"),
        (org_sim, ["--mqtt-identity", identity], 2, "--mqtt-identity needs --mqtt-passphrase-file beside it"),
        (org_sim, ["--enrol", "VX1,only-two"], 2, "--enrol"),
        (org_sim, ["--refuse-row", "200:A-ROW"], 2, "--refuse-row: needs a status from 400"),
        (org_sim, ["--close-on-row", ""], 2, "--close-on-row: needs a text"),
        (org_sim, ["--outage", "0"], 2, "--outage: must be a number greater than 0"),
        (org_sim, ["--outage", "1e300"], 2,
         "--outage: must be a number greater than 0, at most 31536000"),
        (org_sim, ["--token-lifetime", "1e12"], 2,
         "--token-lifetime: must be a whole number from 1 to 31536000"),
        (org_sim, ["--outage", "5", "--outage-answer", "404"], 2,
         "--outage-answer: needs a status from 500 to 599, 429, close or hang"),
        (org_sim, ["--retry-after", "30"], 2, "they need --outage or --grant-outage"),
        (org_sim, ["--outage-from", "30"], 2, "--outage-from says when an outage begins: it needs"),
        (org_sim, ["--outage", "5", "--outage-from", "-1"], 2,
         "--outage-from: must be a number of 0 or more"),
        (org_sim, ["--outage", "5", "--outage-answer", "close", "--retry-after", "30"], 2,
         "--retry-after: not with --outage-answer close"),
        (broker, ["--help"], 0, "--publisher"),
        (broker, [], 2, "--dir must be given: where the configuration"),
        (broker, ["--dir", home, "--ca-cert", identity], 2, "--ca-cert needs --ca-key beside it"),
        (broker, ["--version"], 0, "tessaryn-test-broker "),
        (broker, ["--bogus"], 2, "--bogus"),
        (broker, ["--dir", home, "--dir", home], 2, "--dir: takes one value, given 2 times"),
    ]
    # The screen demos and the small example hosts follow the same rules: a port that does not
    # fit is refused rather than wrapped or ignored, and --version never starts them.
    for demo in demos:
        name = os.path.basename(demo)
        cases += [
            (demo, ["--help"], 0, "--port"),
            (demo, ["--version"], 0, name + " "),
            (demo, ["--port", "70000"], 2, "--port: must be a whole number from 0 to 65535"),
            (demo, ["--port", "abc"], 2, "--port: must be a whole number from 0 to 65535"),
            (demo, ["--port"], 2, "--port"),
            (demo, ["--port", str(busy)], 1, "127.0.0.1:%d: the port is in use" % busy),
            (demo, ["--port", "0%d" % busy], 1, "127.0.0.1:%d: the port is in use" % busy),
            (demo, ["--port", "0", "--port", "1"], 2, "--port: takes one value, given 2 times"),
            (demo, ["--bogus"], 2, "--bogus"),
        ]
    # One convention for every program, the tools (CLI11) and the example hosts (by hand) alike:
    # --help and --version by their whole names, one at a time, and a line holding either is
    # answered only when the program takes all of it. A refusal names what it refuses and
    # points to --help.
    refused = "Run with --help for more information."
    convention = [
        (["--help"], 0, "--version"),
        (["--version"], 0, None),
        (["-h"], 2, "not expected: -h\n" + refused),
        (["--he"], 2, "not expected: --he\n" + refused),
        (["--ver"], 2, "not expected: --ver\n" + refused),
        (["--help=1"], 2, "not expected: --help=1\n" + refused),
        (["--help", "--version"], 2, "takes one of --help and --version at a time\n" + refused),
        (["--version", "--help"], 2, "takes one of --help and --version at a time\n" + refused),
        (["--bogus"], 2, "not expected: --bogus\n" + refused),
        (["--bogus", "--help"], 2, "not expected: --bogus\n" + refused),
        (["--help", "--bogus"], 2, "not expected: --bogus\n" + refused),
        (["--version", "extra"], 2, "not expected: extra\n" + refused),
        # "--" ends the options of a program that takes operands; none of these takes any.
        (["--"], 2, "The following argument was not expected: --\n" + refused),
        (["--help", "--"], 2, "The following argument was not expected: --\n" + refused),
        (["--", "--help"], 2, "The following arguments were not expected: -- --help\n" + refused),
        # Every stray argument is named, in the order given.
        (["stray", "other"], 2, "The following arguments were not expected: stray other\n" + refused),
        (["--bogus", "--help", "extra"], 2,
         "The following arguments were not expected: --bogus extra\n" + refused),
    ]
    for program in [host, case_sim, org_sim, broker] + demos + hosts:
        for args, status, text in convention:
            cases.append((program, args, status, text or os.path.basename(program) + " "))
    # The hosts that read their line by hand give one form of usage line.
    for program in hosts:
        cases.append((program, ["--help"], 0, "Usage: %s [--help | --version]\n" % os.path.basename(program)))
    cases.append((org_sim, ["--outage", "5", "--grant-outage", "5"], 2, "not with --outage"
                  ", whose outage holds the token requests already\n" + refused))
    failures = []
    checks = len(cases)
    for program, args, status, text in cases:
        name = "%s %s" % (os.path.basename(program), " ".join(args))
        code, output = run([program] + args, env)
        if code is None:
            failures.append("%s: still running (the value was taken)" % name)
        elif code != status or text not in output:
            failures.append("%s: exit %s, wanted %d with %r in:\n%s" % (name, code, status, text, output))
        elif status == 2 and not output.startswith(os.path.basename(program) + ": "):
            # Among a script's other programs, a refusal must say whose it is, by its name alone.
            failures.append("%s: the refusal does not begin with the program's name:\n%s" % (name, output))
        elif "--bogus" in args and ("--help" not in output or "not --help" in output):
            # A flag it does not know is named, and the way to the ones it does is given.
            failures.append("%s: names another argument than --bogus, or not --help:\n%s" % (name, output))
        elif "1797693" in output:
            failures.append("%s: the largest double is no limit worth printing:\n%s" % (name, output))
        elif any(words in output for words in CLI11_WORDS):
            failures.append("%s: CLI11's own words, not the project's:\n%s" % (name, output))

    # Every program says the same version, the build's: the release ("0.1.0") or a commit after
    # it ("0.1.0+N.gHASH"), so that a host can tell which it runs.
    versions = {}
    for program in [host, case_sim, org_sim, broker] + demos + hosts:
        code, output = run([program, "--version"], env)
        said = output.strip().split(" ", 1)[-1] if code == 0 else None
        versions[os.path.basename(program)] = said
        if not said or not re.fullmatch(r"\d+\.\d+\.\d+(\+(\d+\.)?g[0-9a-f]{7,})?", said):
            failures.append("%s --version: %r is no version a host can pin" % (os.path.basename(program), output))
    if len(set(versions.values())) != 1:
        failures.append("the programs say different versions: %r" % versions)

    # The tools' page names the flags each program's --help lists: in its usage lines and,
    # where it has one, its flag table.
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "tools.md")
    with open(page) as text:
        documented = documented_flags(text.read())
    for program in (host, case_sim, org_sim, broker):
        name = os.path.basename(program)
        code, output = run([program, "--help"], env)
        listed = help_flags(output)
        for place, flags in documented.get(name, {}).items():
            if flags != listed:
                failures.append("%s: docs/tools.md's %s names %s; --help lists %s" % (
                    name, place, sorted(flags), sorted(listed)))
        if not documented.get(name):
            failures.append("%s: docs/tools.md has no usage line for it" % name)

    # The example hosts end with 1 when the SDK cannot start (a file as TESSARYN_HOME), as the
    # host app does, rather than 0 as though they had run.
    plain_file = os.path.join(home, "not-a-folder")
    with open(plain_file, "w") as out:
        out.write("a file\n")
    for program in [host] + hosts:
        name = os.path.basename(program)
        args = [program, "--seconds", "5"] if program == host else [program]
        try:
            done = subprocess.run(args, env=dict(env, TESSARYN_HOME=plain_file), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            code, output = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired:
            code, output = None, ""
        checks += 1
        if code != 1 or "Not a directory" not in output:
            failures.append("%s with a file as TESSARYN_HOME: exit %s, wanted 1 and the cause in:\n%s"
                            % (name, code, output))

    # The simulator says which broker and identity it hands out, and serves; its export line
    # names a CA folder with a space and a quote in a way a shell takes as it stands.
    passphrase = os.path.join(home, "client.pass")
    with open(passphrase, "w") as out:
        out.write("secret\n")
    errors = ChildOutput(os.path.join(home, "org.err"))
    settings = ChildOutput(os.path.join(home, "org.out"))
    ca_dir = os.path.join(home, "the CA's folder")
    org = subprocess.Popen([org_sim, "--quiet", "--ca-dir", ca_dir,
                            "--mqtt-broker", "ssl://127.0.0.1:4242", "--mqtt-identity", identity,
                            "--mqtt-passphrase-file", passphrase], env=env, stdout=settings, stderr=errors)
    try:
        checks += 2
        wanted = "enrolled cases get the MQTT broker ssl://127.0.0.1:4242 and the client identity " + identity
        if errors.wait_for_line(lambda line: wanted in line, 30, org) is None:
            failures.append("tessaryn-org-sim did not hand out the broker it was given:\n" +
                            errors.tail())
        line = settings.wait_for_line(lambda text: text.startswith("TESSARYN_SERVER_URL="), 30, org)
        exported = subprocess.run(["sh", "-c", 'eval "export $1" && env', "sh", line or ""],
                                  capture_output=True, text=True, env={"PATH": os.environ["PATH"]})
        values = dict(entry.partition("=")[::2] for entry in exported.stdout.splitlines())
        ca_file = os.path.join(ca_dir, "ca.pem")
        if exported.returncode != 0 or values.get("TESSARYN_CA_FILE") != ca_file or \
                not values.get("TESSARYN_SERVER_URL", "").startswith("https://127.0.0.1:") or \
                not os.path.isfile(ca_file):
            failures.append("tessaryn-org-sim's export line %r, exported by sh, gave %r and %r, not %r:\n%s"
                            % (line, values.get("TESSARYN_SERVER_URL"), values.get("TESSARYN_CA_FILE"),
                               ca_file, exported.stderr))
    finally:
        stop([org])
        errors.close()
        settings.close()

    # The host guide's scan host stops on SIGINT through its own sigwait thread: run() returns
    # and main ends with its own status (1: no scan came), not killed by the signal.
    stopped_home = os.path.join(home, "stopped")
    scan_errors = ChildOutput(os.path.join(home, "scan.err"))
    scanning = subprocess.Popen([scan_host], env=dict(env, TESSARYN_HOME=stopped_home, TESSARYN_LOG="all"),
                                stdout=subprocess.DEVNULL, stderr=scan_errors)
    try:
        checks += 1
        if scan_errors.wait_for_line(lambda text: "Watching " in text, 30, scanning) is None:
            failures.append("tessaryn-scan-host did not start:\n" + scan_errors.tail())
        else:
            scanning.send_signal(signal.SIGINT)
            try:
                code = scanning.wait(timeout=20)
            except subprocess.TimeoutExpired:
                code = None
            if code != 1:
                failures.append("tessaryn-scan-host after SIGINT: exit %s, wanted 1 from main:\n%s"
                                % (code, scan_errors.tail()))
    finally:
        stop([scanning])
        scan_errors.close()

    # The host guide's scan host, beside a case whose scanner reads a barcode every 2 s.
    scan_home = os.path.join(home, "scans")
    scan_env = dict(env, TESSARYN_HOME=scan_home)
    case = subprocess.Popen([case_sim, "--quiet", "--scan", "GUIDE-SCAN-0001"], env=scan_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        code, output = run([scan_host], scan_env, timeout=60)
        if code != 0 or "scan GUIDE-SCAN-0001 code128\n" not in output:
            failures.append("tessaryn-scan-host: exit %s, wanted 0 and the scan in:\n%s" % (code, output))
    finally:
        stop([case])

    holder.close()
    shutil.rmtree(home, ignore_errors=True)
    for failure in failures:
        print("FAILED " + failure, file=sys.stderr)
    checks += 2  # the versions and the scan
    print("command lines: %d of %d checks held" % (checks - len(failures), checks))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
