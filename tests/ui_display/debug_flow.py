#!/usr/bin/env python3
"""The diagnostics flow in a real browser: starts tessaryn-debug-demo, drives headless Chromium
through chromedriver, opens the diagnostics from the floating debug button, opens and closes a
health-check row, walks the debug options to the log list, a log file (sharing it as far as the
composer), the current log and the operation time, and checks that a log line holding markup
shows as text. Each screen on the way is checked as a person sees it (screen_checks.py).

    debug_flow.py PATH/TO/tessaryn-debug-demo

Exits 77 (skipped) when Chromium or chromedriver is not installed. Set
TESSARYN_UI_SCREENSHOT=FILE.png to keep a screenshot of the log viewer.
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_smoke as smoke  # noqa: E402  (the WebDriver helpers)
import keyboard as keys  # noqa: E402
import screen_checks  # noqa: E402

MARKUP_LINE = "<script>document.title='pwned'</script><b>not bold</b>"
# The element showing a text, for the screen checks' list of what must be reachable.
TEXT = "//span[normalize-space(text())='%s']"


class Flow:
    def __init__(self, browser, lines, page):
        self.browser = browser
        self.lines = lines
        self.page = page

    def find_all(self, using, value):
        return [e[smoke.ELEMENT] for e in
                self.browser.call("POST", "/elements", {"using": using, "value": value})]

    def drag(self, element, dx, dy):
        rect = self.browser.call("GET", "/element/%s/rect" % element)
        x = int(rect["x"] + rect["width"] / 2)
        y = int(rect["y"] + rect["height"] / 2)
        moves = [{"type": "pointerMove", "x": x + dx * i // 6, "y": y + dy * i // 6, "origin": "viewport",
                  "duration": 20} for i in range(1, 7)]
        self.browser.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "finger", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                        {"type": "pointerDown", "button": 0}] + moves + [{"type": "pointerUp", "button": 0}]}]})

    def click_css(self, css):
        self.browser.click(css)

    def click_text(self, text):
        self.browser.click_xpath("//span[normalize-space(text())='%s']" % text, text)

    def showing(self, screen):
        """The demo shows `screen` and the page has drawn it: the demo tells the screen as soon
        as it is on top, and the page draws it only at its next poll of the view tree."""
        smoke.wait_for_line(self.lines, "showing " + screen, "the demo showing " + screen)
        served = screen_checks.server_generation(self.page)
        smoke.until(lambda: self.script("return Number(document.getElementById('screen').dataset.generation || 0)")
                    >= served, "the page drawing " + screen)

    def script(self, source):
        return self.browser.call("POST", "/execute/sync", {"script": source, "args": []})


# Where the button is dropped, as fractions of the screen: each corner and the middle of each edge.
DROPS = [("top left", 0, 0), ("top", 0.5, 0), ("top right", 1, 0), ("right", 1, 0.5),
         ("bottom right", 1, 1), ("bottom", 0.5, 1), ("bottom left", 0, 1), ("left", 0, 0.5)]


def button_rect(browser):
    return browser.call("GET", "/element/%s/rect" % browser.find("#debug-button"))


def resting_bottom_right(browser):
    """At the foot of the screen, 10 points in, on its right half: the bottom right corner, or as
    near it as the rows' texts and status marks drawn there leave clear."""
    screen = browser.call("GET", "/element/%s/rect" % browser.find("#screen"))
    rect = button_rect(browser)
    return (rect["x"] + rect["width"] / 2 > screen["x"] + screen["width"] / 2 and
            rect["x"] + rect["width"] <= screen["x"] + screen["width"] - 10 + 1.5 and
            abs(rect["y"] + rect["height"] - (screen["y"] + screen["height"] - 10)) < 1.5)


def drop_bottom_right(flow):
    """Drags the button to the bottom right of the screen, where it rests over a list's end."""
    browser = flow.browser
    screen = browser.call("GET", "/element/%s/rect" % browser.find("#screen"))
    rect = settled(browser)
    flow.drag(browser.find("#debug-button"), int(screen["x"] + screen["width"] - 40 - rect["x"] - rect["width"] / 2),
              int(screen["y"] + screen["height"] - 40 - rect["y"] - rect["height"] / 2))
    smoke.until(lambda: resting_bottom_right(browser), "the button resting at the bottom right")
    settled(browser)


def settled(browser):
    """The button's place once it has come to rest (the same on two looks a moment apart)."""
    last = [None]

    def still():
        time.sleep(0.3)
        rect = button_rect(browser)
        same = rect == last[0]
        last[0] = rect
        return rect if same else None
    return smoke.until(still, "the debug button coming to rest")


def drop_everywhere(flow, screen_name):
    """Drops the button at each corner and edge of the screen; wherever it comes to rest, the
    checks find it over nothing a person taps."""
    browser = flow.browser
    screen = browser.call("GET", "/element/%s/rect" % browser.find("#screen"))
    for where, fx, fy in DROPS:
        rect = settled(browser)
        x = rect["x"] + rect["width"] / 2
        y = rect["y"] + rect["height"] / 2
        to_x = screen["x"] + 20 + fx * (screen["width"] - 40)
        to_y = screen["y"] + 20 + fy * (screen["height"] - 40)
        flow.drag(browser.find("#debug-button"), int(to_x - x), int(to_y - y))
        settled(browser)
        browser.look("%s, debug button dropped %s" % (screen_name, where), needs=["#debug-button"])


def scroll_to_end(browser, selector, what):
    """Drags a list up until it moves no more."""
    last = None
    for _ in range(12):
        offset = browser.call("POST", "/execute/sync", {"script": (
            "const el = document.querySelector(arguments[0]); return el ? el.dataset.oy || '0' : null;"),
            "args": [selector]})
        if offset is not None and offset == last:
            return
        last = offset
        browser.swipe(selector, 0, -300, what)
        time.sleep(0.3)


def run(flow):
    browser = flow.browser
    smoke.until(lambda: browser.text("#host-app") == "The host app", "the page showing the app")
    browser.look("host app", needs=["#debug-button"])
    # Standing still, the page changes nothing and no picture goes blank.
    browser.checks.still("host app")

    # The button starts at the bottom left, clear of the bars' buttons at the top: drag it across;
    # it comes to rest at the bottom right.
    screen = browser.call("GET", "/element/%s/rect" % browser.find("#screen"))
    button = browser.find("#debug-button")
    start = browser.call("GET", "/element/%s/rect" % button)
    if start["y"] + start["height"] / 2 < screen["y"] + screen["height"] / 2:
        raise smoke.Failure("the debug button starts in the top half, over the bars: %r" % start)
    flow.drag(button, int(screen["width"] - 80), 0)

    smoke.until(lambda: resting_bottom_right(browser), "the button resting at the bottom right (from %r)" % start)

    # The floating button opens the diagnostics.
    flow.click_css("#debug-button")
    flow.showing("AlertController")
    browser.look("version information", needs=[TEXT % "Diagnose hardware"])
    flow.click_text("Diagnose hardware")
    flow.showing("TSDiagnosticsViewController")
    smoke.until(lambda: len(flow.find_all("css selector", "[id=diagnose-title]")) == 10, "ten health checks")
    browser.look("diagnostics", needs=["#diagnostics-done", TEXT % "KRV: Vevezirod detected"])
    rows_heard(flow, [])

    first = flow.find_all("css selector", "[id=diagnose-title]")[0]
    title = browser.call("GET", "/element/%s/text" % first)
    if title != "KRV: Vevezirod detected":
        raise smoke.Failure("first row reads %r" % title)
    # By its text: a reloaded row need not keep its place among the page's elements.
    flow.click_text("KRV: Vevezirod detected")
    smoke.until(lambda: flow.find_all("css selector", "#diagnose-description"), "the row opening")
    browser.look("diagnostics with an open row", needs=[TEXT % "KRV: Vevezirod detected"])
    rows_heard(flow, ["KRV: Vevezirod detected"])
    flow.click_text("KRV: Vevezirod detected")
    smoke.until(lambda: not flow.find_all("css selector", "#diagnose-description"), "the row closing")
    # At the list's end the last row comes out from under the debug button.
    scroll_to_end(browser, "#diagnostics-table", "the diagnostics list")
    browser.look("diagnostics scrolled to the end", needs=["#diagnostics-done"])
    flow.click_css("#diagnostics-done")
    flow.showing("other")

    # Again from the button: the debug options, the log list and a log.
    flow.click_css("#debug-button")
    flow.showing("AlertController")
    flow.click_text("Debug options")
    flow.showing("TSDebugOptionsViewController")
    smoke.until(lambda: browser.text("#build-number"), "the debug options")
    browser.look("debug options", needs=["#current-log", "#log-list", "#operation-time", "#share-db", "#copy-db",
                                         "#record-logs", "#debug-close"])
    flow.click_css("#log-list")
    flow.showing("TSSelectLogViewController")
    smoke.until(lambda: browser.text("#log-row-0") == "TessarynLogs_2026-01-02_10-30-00.log", "the newest log first")
    browser.look("log list", needs=["#log-row-0", "#log-row-1", "#debug-back"])
    flow.click_css("#log-row-0")
    flow.showing("TSViewLogViewController")
    smoke.until(lambda: MARKUP_LINE in browser.text("#log-text pre"), "the log's text")
    browser.look("log viewer", needs=["#log-share", "#debug-back"])
    if flow.find_all("css selector", "#log-text script, #log-text b"):
        raise smoke.Failure("the log's markup became elements")
    if flow.script("return document.title") == "pwned":
        raise smoke.Failure("the log's script ran")
    shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
    if shot:
        browser.screenshot(shot)

    # Sharing the log: the consent, then the composer, which is cancelled.
    flow.click_css("#log-share")
    flow.showing("AlertController")
    browser.look("attachment consent", needs=[TEXT % "Attach", TEXT % "Cancel"])
    flow.click_text("Attach")
    flow.showing("MailComposeViewController")
    browser.look("composer", needs=["#mail-send", "#mail-cancel"])
    role = flow.script("const b = document.getElementById('mail-body'); return b && b.getAttribute('role');")
    if role != "textbox":
        raise smoke.Failure("the composer's body has the role %r, not a text box" % role)
    # The keyboard over the composer.
    flow.click_css("#mail-to")
    smoke.until(lambda: flow.find_all("css selector", "#keyboard-hide"), "the keyboard")
    browser.look("composer with the keyboard", needs=["#keyboard-hide", "#mail-to"])
    flow.click_css("#keyboard-hide")
    smoke.until(lambda: not flow.find_all("css selector", "#keyboard-hide"), "the keyboard going")
    # Dropped anywhere, the button leaves Cancel, Send and the fields free.
    drop_everywhere(flow, "composer")
    flow.click_css("#mail-cancel")
    flow.showing("TSViewLogViewController")

    flow.click_css("#debug-back")
    flow.showing("TSSelectLogViewController")
    flow.click_css("#debug-back")
    flow.showing("TSDebugOptionsViewController")

    # No recording in this process: the current log is the fixed page, in a sandbox.
    flow.click_css("#current-log")
    flow.showing("TSViewLogViewController")
    frame = smoke.until(lambda: flow.find_all("css selector", "#log-text iframe[sandbox]"), "the not-found page")
    source = browser.call("GET", "/element/%s/attribute/srcdoc" % frame[0])
    if "Log Not Found" not in (source or ""):
        raise smoke.Failure("the current log shows %r" % source)
    flow.click_css("#debug-back")
    flow.showing("TSDebugOptionsViewController")

    flow.click_css("#operation-time")
    flow.showing("TSDebugOperationTimeViewController")
    # No motion stored in this process: the list says so instead of staying blank.
    smoke.until(lambda: flow.find_all("css selector", "#operation-time-empty"), "the empty list's note")
    empty = browser.text("#operation-time-empty")
    if empty != "No operation time records":
        raise smoke.Failure("the empty operation-time list reads %r" % empty)
    browser.look("operation time", needs=["#debug-back", "#operation-time-empty"])
    flow.click_css("#debug-back")
    flow.showing("TSDebugOptionsViewController")
    flow.click_css("#debug-close")
    flow.showing("other")
    keyboard_flow(flow)


def red_reset(browser):
    """The destructive button's red: its contrast on its ground, and that it is red."""
    return browser.call("POST", "/execute/sync", {"script": """
        const t = Array.from(document.querySelectorAll('[role=alertdialog] .t'))
            .find(function (e) { return e.textContent.trim() === 'Reset'; });
        if (!t) return null;
        function rgb(text) { return (text.match(/[\\d.]+/g) || []).slice(0, 3).map(Number); }
        function lum(c) { return c.map(function (x) { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); })
                                 .reduce(function (s, v, i) { return s + v * [0.2126, 0.7152, 0.0722][i]; }, 0); }
        let back = null;
        for (let a = t; a && !back; a = a.parentElement) {
          const m = getComputedStyle(a).backgroundColor.match(/[\\d.]+/g) || [];
          if (m.length >= 3 && (m.length < 4 || Number(m[3]) >= 0.99)) back = m.slice(0, 3).map(Number);
        }
        const fore = rgb(getComputedStyle(t).color);
        const l1 = lum(fore), l2 = lum(back);
        return [fore, (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05)];""", "args": []})


# The diagnostics rows, and the titles of those open.
ROWS = "#diagnostics-table .k-tableCell"
ROW_TITLE = "[id=diagnose-title]"
_OPEN_ROWS = """
    return Array.from(document.querySelectorAll('[id=diagnose-description]')).map(function (d) {
      return d.closest('.k-tableCell').querySelector('[id=diagnose-title]').textContent.trim(); });
"""
# The title of the row that has focus.
_FOCUSED_ROW = """
    const el = document.activeElement;
    const title = el && el.matches('.k-tableCell') && el.querySelector('[id=diagnose-title]');
    return title ? title.textContent.trim() : null;
"""
# The titles of the rows drawn highlighted.
_HIGHLIGHTED_ROWS = """
    return Array.from(document.querySelectorAll('#diagnostics-table .k-tableCell.highlighted')).map(function (r) {
      const t = r.querySelector('[id=diagnose-title]'); return t ? t.textContent.trim() : '?'; });
"""
# How much of the focused row the floating button covers, in square points.
_ROW_UNDER_BUTTON = """
    const el = document.activeElement, b = document.getElementById('debug-button');
    if (!el || !b) return null;
    const r = el.getBoundingClientRect(), f = b.getBoundingClientRect();
    return Math.max(0, Math.min(r.right, f.right) - Math.max(r.left, f.left)) *
           Math.max(0, Math.min(r.bottom, f.bottom) - Math.max(r.top, f.top));
"""


def tab_to_row(flow, title):
    for _ in range(40):
        if flow.script(_FOCUSED_ROW) == title:
            return
        keys.press(flow.browser, keys.TAB)
    raise smoke.Failure("Tab never reached the row %r" % title)


def last_rows_clear(flow):
    """With the floating button resting at the bottom right, over the list's end, Tab to each of
    the last rows brings it into sight clear of the button, title and result."""
    browser = flow.browser
    drop_bottom_right(flow)
    titles = keys.script(browser, keys._ORDERS, ROWS, ROW_TITLE)["drawn"]
    for title in titles[-2:]:
        tab_to_row(flow, title)
        smoke.until(lambda: keys.script(browser, keys._IN_SIGHT), "the row %r in sight" % title)
        try:
            smoke.until(lambda: flow.script(_ROW_UNDER_BUTTON) == 0, "the row %r clear of the debug button" % title)
        except smoke.Failure:
            raise smoke.Failure("Tab to the row %r leaves %s square points of it under the debug button"
                                % (title, flow.script(_ROW_UNDER_BUTTON)))


def debug_button_unavailable(flow, what):
    """Over a screen of a diagnostics visit a tap on the floating button opens nothing: it is
    drawn and announced as unavailable, and a click on it leaves focus where it was."""
    browser = flow.browser
    smoke.until(lambda: (keys.accessible(browser, "#debug-button") or {}).get("disabled") is True,
                "%s: the debug button announced as unavailable (%r)" % (what, keys.accessible(browser, "#debug-button")))
    before = keys.focused(browser)
    browser.click("#debug-button")
    time.sleep(0.5)
    after = keys.focused(browser)
    if not after or after["path"] != before["path"] or not after["inside"]:
        raise smoke.Failure("%s: a click on the unavailable debug button moved focus from %r to %r"
                            % (what, before and before["name"], after and (after["name"] or after["id"])))


def rows_by_keys(flow):
    """Enter and Space on a row open it, and pressed again close it: that row, which keeps the
    focus and stays in sight as it grows. A row opened and closed keeps its place in the page
    for Tab and a screen reader."""
    browser = flow.browser
    titles = keys.script(browser, keys._ORDERS, ROWS, ROW_TITLE)["drawn"]
    # A row in the middle, with rows after it, and the last, which opens below the list's end.
    for title, key in ((titles[len(titles) // 2], keys.ENTER), (titles[-1], keys.SPACE)):
        for _ in range(40):
            if flow.script(_FOCUSED_ROW) == title:
                break
            keys.press(browser, keys.TAB)
        else:
            raise smoke.Failure("Tab never reached the row %r" % title)
        for state in ([title], []):
            keys.press(browser, key)
            smoke.until(lambda: flow.script(_OPEN_ROWS) == state, "%s on the row %r leaving %r open"
                        % (keys.NAMES[key], title, state))
            rows_heard(flow, state)
            try:
                smoke.until(lambda: flow.script(_FOCUSED_ROW) == title, "the focus staying on the row")
                smoke.until(lambda: keys.script(browser, keys._IN_SIGHT), "the row in sight")
            except smoke.Failure as failure:
                raise smoke.Failure("%s on the row %r: %s; the focus is on %r" % (
                    keys.NAMES[key], title, failure, keys.focused(browser)))
            # Open or closed, the row is not left highlighted: the ring says where focus is.
            highlighted = flow.script(_HIGHLIGHTED_ROWS)
            if highlighted:
                raise smoke.Failure("%s on the row %r leaves %r highlighted" % (keys.NAMES[key], title, highlighted))
        keys.press(browser, keys.TAB)
        highlighted = flow.script(_HIGHLIGHTED_ROWS)
        if highlighted:
            raise smoke.Failure("Tab off the row %r leaves %r highlighted" % (title, highlighted))
        keys.order_follows_drawing(browser, "diagnostics, after %r opened and closed" % title, ROWS, ROW_TITLE)


# Each row's title, and what its mark shows.
_ROW_STATES = """
    return Array.from(document.querySelectorAll('#diagnostics-table .k-tableCell')).map(function (row) {
      const title = row.querySelector('[id=diagnose-title]'), mark = row.querySelector('[id=diagnose-status]');
      return [title ? title.textContent.trim() : '', mark ? mark.textContent.trim() : ''];
    });
"""


def rows_heard(flow, open_titles):
    """Each health check is one element to a screen reader: its row, a button that says whether
    it is open (those of `open_titles` are), whose name holds its title once and its verdict as
    the mark shows it; the marks are no buttons of their own, and no button of the screen but the
    floating Debug button is announced unavailable."""
    browser = flow.browser
    rows = flow.script(_ROW_STATES)
    if len(rows) < 2:
        raise smoke.Failure("diagnostics: only %r drawn" % rows)
    nodes = keys.heard(browser)
    for title, mark in rows:
        row = keys.heard_once(browser, "diagnostics, the row %r" % title, holding=title, nodes=nodes)
        verdict = {"✓": "passed", "✗": "failed"}.get(mark)
        if (row["role"], row.get("expanded"), row.get("disabled")) != ("button", title in open_titles, None) or \
                row["name"].count(title) != 1 or not verdict or not row["name"].endswith(verdict):
            raise smoke.Failure("diagnostics: the row %r showing %r is announced as %r" % (title, mark, row))
    # The floating Debug button is the one exception: over a visit a tap on it does nothing, so
    # it is announced unavailable there (debug_button_unavailable).
    dimmed = [n for n in nodes if n["role"] == "button" and n.get("disabled") and n["name"].strip() != "Debug"]
    if dimmed:
        raise smoke.Failure("diagnostics: %d buttons announced unavailable: %r" % (len(dimmed), dimmed))


def debug_button_heard(browser, heard, what):
    """Whether a screen reader meets the floating button as a button: not while an alert holds
    the user (a tap on it opens nothing then), and again once the alert has closed."""
    def now():
        seen = keys.accessible(browser, "#debug-button")
        present = bool(seen) and not seen["ignored"] and seen["role"] == "button"
        if present != heard:
            raise smoke.Failure("announced as %r" % (seen,))
        return True
    smoke.until(now, "%s: the debug button %s the accessibility tree" % (what, "in" if heard else "out of"))


# The middle of the front alert's title, and a point on the dimming to the left of the alert.
_ALERT_TITLE = """
    const alert = Array.from(document.querySelectorAll('#screen [role=alertdialog]')).pop();
    const title = alert && Array.from(alert.querySelectorAll('.t')).find(function (t) {
      return t.textContent.trim() === alert.getAttribute('aria-label');
    });
    if (!title) return null;
    const r = title.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
_BESIDE_ALERT = """
    const alert = Array.from(document.querySelectorAll('#screen [role=alertdialog]')).pop();
    if (!alert) return null;
    const r = alert.getBoundingClientRect(), s = document.getElementById('screen').getBoundingClientRect();
    return r.left - s.left > 10 ? [Math.round((s.left + r.left) / 2), Math.round(r.top + r.height / 2)] : null;
"""


def keyboard_flow(flow):
    """The same screens with the keyboard alone: from the host app through the floating button
    to the version alert, the diagnostics, the debug options with their alerts (the "Reset case"
    alert among them), the log list, a log and the operation time, and back each time."""
    browser = flow.browser
    keys.tab_through(browser, "host app")
    keys.activate(browser, "#debug-button", what="the debug button")
    flow.showing("AlertController")
    keys.in_dialog(browser, "the version alert")
    debug_button_heard(browser, False, "the version alert")
    # A click on the button floating over the alert opens nothing and keeps focus in the alert.
    keys.tab_to(browser, "[role=button]", "Diagnose hardware", "Diagnose hardware")
    browser.click("#debug-button")
    time.sleep(0.5)
    keys.back_on(browser, "[role=button]", "Diagnose hardware", "Diagnose hardware, after a click on the debug button")
    # Nor does a click on the alert's title or on the dimming beside the alert: focus stays on
    # the alert's control, and Tab goes on round the alert.
    for where, point in (("the alert's title", _ALERT_TITLE), ("the dimming beside the alert", _BESIDE_ALERT)):
        spot = smoke.until(lambda: flow.script(point), where)
        browser.tap(spot[0], spot[1])
        time.sleep(0.5)
        keys.back_on(browser, "[role=button]", "Diagnose hardware", "Diagnose hardware, after a click on " + where)
    # Nor a click on the page beside the phone: focus stays in the alert, and Tab with it.
    keys.click_off_phone_keeps_focus(browser, "the version alert")
    keys.tab_through(browser, "version information")
    keys.press(browser, keys.ESCAPE)
    flow.showing("other")
    keys.back_on(browser, "#debug-button", what="the debug button, after Escape")
    debug_button_heard(browser, True, "the version alert closed")

    keys.press(browser, keys.ENTER)
    flow.showing("AlertController")
    keys.activate(browser, "[role=button]", "Diagnose hardware", "Diagnose hardware")
    flow.showing("TSDiagnosticsViewController")
    smoke.until(lambda: len(flow.find_all("css selector", "[id=diagnose-title]")) == 10, "ten health checks")
    keys.tab_through(browser, "diagnostics")
    debug_button_unavailable(flow, "diagnostics")
    # A click on a row, then Tab or Shift+Tab: the rows after and before it.
    titles = keys.script(browser, keys._ORDERS, ROWS, ROW_TITLE)["drawn"]
    keys.click_then_keys(browser, "diagnostics", ROW_TITLE, titles[len(titles) // 2 - 1])
    last_rows_clear(flow)
    rows_by_keys(flow)
    # Then the mouse: each row clicked where it is drawn opens, and no other; a second click
    # closes it again.
    open_rows = lambda: flow.script(
        "return Array.from(document.querySelectorAll('[id=diagnose-description]')).map(function (d) {"
        " return d.closest('.k-tableCell').querySelector('[id=diagnose-title]').textContent.trim(); });")

    def close(title):
        keys.click_drawn(browser, "[id=diagnose-title]", title)
        smoke.until(lambda: open_rows() == [], "the row %r closing" % title)
    clicked = keys.clicks_after_keys(browser, "diagnostics", "[id=diagnose-title]",
                                     lambda title: open_rows() == [title], close)
    if len(clicked) < 5:
        raise smoke.Failure("diagnostics: only %r drawn to click" % clicked)
    keys.activate(browser, "#diagnostics-done", what="Done")
    flow.showing("other")

    keys.tab_to(browser, "#debug-button", what="the debug button")
    keys.press(browser, keys.SPACE)
    flow.showing("AlertController")
    keys.activate(browser, "[role=button]", "Debug options", "Debug options")
    flow.showing("TSDebugOptionsViewController")
    keys.tab_through(browser, "debug options")
    debug_button_unavailable(flow, "debug options")
    # Every alert the debug options open, each with focus inside it and back on its button after.
    for button, title in (("#share-db", "E-mail database"), ("#copy-db", "Copy database"),
                          ("#debug-reset", "Reset case")):
        keys.activate(browser, button, what=title)
        flow.showing("AlertController")
        keys.in_dialog(browser, title)
        # Without a database the first two say so with OK; Escape closes either kind.
        browser.look("%s alert" % title, needs=["[role=alertdialog] [role=button]"])
        # Tab goes round the alert alone: never to the floating debug button above it.
        keys.tab_through(browser, "%s alert" % title)
        if title == "Reset case":
            colour, ratio = red_reset(browser)
            if ratio < 4.5 or not (colour[0] > 150 and colour[1] < 60 and colour[2] < 60):
                raise smoke.Failure("the Reset button is %r, %.2f:1 on its ground" % (colour, ratio))
        keys.press(browser, keys.ESCAPE)
        flow.showing("TSDebugOptionsViewController")
        keys.back_on(browser, button, what="the button of the %s alert" % title)
    keys.activate(browser, "#log-list", what="Log list")
    flow.showing("TSSelectLogViewController")
    keys.tab_through(browser, "log list")
    keys.activate(browser, "#log-row-0", what="the newest log")
    flow.showing("TSViewLogViewController")
    keys.activate(browser, "#log-share", what="Share")
    flow.showing("AlertController")
    keys.in_dialog(browser, "the attachment consent")
    keys.press(browser, keys.ESCAPE)
    flow.showing("TSViewLogViewController")
    keys.back_on(browser, "#log-share", what="Share")
    keys.activate(browser, "#debug-back", what="Back")
    flow.showing("TSSelectLogViewController")
    keys.activate(browser, "#debug-back", what="Back")
    flow.showing("TSDebugOptionsViewController")
    keys.activate(browser, "#operation-time", what="Operation time")
    flow.showing("TSDebugOperationTimeViewController")
    keys.activate(browser, "#debug-back", what="Back")
    flow.showing("TSDebugOptionsViewController")
    keys.activate(browser, "#debug-close", what="Close")
    flow.showing("other")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = smoke.missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return smoke.SKIP

    home = smoke.temporary_folder("tessaryn-debug-flow.")
    processes = []
    browser = None
    try:
        lines, page = smoke.start_demo([sys.argv[1], "--port", "0", "--home", home], processes)
        browser = smoke.start_browser(processes)
        browser.check_screens("debug", page)
        browser.call("POST", "/url", {"url": page})
        run(Flow(browser, lines, page))
        print("the diagnostics flow ran from the floating button through every debug screen")
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        print("debug flow failed: %s" % (error or type(error).__name__), file=sys.stderr)
        failed_shot = os.environ.get("TESSARYN_UI_FAILURE_SCREENSHOT")
        if browser and failed_shot:
            browser.screenshot(failed_shot)
        return 1
    finally:
        smoke.stop(browser, processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
