#!/usr/bin/env python3
"""The browser display in a real browser: starts tessaryn-ui-demo, drives headless Chromium
through chromedriver (WebDriver over HTTP, standard library only), clicks the demo's button,
types into its text field, and checks that the view tree saw both (the demo's own output) and
that the page shows them; then does the same with the keyboard alone (keyboard.py) and watches
the still screen for replaced elements and blank pictures.

    chromium_smoke.py PATH/TO/tessaryn-ui-demo

Exits 77 (skipped) when Chromium or chromedriver is not installed. Set
TESSARYN_UI_SCREENSHOT=FILE.png to keep a screenshot of the page at the end; every screen a
flow looks at is kept under TESSARYN_UI_SCREENSHOTS (screen_checks.py).
"""
import base64
import http.server
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from session_support import stop as stop_processes  # noqa: E402 - the session tests' own stop
# What a check starts and makes ends with it, however it ends (check_keeper.py): checks that
# start programs or make folders of their own register them through these.
from check_keeper import keep, temporary_folder  # noqa: E402,F401

SKIP = 77
CHROMIUM = os.environ.get("TESSARYN_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("TESSARYN_CHROMEDRIVER", "/usr/bin/chromedriver")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
DEADLINE = 30.0


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return json.loads(reply.read() or b"{}")
    except urllib.error.HTTPError as error:
        payload = error.read()
        try:
            return json.loads(payload)
        except ValueError:
            raise Failure("%s %s: HTTP %d %s" % (method, url, error.code, payload[:200]))


def lines_of(stream):
    """The stream's lines on a queue, read by a thread of their own."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))

    threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_for_line(lines, wanted, what):
    end = time.monotonic() + DEADLINE
    seen = []
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=max(0.01, end - time.monotonic()))
        except queue.Empty:
            break
        seen.append(line)
        if line == wanted:
            return
    raise Failure("%s: expected %r from the demo, saw %r" % (what, wanted, seen))


def until(condition, what):
    end = time.monotonic() + DEADLINE
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
            if last:
                return last
        except (Failure, OSError, KeyError, TypeError) as error:
            last = error
        time.sleep(0.1)
    raise Failure("%s: gave up (last: %r)" % (what, last))


class Browser:
    def __init__(self, driver_url):
        self.base = driver_url
        # A fresh profile each time, and nothing that reaches outside the machine.
        self.profile = temporary_folder("tessaryn-chromium.")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": CHROMIUM,
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                         "--window-size=520,860"],
            },
        }}}
        reply = request("POST", self.base + "/session", caps, timeout=60)
        value = reply.get("value", {})
        if "sessionId" not in value:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise Failure("no browser session: %r" % reply)
        self.session = self.base + "/session/" + value["sessionId"]
        self.checks = None

    def check_screens(self, flow, page_url):
        """From now on `look` checks each screen as a person sees it (screen_checks.py)."""
        import screen_checks
        self.checks = screen_checks.ScreenChecks(self, flow, page_url, until)

    def look(self, screen, needs=()):
        """Checks the screen shown now; raises Failure with what a person would be stuck on."""
        import screen_checks
        try:
            self.checks.look(screen, needs)
        except screen_checks.ScreenProblem as problem:
            # TESSARYN_UI_KEEP_GOING=1 lists every screen's problems instead of stopping at the
            # first screen that has one, for a person surveying a build.
            if os.environ.get("TESSARYN_UI_KEEP_GOING"):
                print("screen problem: %s" % problem, file=sys.stderr)
                return
            raise Failure(str(problem))

    def call(self, method, path, body=None):
        reply = request(method, self.session + path, body)
        value = reply.get("value")
        if isinstance(value, dict) and "error" in value:
            raise Failure("%s %s: %s %s" % (method, path, value.get("error"), str(value.get("message"))[:300]))
        return value

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def text(self, css):
        return self.call("GET", "/element/%s/text" % self.find(css))

    # The centre of the first element a CSS selector or an XPath finds, in viewport pixels;
    # None while there is none.
    _CENTRE = """
        const [how, what] = arguments;
        const el = how === 'xpath'
            ? document.evaluate(what, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
                  .singleNodeValue
            : document.querySelector(what);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    """

    def tap(self, x, y):
        """A mouse press and release at a point of the viewport, as a finger taps there."""
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "finger", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]})

    def click(self, selector, using="css", what=None):
        """Taps the centre of the element a CSS selector (or, with using="xpath", an XPath)
        finds. The page replaces its elements whenever the tree changes, and reads a tap by
        where it lands: so the element is located and measured in one step, never held
        between calls (a held one goes stale on a busy machine), and the tap goes to that
        point. A window over the page (the floating debug button) does not refuse it, as it
        would a WebDriver element click."""
        def attempt():
            centre = self.call("POST", "/execute/sync",
                               {"script": self._CENTRE, "args": [using, selector]})
            if not centre:
                return False
            self.tap(centre[0], centre[1])
            return True
        until(attempt, "clicking " + (what or selector))

    def click_xpath(self, xpath, what=None):
        self.click(xpath, "xpath", what)

    def swipe(self, selector, dx, dy, what=None):
        """A finger dragged by (dx, dy) from the centre of what a CSS selector finds, in small
        steps as a finger moves."""
        centre = until(lambda: self.call("POST", "/execute/sync", {"script": self._CENTRE, "args": ["css", selector]}),
                       "finding " + (what or selector))
        x, y = centre
        moves = [{"type": "pointerMove", "x": x + dx * i // 6, "y": y + dy * i // 6, "origin": "viewport",
                  "duration": 20} for i in range(1, 7)]
        self.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "finger", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                        {"type": "pointerDown", "button": 0}] + moves + [{"type": "pointerUp", "button": 0}]}]})

    def type_keys(self, text):
        keys = []
        for ch in text:
            keys += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", "/screenshot")))

    def close(self):
        try:
            request("DELETE", self.session, timeout=10)
        except Exception:
            pass
        shutil.rmtree(self.profile, ignore_errors=True)


def missing_browser():
    """The first of Chromium and chromedriver that is not installed, or None."""
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not (os.path.isfile(tool) and os.access(tool, os.X_OK)) and not shutil.which(tool):
            return tool
    return None


def serve_locally(handler):
    """A small stand-in server for `handler` on a loopback port, answering on threads of its own
    until its `shutdown()`: the server and its page's address."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def answer(request, body, kind, cache="no-store"):
    """Answers a stand-in server's `request` 200 with `body` of type `kind`: False when the page
    left before the body was written (it moved on before a slow answer arrived)."""
    request.send_response(200)
    request.send_header("Content-Type", kind)
    request.send_header("Content-Length", str(len(body)))
    request.send_header("Cache-Control", cache)
    request.end_headers()
    try:
        request.wfile.write(body)
        request.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        return False
    return True


def check_local_page(handler, check):
    """Serves `handler` on loopback (serve_locally) and runs `check(browser, page)`, which gives
    its failures, in a browser that ends with it however it ends; prints the failures and gives
    the exit status (SKIP without Chromium or chromedriver)."""
    missing = missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return SKIP
    server, page = serve_locally(handler)
    processes = []
    browser = None
    try:
        browser = start_browser(processes)
        failures = check(browser, page)
    finally:
        stop(browser, processes)
        server.shutdown()
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    return 1 if failures else 0


def start_demo(argv, processes):
    """Starts a display program, which prints "listening on URL" first, and returns its output
    lines and that page. The process joins `processes`, for stop()."""
    demo = keep(subprocess.Popen(argv, stdout=subprocess.PIPE, text=True))
    processes.append(demo)
    lines = lines_of(demo.stdout)
    first = lines.get(timeout=DEADLINE)
    if not first.startswith("listening on "):
        raise Failure("the demo did not start: %r" % first)
    return lines, first[len("listening on "):]


# chromedriver runs under the browser's keeper (browser_keeper.py), which ends it and every
# browser process it started when the check ends, however it ends.
KEEPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_keeper.py")


def start_browser(processes, browser_class=None):
    """Starts chromedriver under the browser's keeper, which joins `processes`, and a headless
    Chromium session through it. The check's keeper waits for the browser's to have ended the
    browser before it removes the browser's profile."""
    driver_port = free_port()
    processes.append(keep(subprocess.Popen([sys.executable, KEEPER, str(os.getpid()), CHROMEDRIVER,
                                            "--port=%d" % driver_port],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    driver_url = "http://127.0.0.1:%d" % driver_port
    until(lambda: request("GET", driver_url + "/status", timeout=2)["value"]["ready"],
          "chromedriver starting")
    return (browser_class or Browser)(driver_url)


def stop(browser, processes):
    """Closes the browser's session, then ends the processes, the last one started first."""
    if browser:
        browser.close()
    stop_processes(processes)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return SKIP

    processes = []
    browser = None
    try:
        demo_lines, page = start_demo([sys.argv[1], "--port", "0"], processes)
        browser = start_browser(processes)
        browser.check_screens("smoke", page)
        browser.call("POST", "/url", {"url": page})
        until(lambda: browser.text("#tap-count") == "Taps: 0", "the page showing the tree")
        browser.look("demo", needs=["#tap-button", "#name-field"])

        browser.click("#tap-button")
        wait_for_line(demo_lines, "tap count 1", "the click reaching the tree")
        until(lambda: browser.text("#tap-count") == "Taps: 1", "the page showing the tap")

        browser.click("#name-field")
        browser.type_keys("hi")
        wait_for_line(demo_lines, "typed hi", "the keys reaching the text field")
        until(lambda: browser.text("#typed") == "Typed: hi", "the page showing the text")
        browser.look("demo with the keyboard", needs=["#name-field"])

        # The same with the keyboard alone: Tab reaches the button and the field in reading
        # order, Enter and Space press the button, Enter on the field starts typing into it.
        import keyboard as keys
        browser.click("#keyboard-hide")
        until(lambda: not browser.call("POST", "/execute/sync", {
            "script": "return !!document.getElementById('keyboard-hide')", "args": []}), "the keyboard put away")
        order = keys.tab_through(browser, "demo")
        keys.activate(browser, "#tap-button", what="Tap me")
        wait_for_line(demo_lines, "tap count 2", "Enter pressing the button")
        keys.press(browser, keys.SPACE)
        wait_for_line(demo_lines, "tap count 3", "Space pressing the button")
        until(lambda: browser.text("#tap-count") == "Taps: 3", "the page showing the key presses")
        keys.back_on(browser, "#tap-button", what="the button, still focused after the redraws")
        keys.activate(browser, "#name-field", what="the field")
        browser.type_keys("!")
        wait_for_line(demo_lines, "typed hi!", "the keys reaching the field reached by Tab")
        # Keys typed right after a click on the field are text, spaces too, even before its
        # editing is drawn.
        browser.click("#keyboard-hide")
        until(lambda: not browser.call("POST", "/execute/sync", {
            "script": "return !!document.querySelector('#name-field.focused')", "args": []}), "the field's editing ended")
        keys.hold_drawing(browser)
        browser.click("#name-field")
        browser.type_keys(" a b")
        keys.release_drawing(browser)
        wait_for_line(demo_lines, "typed hi! a b", "the keys typed right after a click on the field")
        browser.click("#keyboard-hide")
        # A click on the blank space between the button and the field, then Tab or Shift+Tab.
        keys.click_beside_then_keys(browser, "demo", "#name-field")
        # Standing still, the page changes nothing and no picture goes blank.
        browser.checks.still("demo")
        print("keyboard: Tab met %r" % (order,))

        shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
        if shot:
            browser.screenshot(shot)
        print("the display showed the tree and carried the click and the keys back")
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        print("chromium smoke test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        return 1
    finally:
        stop(browser, processes)


if __name__ == "__main__":
    sys.exit(main())
