#!/usr/bin/env python3
"""A calibration through the browser display: starts tessaryn-calibration-demo (the calibration
screens over a simulated case), and in headless Chromium picks the humidity sensor, chooses the
kind "manual", types 45.5, presses Calibrate, and checks the command the simulated case received
and that the screen closed on the case's success. The case holds back its answer until the check
lets it go (the demo's --hold-status): meanwhile the screen waits under its busy overlay, and
nothing beneath it is reached by the keys or a click, nor heard. Each screen on the way is
checked as a person sees it (screen_checks.py).

    chromium_calibration.py PATH/TO/tessaryn-calibration-demo

Exits 77 (skipped) when Chromium or chromedriver is not installed.
"""
import os
import queue
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_smoke import (SKIP, Browser, Failure, missing_browser, start_browser, start_demo,  # noqa: E402
                            stop, until, wait_for_line)
import keyboard as keys  # noqa: E402

# OPC_ENVIRONMENT_CALIBRATION; humidity (7), calibration type 2 whatever kind is picked, 45.5 as
# a little-endian float, unit 0.
EXPECTED = "calibration 0429 07020000364200"


ROW = "//div[contains(concat(' ', @class, ' '), ' k-dropDownRow ')][normalize-space(.)='%s']"


def answered_once(demo, lines, what):
    """The case's answer to the calibration held back is let go (SIGUSR1 to the demo): the screen
    closes on it, and no second command reached the case meanwhile (a key or a click that got
    through the busy overlay to Calibrate)."""
    demo.send_signal(signal.SIGUSR1)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=max(0.01, end - time.monotonic()))
        except queue.Empty:
            break
        if line.startswith("calibration "):
            raise Failure("%s: a second command reached the case while it was busy: %r" % (what, line))
        if line == "screen closed":
            return
    raise Failure("%s: the screen did not close on the case's answer" % what)


def busy_overlay(browser, what):
    """The screen waits for the case under its busy overlay: it has the focus, and nothing beneath
    it is reached by Tab, Enter, Space or a click on Calibrate, nor heard."""
    until(lambda: browser.find("#busy-overlay"), "%s: the busy overlay" % what)
    keys.overlay_holds_the_keys(browser, "busy-overlay", "In progress", "#calibration-calibrate", "Calibrate")


def click_row(browser, text):
    """Clicks the drop-down row showing `text` (rows have no id of their own)."""
    browser.click_xpath(ROW % text, "the row " + text)


ROW_CELL = ".k-tableCell:has(#sensor-row-%d)"


def focus_in_kind_list(browser, what):
    """The kind list is drawn with focus on one of its options."""
    until(lambda: keys.script(browser, "const o = document.activeElement; return !!o && o.getAttribute('role') === 'option';"),
          "focus moving into " + what)


# Holds the page's drawing of a field's editing (a tree naming a focused field) until the page
# has seen two Tabs, so that a click on a field and the Tab and Shift+Tab after it all come
# before the app's answer to the click is drawn: the page must end the editing of the field the
# keys leave even before it has drawn that editing (on a loaded machine the answer does come that
# late). Replaces the page's fetch once, for its lifetime; past the two Tabs it passes through.
_HOLD_EDITING_UNTIL_TWO_TABS = """
window.tabsSeen = 0;
if (window.holdingEditing) return;
window.holdingEditing = true;
document.addEventListener('keydown', function (e) { if (e.key === 'Tab') window.tabsSeen++; }, true);
const original = window.fetch;
window.fetch = async function (url, options) {
  const reply = await original(url, options);
  if (String(url).indexOf('/tree') !== 0 || window.tabsSeen >= 2) return reply;
  if (/\\bfocused\\b/.test(await reply.clone().text())) {
    while (window.tabsSeen < 2) await new Promise(function (done) { setTimeout(done, 50); });
  }
  return reply;
};
"""

# The inertial unit's fields and the buttons below them: the pairs that touch or overlap.
_TOUCHING = """
    const ids = Array.from(document.querySelectorAll('[id^=calibration-field-]')).map(function (e) { return e.id; })
        .concat(['calibration-cancel', 'calibration-calibrate']);
    const boxes = ids.map(function (id) { return [id, document.getElementById(id).getBoundingClientRect()]; });
    const touching = [];
    for (let i = 0; i < boxes.length; ++i) for (let j = i + 1; j < boxes.length; ++j) {
      const a = boxes[i][1], b = boxes[j][1];
      const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const gap = Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom);
      if (across > 0 && gap < 2) touching.push(boxes[i][0] + ' and ' + boxes[j][0]);
    }
    return [ids.length, touching];
"""


def kind_button_ring(browser, title):
    """The ring round the focused kind button leaves the kind it shows readable, its first
    letter included."""
    keys.tab_to(browser, "#calibration-kind-button", what="the kind button")
    keys.ring_clear(browser, "%s, the kind button showing %r" % (title, browser.text("#calibration-kind")))


def kind_heard(browser, title, expanded):
    """The calibration type is one control to a screen reader, heard with the kind in force and
    whether its list is open: a combo box named "Calibration type", not a group of that name
    around the kind with a button of the same name beside it."""
    shown = browser.text("#calibration-kind")
    if expanded:
        # The open list covers the screen and hides the button beneath it from assistive
        # technology; the button says it is open all the same.
        state = keys.script(browser, "return document.getElementById('calibration-kind-button')"
                                     ".getAttribute('aria-expanded')")
        if state != "true":
            raise Failure("%s: the kind button says aria-expanded=%r over its open list" % (title, state))
        return
    seen = keys.heard_once(browser, title, name="Calibration type")
    if (seen["role"], seen["value"], seen.get("expanded"), seen.get("hasPopup")) != ("combobox", shown, False, "listbox"):
        raise Failure("%s: the calibration type showing %r is announced as %r" % (title, shown, seen))


def kind_list_by_keys(browser):
    """With "manual" in force, the kind list opens on it, the arrow keys go along the kinds,
    and Enter on the kind in force keeps it."""
    keys.back_on(browser, "#calibration-kind-button", what="the kind button, after picking manual")
    keys.press(browser, keys.ENTER)
    options, chosen = keys.list_by_arrows(browser, "the kind list with manual in force")
    if chosen != "manual" or options.index("manual") == 0:
        raise Failure("the kind list marks %r among %r: this check proves nothing" % (chosen, options))
    keys.go_to_option(browser, chosen, "the kind list")
    keys.press(browser, keys.ENTER)
    until(lambda: not keys.script(browser, "return document.querySelectorAll('.k-dropDownRow').length"),
          "Enter closing the kind list")
    keys.back_on(browser, "#calibration-kind-button", what="the kind button, after Enter in its list")
    # Opened again, the list still marks manual: Enter chose the option it was on.
    keys.press(browser, keys.ENTER)
    again = until(lambda: (lambda o: o and o["focused"] >= 0 and o)(keys.script(browser, keys._OPTIONS)),
                  "the kind list opened again")
    if again["chosen"] != ["manual"] or browser.text("#calibration-kind") != "manual":
        raise Failure("Enter on the kind in force chose %r (the screen shows %r)"
                      % (again["chosen"], browser.text("#calibration-kind")))
    keys.press(browser, keys.ESCAPE)
    keys.back_on(browser, "#calibration-kind-button", what="the kind button, after Escape")


def empty_fields_heard(browser, title):
    """An empty field is heard empty: its value is nothing, the hint it shows (the range to
    type) its description, so that a screen-reader user tells an empty field from a filled one."""
    hints = keys.script(browser, "return Array.from(document.querySelectorAll('[id^=calibration-field-]')).filter("
                                 "function (f) { return f.querySelector('.t.ph'); }).map(function (f) {"
                                 " const t = f.querySelector('.t'); return [f.id, (t.dataset.ph || t.textContent).trim()]; });")
    if not hints:
        raise Failure("%s: no empty field: this check proves nothing" % title)
    for field, hint in hints:
        seen = keys.accessible(browser, "#" + field)
        if seen["value"] or seen["description"] != hint:
            raise Failure("%s: the empty field %r showing %r is heard as %r" % (title, seen["name"], hint, seen))


def keys_before_the_kind_list(browser, title):
    """Keys pressed at once after a click on the kind button, before its list is drawn, go to the
    list: Tab and then Escape close it with focus back on the button, not on the control Tab
    would have reached from the button; ArrowDown and Enter choose the kind after the one in
    force."""
    keys.hold_drawing(browser)
    browser.click("#calibration-kind-button")
    keys.press(browser, keys.TAB)
    keys.release_drawing(browser)
    focus_in_kind_list(browser, "the kind list opened by a click, Tab pressed before it was drawn")
    keys.press(browser, keys.ESCAPE)
    until(lambda: not keys.script(browser, "return document.querySelectorAll('.k-dropDownRow').length"),
          "Escape closing the kind list")
    keys.back_on(browser, "#calibration-kind-button", what="the kind button, after a click, Tab and Escape")
    keys.press(browser, keys.ENTER)
    options = until(lambda: (lambda o: o and o["focused"] >= 0 and o)(keys.script(browser, keys._OPTIONS)),
                    "the kind list opened by Enter")
    keys.press(browser, keys.ESCAPE)
    until(lambda: not keys.script(browser, "return document.querySelectorAll('.k-dropDownRow').length"),
          "Escape closing the kind list")
    at = options["options"].index(options["chosen"][0])
    if at + 1 >= len(options["options"]):
        raise Failure("%s: the kind in force %r is the last: this check proves nothing" % (title, options["chosen"]))
    wanted = options["options"][at + 1]
    keys.hold_drawing(browser)
    browser.click("#calibration-kind-button")
    browser.type_keys(keys.DOWN + keys.ENTER)
    keys.release_drawing(browser)
    until(lambda: browser.text("#calibration-kind") == wanted,
          "%s: ArrowDown and Enter pressed at once after a click on the kind button choosing %r (shown: %r)"
          % (title, wanted, browser.text("#calibration-kind")))
    keys.back_on(browser, "#calibration-kind-button", what="the kind button, after the kind was chosen")


def keyboard_flow(browser, demo, demo_lines, rows):
    """The calibration screens with the keyboard alone: every sensor's screen from the list and
    back, its kind list opened and closed with Escape, a calibration typed and sent, Back to the
    demo's screen and into the list again."""
    keys.tab_through(browser, "calibration list")
    for index, name in enumerate(rows):
        keys.activate(browser, ROW_CELL % index, what="the row " + name)
        until(lambda: browser.text("#calibration-title").endswith("Calibration"), "the screen of " + name)
        title = browser.text("#calibration-title")
        keys.tab_through(browser, title)
        names = browser.call("POST", "/execute/sync", {"script": (
            "return Array.from(document.querySelectorAll('[id^=calibration-field-]'))"
            ".map(function (f) { return f.getAttribute('aria-label'); });"), "args": []})
        if len(names) > 1:
            axes = [n.split(" (")[0].split(" ")[-1] for n in names]
            if len(set(names)) != len(names) or any(axis not in ("x", "y", "z") for axis in axes):
                raise Failure("the fields of %s are not named by their axis: %r" % (title, names))
        elif names:
            # A single value is named by the prompt beside it, not by its range alone ("0 to 100").
            prompt = browser.text("#calibration-prompt").strip().rstrip(":").strip()
            if not prompt or not (names[0] or "").startswith(prompt + " ("):
                raise Failure("the field of %s is named %r, not by what it holds (%r)" % (title, names[0], prompt))
        if len(names) == 6:
            count, touching = browser.call("POST", "/execute/sync", {"script": _TOUCHING, "args": []})
            if touching:
                raise Failure("on %s these touch: %s" % (title, "; ".join(touching)))
            # A click on a field, then Tab or Shift+Tab: the controls after and before it, not
            # the first of the screen.
            ids = browser.call("POST", "/execute/sync", {"script": (
                "return Array.from(document.querySelectorAll('[id^=calibration-field-]')).map(function (f) { return f.id; });"),
                "args": []})
            browser.call("POST", "/execute/sync", {"script": _HOLD_EDITING_UNTIL_TWO_TABS, "args": []})
            keys.click_then_keys(browser, title, "#" + ids[-1])
            # Shift+Tab ended its editing: the keyboard has gone.
            until(lambda: not browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["css", "#keyboard-hide"]}),
                  "the keyboard going with the field's editing")
        if index == 0:
            empty_fields_heard(browser, title)
            keys_before_the_kind_list(browser, title)
        # The kind list opens on the kind in force, and Escape closes it with focus back on its button.
        current = browser.text("#calibration-kind")
        kind_heard(browser, title, False)
        kind_button_ring(browser, title)
        keys.activate(browser, "#calibration-kind-button", what="the kind button")
        focus_in_kind_list(browser, "the kind list")
        kind_heard(browser, title, True)
        marked = browser.call("POST", "/execute/sync", {"script": (
            "return Array.from(document.querySelectorAll('[role=option][aria-selected=true]'))"
            ".map(function (o) { return o.textContent.trim(); });"), "args": []})
        if marked != [current]:
            raise Failure("the open kind list of %s marks %r, not the kind in force %r" % (title, marked, current))
        browser.look("%s, kinds by keyboard" % title, needs=[ROW % current])
        keys.press(browser, keys.ESCAPE)
        until(lambda: not browser.call("POST", "/execute/sync", {"script": (
            "return document.querySelectorAll('.k-dropDownRow').length"), "args": []}), "Escape closing the list")
        keys.back_on(browser, "#calibration-kind-button", what="the kind button")
        if index != rows.index("Relative Humidity Sensor"):
            keys.activate(browser, "#calibration-cancel", what="Cancel")
            until(lambda: browser.text("#sensor-row-0"), "Cancel back to the list")
            keys.back_on(browser, ROW_CELL % index, what="the row " + name)
            continue
        # The humidity sensor calibrated: the kind "manual" picked with Space, 45.5 typed.
        keys.press(browser, keys.ENTER)
        # Tab only once the list is drawn with focus in it: pressed before, it moves focus off the
        # kind button, and the list would give focus back to another control when it closes.
        focus_in_kind_list(browser, "the kind list opened by Enter")
        keys.tab_to(browser, "[role=option]", "manual", "the kind manual")
        keys.press(browser, keys.SPACE)
        until(lambda: browser.text("#calibration-kind") == "manual", "the kind picked by Space")
        kind_heard(browser, title, False)
        kind_list_by_keys(browser)
        keys.activate(browser, "#calibration-field-value", what="the field")
        browser.type_keys("45.5")
        until(lambda: "45.5" in browser.text("#calibration-field-value"), "the typed value")
        keys.activate(browser, "#calibration-calibrate", what="Calibrate")
        wait_for_line(demo_lines, EXPECTED, "the command sent by the keyboard")
        busy_overlay(browser, "the calibration sent by the keyboard")
        answered_once(demo, demo_lines, "the calibration sent by the keyboard")
        until(lambda: browser.text("#sensor-row-0"), "the list shown again")
        # The overlay and its screen gone, focus is back on the row the screen was opened from.
        keys.back_on(browser, ROW_CELL % index, what="the row " + name + ", after its calibration")
    # Back leaves the list for the demo's screen, whose button opens it again.
    keys.activate(browser, "#back-button", what="Back")
    until(lambda: browser.find("#open-calibration"), "the demo's screen after Back")
    browser.look("demo screen after Back", needs=["#open-calibration"])
    keys.activate(browser, "#open-calibration", what="Sensor Calibration")
    until(lambda: browser.text("#sensor-row-0"), "the list opened again")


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
        demo_lines, page = start_demo([sys.argv[1], "--port", "0", "--hold-status"], processes)
        demo = processes[0]
        browser = start_browser(processes)
        browser.check_screens("calibration", page)
        browser.call("POST", "/url", {"url": page})
        # The simulated case lists its humidity sensor fifth, after the accelerometer, the shock
        # sensor, the inertial unit and the magnetometer the inertial unit brings.
        rows = until(lambda: [browser.text("#sensor-row-%d" % i) for i in range(5)], "the sensor list")
        humidity = rows.index("Relative Humidity Sensor")
        browser.checks.still("calibration list")
        browser.look("calibration list", needs=["#sensor-row-%d" % i for i in range(5)])
        browser.click("#sensor-row-%d" % humidity)
        until(lambda: browser.text("#calibration-title") == "Relative Humidity Sensor Calibration",
              "the humidity calibration screen")
        browser.look("calibration", needs=["#calibration-kind-button", "#calibration-cancel"])

        browser.click("#calibration-kind-button")
        until(lambda: browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["xpath", ROW % "manual"]}),
              "the list of kinds")
        browser.look("calibration kinds", needs=[ROW % "manual"])
        click_row(browser, "manual")
        until(lambda: browser.text("#calibration-kind") == "manual", "the kind shown")
        # Nothing typed yet: Calibrate is shown unavailable, the field open for typing.
        until(lambda: browser.find("#calibration-calibrate[aria-disabled=true]"), "Calibrate disabled")
        browser.look("calibration manual", needs=["#calibration-field-value"])
        browser.click("#calibration-field-value")
        # 4, 5, a full stop and 5: each a keystroke judged by the view; a letter is refused.
        browser.type_keys("45.x5")
        until(lambda: "45.5" in browser.text("#calibration-field-value"), "the typed value")
        # Cancel and Calibrate rise above the keys with the field.
        browser.look("calibration manual with the keyboard",
                     needs=["#keyboard-hide", "#calibration-field-value", "#calibration-cancel",
                            "#calibration-calibrate"])
        browser.click("#keyboard-hide")
        until(lambda: not browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["css", "#keyboard-hide"]}),
              "the keyboard put away")
        browser.look("calibration ready", needs=["#calibration-calibrate", "#calibration-field-value"])
        browser.click("#calibration-calibrate")
        wait_for_line(demo_lines, EXPECTED, "the command reaching the simulated case")
        busy_overlay(browser, "the calibration sent by the mouse")
        browser.look("calibration waiting for the case")
        answered_once(demo, demo_lines, "the calibration sent by the mouse")
        until(lambda: browser.text("#sensor-row-0"), "the list shown again")
        browser.checks.still("calibration list")
        keyboard_flow(browser, demo, demo_lines, rows)
        print("calibrated the humidity sensor through the browser display, with the mouse and with the keyboard")
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
        if shot and browser:
            browser.screenshot(shot)
        print("chromium calibration test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        return 1
    finally:
        stop(browser, processes)


if __name__ == "__main__":
    sys.exit(main())
