#!/usr/bin/env python3
"""The screens under a finger and in a small window, in a real browser: starts
tessaryn-debug-demo and drives headless Chromium with touch events (CDP Input.dispatchTouchEvent):
a drag moves the floating debug button and scrolls the diagnostics list, never the page, and a
cancelled drag does nothing; the mouse wheel over the list scrolls the list. Then, in a window of
640x328 (a laptop's at 200 % zoom), each focus the page moves itself (an alert opening, Tab round
it, the diagnostics opening) lies inside the window; at 360 px the whole phone can be reached;
and a log of 300 lines is a named box that the keyboard reaches and scrolls. Last, the debug
screens in forced colours, under a finger move by move, and by keys right after clicks
(seen_and_followed.py).

    touch_and_small_window.py PATH/TO/tessaryn-debug-demo

The home screen's checks of the same kind (a swipe across the cards, the menu and the power
list in the small window) are run by home_screen_chromium.py with these helpers.

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_smoke as smoke  # noqa: E402
import keyboard as keys  # noqa: E402
import screen_checks  # noqa: E402
import seen_and_followed  # noqa: E402
from debug_flow import TEXT, Flow  # noqa: E402

SMALL = (640, 328)


def cdp(browser, command, params):
    return browser.call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})


def touch(browser, kind, x=None, y=None):
    cdp(browser, "Input.dispatchTouchEvent",
        {"type": kind, "touchPoints": [] if x is None else [{"x": x, "y": y}]})


def finger_drag(browser, x, y, dx, dy, end="touchEnd"):
    """A finger put down at (x, y), moved by (dx, dy) in small steps, then lifted (or the touch
    cancelled, with end="touchCancel")."""
    touch(browser, "touchStart", x, y)
    for i in range(1, 9):
        touch(browser, "touchMove", x + dx * i / 8, y + dy * i / 8)
    touch(browser, end)


def finger_tap(browser, selector, using="css"):
    x, y = smoke.until(lambda: keys.script(browser, smoke.Browser._CENTRE, using, selector), "finding " + selector)
    touch(browser, "touchStart", x, y)
    touch(browser, "touchEnd")


def centre(browser, selector):
    return smoke.until(lambda: keys.script(browser, smoke.Browser._CENTRE, "css", selector), "finding " + selector)


# The page itself: still this page (not gone back in the history), and where it is scrolled.
_PAGE = """
    if (arguments[0]) window.stillThisPage = true;
    return { here: window.stillThisPage === true, history: history.length, x: scrollX, y: scrollY };
"""


def page_state(browser, mark=False):
    return keys.script(browser, _PAGE, mark)


def page_unmoved(browser, before, what):
    now = page_state(browser)
    if not now["here"] or now["history"] != before["history"] or (now["x"], now["y"]) != (before["x"], before["y"]):
        raise smoke.Failure("%s moved the page itself: %r, was %r" % (what, now, before))


def window_size(browser, size):
    """The window's inner size in CSS pixels; None for the browser's own again."""
    if size is None:
        cdp(browser, "Emulation.clearDeviceMetricsOverride", {})
    else:
        cdp(browser, "Emulation.setDeviceMetricsOverride",
            {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": False})
        smoke.until(lambda: keys.script(browser, "return [innerWidth, innerHeight]") == list(size),
                    "the window at %dx%d" % size)
    keys.script(browser, "window.scrollTo(0, 0)")


# The focused control against the window it is shown in.
_FOCUS_IN_WINDOW = """
    const el = document.activeElement;
    if (!el || el === document.body || el === document.getElementById('screen')) return null;
    const r = el.getBoundingClientRect();
    const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
    return { name: (el.getAttribute('aria-label') || el.textContent || '').trim(), top: r.top, bottom: r.bottom,
             left: r.left, right: r.right, window: [w, h],
             inside: r.top >= -0.5 && r.bottom <= h + 0.5 && r.left >= -0.5 && r.right <= w + 0.5 };
"""


def focus_in_window(browser, what):
    """Focus is on a control of the phone that lies wholly inside the window."""
    last = [None]

    def inside():
        last[0] = keys.script(browser, _FOCUS_IN_WINDOW)
        return last[0] and last[0]["inside"] and last[0]
    try:
        return smoke.until(inside, what)
    except smoke.Failure:
        raise smoke.Failure("%s: the focused control lies outside the window: %r" % (what, last[0]))


def tab_round_in_window(browser, what):
    """Tab round the front alert or menu: each control it reaches lies in the window."""
    seen = []
    for _ in range(12):
        now = focus_in_window(browser, "%s, after %d Tabs" % (what, len(seen)))
        if seen and now["name"] == seen[0]:
            return seen
        seen.append(now["name"])
        keys.press(browser, keys.TAB)
    raise smoke.Failure("%s: Tab never came round (met %r)" % (what, seen))


# The phone's edges, its frame's included, with the page scrolled to its left and then its right.
_PHONE_EDGES = """
    const screen = document.getElementById('screen');
    const frame = 10;
    window.scrollTo(0, scrollY);
    const left = screen.getBoundingClientRect().left - frame;
    window.scrollTo(document.documentElement.scrollWidth, scrollY);
    const right = screen.getBoundingClientRect().right + frame;
    const width = document.documentElement.clientWidth;
    window.scrollTo(0, scrollY);
    return { left: left, right: right, width: width };
"""


def phone_reachable(browser, width):
    window_size(browser, (width, 640))
    edges = keys.script(browser, _PHONE_EDGES)
    window_size(browser, None)
    if edges["left"] < -0.5 or edges["right"] > edges["width"] + 0.5:
        raise smoke.Failure("at %d px the phone cannot be seen whole, even scrolled: %r" % (width, edges))


def list_offset(browser, selector):
    return float(keys.script(browser, "const el = document.querySelector(arguments[0]); "
                                      "return el ? el.dataset.oy || '0' : null;", selector) or 0)


def debug_button_by_finger(flow):
    browser = flow.browser
    before = page_state(browser, mark=True)
    # Across the screen from the bottom left: it comes to rest at the bottom right, clear of the
    # lists' text.
    x, y = centre(browser, "#debug-button")
    width = keys.script(browser, "return document.getElementById('screen').getBoundingClientRect().width")
    finger_drag(browser, x, y, width - 80, 0)
    smoke.until(lambda: centre(browser, "#debug-button")[0] > x + width / 2,
                "the debug button following a finger across from %r" % ((x, y),))
    page_unmoved(browser, before, "dragging the debug button by finger")


def diagnostics_by_finger(flow):
    """Taps open the diagnostics; a drag scrolls the list and not the page; a cancelled drag
    moves nothing; the wheel over the list scrolls it and not the page."""
    browser = flow.browser
    finger_tap(browser, "#debug-button")
    flow.showing("AlertController")
    finger_tap(browser, TEXT % "Diagnose hardware", "xpath")
    flow.showing("TSDiagnosticsViewController")
    smoke.until(lambda: len(flow.find_all("css selector", "[id=diagnose-title]")) == 10, "ten health checks")
    browser.checks.at_rest("the diagnostics")
    before = page_state(browser, mark=True)
    x, y = centre(browser, "#diagnostics-table")
    finger_drag(browser, x, y, 0, -250)
    smoke.until(lambda: list_offset(browser, "#diagnostics-table") > 0, "a finger's drag scrolling the diagnostics")
    page_unmoved(browser, before, "dragging the diagnostics list by finger")
    browser.checks.at_rest("the diagnostics, scrolled")
    offset = list_offset(browser, "#diagnostics-table")
    finger_drag(browser, x, y, 0, 200, end="touchCancel")
    browser.checks.at_rest("the diagnostics after a cancelled drag")
    if list_offset(browser, "#diagnostics-table") != offset:
        raise smoke.Failure("a cancelled drag scrolled the diagnostics from %g to %g"
                            % (offset, list_offset(browser, "#diagnostics-table")))
    page_unmoved(browser, before, "a cancelled drag on the diagnostics list")
    cdp(browser, "Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
    cdp(browser, "Input.dispatchMouseEvent", {"type": "mouseWheel", "x": x, "y": y, "deltaX": 0, "deltaY": -120})
    smoke.until(lambda: list_offset(browser, "#diagnostics-table") < offset, "the wheel scrolling the diagnostics up")
    page_unmoved(browser, before, "the wheel over the diagnostics list")
    browser.look("diagnostics after the finger and the wheel", needs=["#diagnostics-done"])
    finger_tap(browser, "#diagnostics-done")
    flow.showing("other")


def small_window_focus(flow):
    """At 640x328 every focus the page moves lies in the window: the version alert opening, Tab
    round it, the diagnostics opening."""
    browser = flow.browser
    window_size(browser, SMALL)
    try:
        keys.activate(browser, "#debug-button", what="the debug button")
        flow.showing("AlertController")
        keys.in_dialog(browser, "the version alert")
        focus_in_window(browser, "the version alert opened in a small window")
        tab_round_in_window(browser, "the version alert in a small window")
        keys.tab_to(browser, "[role=button]", "Diagnose hardware", "Diagnose hardware")
        keys.press(browser, keys.ENTER)
        flow.showing("TSDiagnosticsViewController")
        focus_in_window(browser, "the diagnostics opened in a small window")
        keys.activate(browser, "#diagnostics-done", what="Done")
        flow.showing("other")
        focus_in_window(browser, "back from the diagnostics in a small window")
    finally:
        window_size(browser, None)


def long_log(flow):
    """A log of 300 lines: its box is named, reached by Tab with the page's ring, scrolled by the
    keys, and the check finds nothing wrong."""
    browser = flow.browser
    flow.click_css("#debug-button")
    flow.showing("AlertController")
    flow.click_text("Debug options")
    flow.showing("TSDebugOptionsViewController")
    flow.click_css("#log-list")
    flow.showing("TSSelectLogViewController")
    flow.click_css("#log-row-2")
    flow.showing("TSViewLogViewController")
    smoke.until(lambda: "line 300" in browser.text("#log-text pre"), "the long log's text")
    seen_and_followed.no_violations(browser, "the long log")
    box = keys.tab_to(browser, "#log-text pre", what="the long log's text")
    if not box["ring"] or not box["name"].startswith("Log") or box["role"] != "region":
        raise smoke.Failure("the long log's box, reached by Tab: %r" % box)
    seen = keys.accessible(browser, "#log-text pre")
    if not seen or seen["name"] != "Log":
        raise smoke.Failure("the long log's box is announced as %r" % seen)
    keys.press(browser, keys.END)
    smoke.until(lambda: keys.script(browser, "return document.querySelector('#log-text pre').scrollTop") > 0,
                "End scrolling the long log")
    flow.click_css("#debug-back")
    flow.showing("TSSelectLogViewController")
    flow.click_css("#debug-back")
    flow.showing("TSDebugOptionsViewController")
    flow.click_css("#debug-close")
    flow.showing("other")


# The home screen's checks, run by home_screen_chromium.py against the host app.

def cancelled_drag_holds_nothing(browser, code):
    """On the enrolment screen: a finger put down beside the controls, moved and cancelled leaves
    no press behind, so that Tab's arrival on the registration code still selects it for copying."""
    x, y = centre(browser, "#registration-status")
    finger_drag(browser, x, y, 0, -120, end="touchCancel")
    keys.tab_to(browser, "#registration-code", what="the registration code")
    smoke.until(lambda: keys.selected_text(browser) == str(code).strip(),
                "the registration code, reached by Tab after a cancelled drag, selected (selected: %r)"
                % keys.selected_text(browser))
    keys.script(browser, "window.getSelection().removeAllRanges()")


_CARD_PAGE = """
    const dots = Array.from(document.querySelectorAll('#upper-pages .dot'));
    return dots.length ? dots.findIndex(function (d) { return d.classList.contains('current'); }) : null;
"""


def cards_by_finger(browser):
    """A finger's swipe to the left turns the cards to the next page and one to the right back to
    the first: the page itself neither scrolls nor goes back in the browser's history."""
    browser.checks.at_rest("the cards")
    before = page_state(browser, mark=True)
    smoke.until(lambda: keys.script(browser, _CARD_PAGE) == 0, "the cards on their first page")
    for dx, page in ((-250, 1), (250, 0)):
        x, y = centre(browser, "#peripherals")
        finger_drag(browser, x, y, dx, 0)
        smoke.until(lambda: keys.script(browser, _CARD_PAGE) == page and page_state(browser)["here"],
                    "a finger's swipe by %d turning the cards to page %d" % (dx, page + 1))
        page_unmoved(browser, before, "a finger's swipe across the cards")
        browser.checks.at_rest("the cards after a swipe")


def small_window_home(browser):
    """At 640x328 every focus the page moves lies in the window: the menu opening, Tab round it
    and back on Menu after Escape; the card reader's power list opening and its options reached
    by the arrow keys."""
    window_size(browser, SMALL)
    try:
        keys.activate(browser, "#menu", what="Menu")
        keys.in_dialog(browser, "the menu")
        focus_in_window(browser, "the menu opened in a small window")
        tab_round_in_window(browser, "the menu in a small window")
        keys.press(browser, keys.ESCAPE)
        keys.back_on(browser, "#menu", what="Menu, after Escape")
        focus_in_window(browser, "back on Menu in a small window")
        keys.activate(browser, "#power-button-idTech4880", what="the card reader's power button")
        options = smoke.until(
            lambda: (lambda o: o and o["focused"] >= 0 and o)(keys.script(browser, keys._OPTIONS)),
            "the card reader's list")
        focus_in_window(browser, "the card reader's list opened in a small window")
        keys.press(browser, keys.HOME)
        for at in range(len(options["options"])):
            smoke.until(lambda: keys.script(browser, keys._OPTIONS)["focused"] == at, "the arrows reaching option %d" % at)
            focus_in_window(browser, "option %d of the card reader's list in a small window" % (at + 1))
            keys.press(browser, keys.DOWN)
        keys.press(browser, keys.ESCAPE)
        keys.back_on(browser, "#power-button-idTech4880", what="the power button, after Escape")
    finally:
        window_size(browser, None)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return smoke.SKIP

    home = smoke.temporary_folder("tessaryn-touch.")
    processes = []
    browser = None
    try:
        lines, page = smoke.start_demo([sys.argv[1], "--port", "0", "--home", home], processes)
        browser = smoke.start_browser(processes)
        browser.check_screens("touch", page)
        browser.call("POST", "/url", {"url": page})
        flow = Flow(browser, lines, page)
        smoke.until(lambda: browser.text("#host-app") == "The host app", "the page showing the app")
        debug_button_by_finger(flow)
        diagnostics_by_finger(flow)
        small_window_focus(flow)
        phone_reachable(browser, 360)
        long_log(flow)
        seen_and_followed.debug_screens(flow)
        print("a finger, the wheel and a small window each met the screens as a mouse and a large window do")
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        print("touch and small window test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        return 1
    finally:
        smoke.stop(browser, processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
