#!/usr/bin/env python3
"""The home screen in a real browser against the simulators: starts a simulated case (a card
reader on end cap 1, a barcode scanner on end cap 2, main board revision 1), the simulated
organisation server (which enrols the waiting case when sent SIGUSR1, once the test has seen its
code) and the example host app as the core app with its screens in the browser display, then drives headless
Chromium: the case connects, its registration code shows on the enrolment screen, the case
becomes "Registered", the card reader's end cap is switched off and on from its card, and the
information and power-management screens (with their help) and the lower pages are visited.
Last, the case's firmware is updated from the menu by the keyboard: the update's overlay alone
can be seen, reached and heard while it runs, and focus comes back to Menu after it. Each screen
on the way is checked as a person sees it (screen_checks.py).

    home_screen_chromium.py HOST CASE_SIM ORG_SIM

Exits 77 (skipped) when Chromium or chromedriver is not installed. Set
TESSARYN_UI_SCREENSHOT=FILE.png to keep a screenshot of the page at the end.
"""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_smoke import (SKIP, Browser, Failure, keep, lines_of, missing_browser,  # noqa: E402
                            start_browser, stop, temporary_folder, until)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from session_support import ChildOutput, served_url  # noqa: E402
import keyboard as keys  # noqa: E402
import seen_and_followed as seen  # noqa: E402
import touch_and_small_window as touch  # noqa: E402

PROFILE = {
    "partNumbers": {"endCap1": 0x50, "endCap2": 0x21},
    "revisions": {"mainBoard": 1},
    # Older than the images the flow gives the host (firmware_resources): the menu offers an update.
    "firmwareVersion": "2.5.1",
}

# The shipped resources, or those the flow is run with; the flow adds what a firmware update needs.
RESOURCES = os.environ.get("TESSARYN_RESOURCES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "resources")
# The case answers the first blocks of the update's image a second late each (within the
# block's 2 s time-out): the update runs long enough for its overlay to be tried, and then ends.
HELD_BLOCKS = 40
SCRIPT = {"faults": [{"opCode": "0xFF06", "fault": "delay", "seconds": 1, "times": HELD_BLOCKS}]}


def firmware_resources(home):
    """A resource folder for the host and the case alike: the resources the flow runs with, an
    image for each program location of 4 KiB (bytes that differ from block to block) and the
    bootloader's security header. Returns its path."""
    folder = os.path.join(home, "resources")
    shutil.copytree(RESOURCES, folder)
    image = bytes((1 + (i // 32) * 7 + (i % 32)) % 0xFF for i in range(4096))
    for location in (1, 2):
        with open(os.path.join(folder, "FW_Ver_02_05_04_iOS_location%d.bin" % location), "wb") as out:
            out.write(image)
    with open(os.path.join(folder, "bootloader.json"), "w") as out:
        json.dump({"securityHeader": "5AC317E9"}, out)
    return folder


# The element showing a text, for taps and for the screen checks' list of what must be reachable.
TEXT = "//span[normalize-space(text())='%s']"
# The last such element: the one of an alert over a screen that shows the same text.
LAST = "(//span[normalize-space(text())='%s'])[last()]"


def open_from_menu(browser, entry):
    browser.click("#menu")
    until(lambda: browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["xpath", TEXT % entry]}),
          "the menu")
    browser.look("menu", needs=[TEXT % entry, TEXT % "Cancel"])
    browser.click_xpath(TEXT % entry, entry)


def script(browser, source, *args):
    return browser.call("POST", "/execute/sync", {"script": source, "args": list(args)})


# Where a list is scrolled to, and how far it can be: its offset and its end.
_SCROLLED = """
    const el = document.querySelector(arguments[0]);
    return el ? { offset: Number(el.dataset.oy || 0), end: Number(el.dataset.ch) - Number(el.dataset.h) } : null;
"""


def scroll_to_end(browser, selector, what):
    """Drags a list up until it is drawn at its end, each drag waited for until it has moved the
    list on, however slowly the machine draws it."""
    # A control the keys reached in the list is scrolled into sight first: the drags start from there.
    until(lambda: script(browser, keys._IN_SIGHT), "%s: the focused control in sight" % what)
    for _ in range(15):
        now = until(lambda: script(browser, _SCROLLED, selector), what)
        if now["offset"] >= now["end"] - 0.5:
            return
        browser.swipe(selector, 0, -300, what)
        until(lambda: (lambda s: s and s["offset"] > now["offset"])(script(browser, _SCROLLED, selector)),
              "%s: a drag moving it on from %g" % (what, now["offset"]))
    raise Failure("%s: 15 drags did not bring it to its end" % what)


def keyboard_over(browser, field, screen):
    """The keyboard shown for a field: the screen is checked with it up, then it is hidden."""
    browser.click(field)
    until(lambda: script(browser, "return !!document.getElementById('keyboard-hide')"), "the keyboard")
    browser.look(screen + " with the keyboard", needs=["#keyboard-hide", field])


def hide_keyboard(browser):
    browser.click("#keyboard-hide")
    until(lambda: not script(browser, "return !!document.getElementById('keyboard-hide')"), "the keyboard going")


def radio_image(browser, radio):
    return script(browser, "const i = document.querySelector(arguments[0] + ' img');"
                           "return i ? decodeURIComponent(i.getAttribute('src').split('/').pop()) : null;", radio)


# The rows of a list, each at its place in the list's content, and whether every text of the
# row is drawn whole inside the list's frame; the list's offset and the page's own scrolling.
_ROWS_IN_SIGHT = """
    const list = document.querySelector(arguments[0]);
    const sight = list.getBoundingClientRect();
    const offset = Number(list.dataset.oy || 0);
    return { offset: offset, end: Number(list.dataset.ch) - Number(list.dataset.h), page: window.scrollY,
             rows: Array.from(list.querySelectorAll('.k-tableCell')).map(function (cell) {
      const texts = Array.from(cell.querySelectorAll('.t')).filter(function (t) { return t.textContent.trim(); });
      return { at: Math.round(cell.getBoundingClientRect().top - sight.top + offset), whole: texts.length > 0 &&
               texts.every(function (t) {
                 const r = t.getBoundingClientRect();
                 return r.top >= sight.top - 1 && r.bottom <= sight.bottom + 1;
               }) };
    }) };
"""


def rows_read_by_keys(browser, what, list_css, start_css):
    """With focus on a control inside a list (a section's button), the arrow, page and End and
    Home keys scroll that list, not the page, and focus stays put: every row's text comes whole
    into the list's sight on the way down. Each key is waited for until the list is drawn moved
    on by it, however slowly the machine draws; the walk ends at the list's end."""
    # Tab's arrival scrolls the control into sight: the keys start from there.
    keys._in_sight(browser, what, keys.tab_to(browser, start_css, what="the first control of " + what))
    start = script(browser, _ROWS_IN_SIGHT, list_css)
    seen = set(r["at"] for r in start["rows"] if r["whole"])
    now = start
    for key in [keys.DOWN] + [keys.PAGE_DOWN] * 80:
        if len(seen) == len(now["rows"]) or now["offset"] >= now["end"] - 0.5:
            break
        before = now["offset"]
        keys.press(browser, key)
        try:
            now = until(lambda: (lambda n: n if n["offset"] > before else None)(script(browser, _ROWS_IN_SIGHT, list_css)),
                        "%s: %s scrolling the list down from %g (its end at %g)"
                        % (what, keys.NAMES.get(key, repr(key)), before, now["end"]))
        except Failure as failure:
            raise Failure("%s; the list drawn at %g, focus on %r" % (
                failure, script(browser, _ROWS_IN_SIGHT, list_css)["offset"], keys.focused(browser)))
        if now["page"] != start["page"]:
            raise Failure("%s: the keys scrolled the page by %r" % (what, now["page"] - start["page"]))
        seen |= set(r["at"] for r in now["rows"] if r["whole"])
    unread = [r["at"] for r in now["rows"] if r["at"] not in seen]
    if unread:
        raise Failure("%s: the rows at %r never came whole into sight by the keys (the list drawn at %g of %g)"
                      % (what, unread, now["offset"], now["end"]))
    keys.press(browser, keys.HOME)
    until(lambda: script(browser, _ROWS_IN_SIGHT, list_css)["offset"] == 0, "%s: Home scrolling the list back" % what)
    keys.press(browser, keys.END)
    until(lambda: (lambda n: n["offset"] >= n["end"] - 0.5)(script(browser, _ROWS_IN_SIGHT, list_css)),
          "%s: End scrolling the list to its end" % what)
    if not script(browser, "return document.activeElement.matches(arguments[0])", start_css):
        raise Failure("%s: the keys scrolling the list took focus off %s" % (what, start_css))


def visit_menu_screens(browser):
    """The information screen with every section open, and the power-management screen with
    its help alerts, its error alert and the keyboard."""
    seen.home_still_beneath(browser, "the information screen", lambda: (
        open_from_menu(browser, "Information"), until(lambda: browser.find("#information-ok"), "the information screen")))
    browser.look("information", needs=["#information-ok"])
    sections = script(browser, "return document.querySelectorAll('[id^=information-section-]').length")
    # From the last up: an open section pushes only those below it down.
    for section in reversed(range(sections)):
        selector = "#information-section-%d" % section
        before = script(browser, "return document.querySelectorAll('#information-table .k-tableCell').length")
        browser.click(selector)
        until(lambda: script(browser, "return document.querySelectorAll('#information-table .k-tableCell').length")
              != before, "the section %d opening" % section)
    browser.look("information, every section open", needs=["#information-ok"])
    dots_unheard(browser, "the information screen")
    keys.tab_through(browser, "information, every section open")
    rows_read_by_keys(browser, "information, every section open", "#information-table", "#information-section-0")
    expanded = lambda: script(browser, "const m = {}; document.querySelectorAll('[id^=information-section-]')"
                                       ".forEach(function (h) { m['#' + h.id] = h.getAttribute('aria-expanded'); });"
                                       "return m;")
    before = expanded()

    def toggled(header):
        now = expanded()
        return now[header] != before[header] and all(now[h] == before[h] for h in now if h != header)

    def again(header):
        keys.click_drawn(browser, "[id^=information-section-]", header)
        until(lambda: expanded() == before, "the section %s opening again" % header)
    keys.clicks_after_keys(browser, "information, every section open", "[id^=information-section-]", toggled, again)
    # A click on a section's button, then Tab or Shift+Tab: the controls after and before it
    # (clicked twice, the section is open again).
    drawn = [c["name"] for c in script(browser, keys._DRAWN, "[id^=information-section-]")]
    if not drawn:
        raise Failure("information: no section's button drawn to click")
    keys.click_then_keys(browser, "information, every section open", drawn[len(drawn) // 2])
    until(lambda: expanded() == before, "the section clicked twice open again")
    scroll_to_end(browser, "#information-table", "the information list")
    browser.look("information, scrolled to the end", needs=["#information-ok"])
    browser.click("#information-ok")
    until(lambda: not browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["css", "#information-ok"]}),
          "the information screen closing")

    def radios_chosen(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for radio in ("#advance-radio", "#basic-radio"):
                browser.click(radio)
                time.sleep(0.3)
    # The radios chosen by turns meanwhile: the screen is drawn anew, the home screen beneath not.
    seen.home_still_beneath(browser, "the power-management screen", lambda: (
        open_from_menu(browser, "Power Management"), until(lambda: browser.find("#apply"), "the power-management screen")),
        meanwhile=radios_chosen)
    needs = ["#basic-radio", "#advance-radio", "#basic-info", "#advance-info", "#tablet-battery-low", "#apply"]
    browser.look("power management", needs=needs)
    # The threshold in force is the field's own text, not a grey hint that Apply refuses.
    shown = script(browser, "const t = document.querySelector('#tablet-battery-low .t');"
                            "return t ? [t.textContent, t.classList.contains('ph')] : null;")
    if shown != ["60", False]:
        raise Failure("the phone's low level field shows %r (text, placeholder?), not the 60 in force" % (shown,))
    # A radio's words choose it.
    for words, radio, other in (("Advanced Algorithm", "#advance-radio", "#basic-radio"),
                                ("Basic Algorithm", "#basic-radio", "#advance-radio")):
        browser.click_xpath(TEXT % words, words)
        until(lambda: radio_image(browser, radio) == "Select" and radio_image(browser, other) == "Deselect",
              "a tap on %r choosing its radio" % words)
    for help_button, title in (("#basic-info", "Basic Algorithm"), ("#advance-info", "Advanced Algorithm")):
        browser.click(help_button)
        until(lambda: browser.call("POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["xpath", TEXT % "Ok"]}),
              "the help alert")
        # The title and Ok must be on the screen: a card taller than the screen put them out of reach.
        browser.look(title + " help", needs=[LAST % title, TEXT % "Ok"])
        help_alert_focus(browser, "the %s help opened by the mouse" % title)
        browser.click_xpath(TEXT % "Ok", "Ok")
        until(lambda: not browser.call("POST", "/execute/sync",
                                       {"script": Browser._CENTRE, "args": ["xpath", TEXT % "Ok"]}),
              "the help alert closing")
    # A click on the blank space above Cancel, then Tab or Shift+Tab: Cancel and the control
    # before it, not the first of the screen nor the page around the phone.
    keys.click_beside_then_keys(browser, "power management", "#power-cancel")
    # A click on the field, then Tab or Shift+Tab: the controls after and before it, not the
    # first of the screen.
    keys.click_then_keys(browser, "power management", "#tablet-battery-low")
    until(lambda: not script(browser, Browser._CENTRE, "css", "#keyboard-hide"), "the keyboard going with the field's editing")
    # The keyboard over the screen; an emptied field is refused with an alert.
    keyboard_over(browser, "#tablet-battery-low", "power management")
    browser.type_keys("\ue003\ue003")
    until(lambda: script(browser, "const t = document.querySelector('#tablet-battery-low .t');"
                                  "return t && t.classList.contains('ph');"), "the field emptied")
    hide_keyboard(browser)
    browser.click("#apply")
    until(lambda: script(browser, Browser._CENTRE, "xpath", TEXT % "Ok"), "the refusal")
    browser.look("power management refusing an empty level", needs=[TEXT % "Ok"])
    browser.click_xpath(TEXT % "Ok", "Ok")
    until(lambda: not script(browser, Browser._CENTRE, "xpath", TEXT % "Ok"), "the refusal closing")
    browser.click("#power-cancel")
    until(lambda: not script(browser, Browser._CENTRE, "css", "#apply"), "the screen cancelled")
    # Opened again, the field shows the 60 in force, and Apply with nothing typed applies it.
    open_from_menu(browser, "Power Management")
    until(lambda: browser.find("#apply"), "the power-management screen again")
    browser.click("#apply")
    until(lambda: browser.text("#connection-status") == "Connected" and not browser.call(
        "POST", "/execute/sync", {"script": Browser._CENTRE, "args": ["css", "#apply"]}), "the screen closing")


def visit_sensor_list(browser):
    """The sensor calibration list, opened from the menu over the home screen and closed by its
    back button."""
    seen.home_still_beneath(browser, "the sensor calibration list", lambda: (
        open_from_menu(browser, "Sensor Calibration"), until(lambda: browser.find("#sensor-list"), "the sensor list")))
    browser.look("sensor calibration list", needs=["#back-button"])
    browser.click("#back-button")
    until(lambda: not script(browser, Browser._CENTRE, "css", "#sensor-list"), "the sensor list closing")


# The page drawn in the lower half, by what lies under the middle of its first view, and the
# dot the keyboard is on.
_LOWER_PAGE = """
    const drawn = function (id) {
      const el = document.getElementById(id);
      if (!el) return false;
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!top && el.contains(top);
    };
    const f = document.activeElement;
    const selected = document.querySelector('[role=tab][aria-selected=true]');
    return { buttons: drawn('button-stack'), battery: drawn('case-ring'),
             focus: f && f.getAttribute('role') === 'tab' ? f.getAttribute('aria-label') : null,
             selected: selected ? selected.getAttribute('aria-label') : null };
"""


def lower_pages_by_keyboard(browser):
    """Each lower page is reached by keyboard alone and announced: its dots are tabs named by
    their pages, the arrow, Home and End keys go along them, and the page chosen is drawn."""
    tab = keys.tab_to(browser, "[role=tab]", what="the lower pages' dots")
    names = script(browser, "return Array.from(document.activeElement.parentElement.querySelectorAll('[role=tab]'))"
                            ".map(function (t) { return t.getAttribute('aria-label'); });")
    if len(names) < 2 or len(set(names)) != len(names) or not all(names):
        raise Failure("the lower pages' dots are named %r" % names)
    for key, page, shown in ((keys.RIGHT, names[1], "battery"), (keys.HOME, names[0], "buttons"),
                             (keys.END, names[1], "battery"), (keys.LEFT, names[0], "buttons")):
        keys.press(browser, key)
        # The dot is marked chosen by the app's redraw, which can come after the page is drawn
        # and the browser has moved focus: the announcement below reads that mark.
        until(lambda: (lambda s: s[shown] and s["focus"] == page and s["selected"] == page and s)(
                  script(browser, _LOWER_PAGE)),
              "%s drawn after %s, focus on its dot, the dot chosen" % (page, keys.NAMES.get(key, repr(key))))
        heard = keys.accessible(browser, "[role=tab][aria-selected=true]")
        if (heard["role"], heard["name"], heard.get("selected"), heard.get("focused")) != ("tab", page, True, True):
            raise Failure("the dot of %r is announced as %r" % (page, heard))
        if shown == "battery" and key == keys.RIGHT:
            browser.look("batteries, by keyboard", needs=["#case-ring", "[role=tab]"])
    if not tab["ring"]:
        raise Failure("the focused dot shows no ring")


def visit_lower_pages(browser):
    """The lower pages of the home screen: the button presses, then the batteries, by keyboard
    and by a swipe."""
    until(lambda: browser.find("#button-stack"), "the button-press page")
    browser.look("button presses")
    idle_controls_unheard(browser)
    lower_pages_by_keyboard(browser)
    browser.swipe("#button-stack", -250, 0, "the button-press page")
    until(lambda: browser.find("#case-ring"), "the battery page")
    browser.look("batteries")
    # This machine reports no level for the phone: its ring says so rather than staying blank.
    level = script(browser, "const r = document.getElementById('phone-ring'); return r ? r.textContent.trim() : null;")
    if not level:
        raise Failure("the phone ring shows nothing for an unknown level")
    # The dash is named, and by what it shows.
    name = script(browser, "const t = document.querySelector('#phone-ring [aria-label]');"
                           "return t ? t.getAttribute('aria-label') : null;")
    if not name or level not in name:
        raise Failure("the phone ring's %r is named %r" % (level, name))


def check_enrolment(browser, code):
    """The enrolment screen hides the home screen fully, a press on its code selects nothing (the
    keyboard selects it for copying), and its countdown button is named after what it shows."""
    alpha = script(browser, """
        // The first view behind the code that draws a ground: the enrolment screen's own.
        const screen = document.getElementById('screen');
        const s = screen.getBoundingClientRect();
        for (let el = document.getElementById('registration-code'); el && el !== screen; el = el.parentElement) {
          const m = getComputedStyle(el).backgroundColor.match(/[\\d.]+/g) || [];
          const alpha = m.length > 3 ? Number(m[3]) : (m.length ? 1 : 0);
          if (!alpha) continue;
          const r = el.getBoundingClientRect();
          // Below the navigation bar, to the screen's foot and across it.
          if (r.width < s.width - 1 || r.bottom < s.bottom - 1 || r.top > s.top + 64) {
            return 'a ground of ' + r.width + 'x' + r.height;
          }
          return alpha * Number(getComputedStyle(el).opacity);
        }
        return 0;""")
    if alpha != 1:
        raise Failure("the enrolment screen is %r opaque: the home screen shows through" % alpha)
    # A press of the mouse on read-only text is a tap: a click, a double click or a drag across
    # the serial number or the code selects nothing (Tab's arrival selects them, below).
    for css in ("#registration-serial .t", "#registration-code .t"):
        script(browser, "window.getSelection().removeAllRanges()")
        centre = script(browser, Browser._CENTRE, "css", css)
        browser.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "finger", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": centre[0], "y": centre[1], "origin": "viewport"},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerMove", "x": centre[0] + 40, "y": centre[1], "origin": "viewport", "duration": 50},
                        {"type": "pointerUp", "button": 0}]}]})
        if keys.selected_text(browser):
            raise Failure("a press on %s selected %r" % (css, keys.selected_text(browser)))

    texts_by_keyboard(browser, code)

    def named_after_title():
        state = script(browser, "const b = document.getElementById('registration-retry');"
                                "return b ? [b.textContent.trim(), b.getAttribute('aria-label') || ''] : null;")
        return state and state[0] and state[0] in state[1] and state
    until(named_after_title, "the countdown button named after the time it shows")
    # Until it runs out the countdown cannot be used: a screen reader must not announce it as a
    # working button that Tab never reaches and a click does not use.
    retry = keys.accessible(browser, "#registration-retry")
    if retry["role"] == "button" and not retry.get("disabled") and not retry.get("focusable"):
        raise Failure("the countdown %r is announced as a working button, yet takes no focus: %r" % (retry["name"], retry))


def texts_by_keyboard(browser, code):
    """The serial number and the registration code are reached by Tab, announced as read-only
    text boxes holding them, and selected for copying as a page's read-only field is: when Tab
    reaches them, and by Ctrl+A there."""
    for css, what in (("#registration-serial", "the serial number"), ("#registration-code", "the registration code")):
        keys.tab_to(browser, css, what=what)
        shown = browser.text(css)
        seen = keys.accessible(browser, css)
        if (seen["role"], seen.get("readonly"), seen.get("focused"), seen["value"]) != ("textbox", True, True, shown) \
                or not seen["name"]:
            raise Failure("%s %r, reached by Tab, is announced as %r" % (what, shown, seen))
        if keys.selected_text(browser) != shown:
            raise Failure("%s %r reached by Tab is not selected for copying (selected: %r)"
                          % (what, shown, keys.selected_text(browser)))
        # The countdown beside the code redraws the screen every second: the selection must
        # outlive that, or there is no time to copy it.
        time.sleep(1.5)
        if keys.selected_text(browser) != shown:
            raise Failure("%s's selection ended with the next redraw (left: %r)" % (what, keys.selected_text(browser)))
        script(browser, "window.getSelection().removeAllRanges()")
        keys.select_all(browser)
        if keys.selected_text(browser) != shown:
            raise Failure("Ctrl+A on %s %r selects %r" % (what, shown, keys.selected_text(browser)))
    if keys.selected_text(browser) != str(code).strip():
        raise Failure("the registration code %r is not the one selected by keyboard" % code)
    script(browser, "window.getSelection().removeAllRanges()")


def card_in_sight(browser, kind):
    """Swipes the cards' pages until the card of `kind` lies wholly on the screen."""
    # Pages a Tab just turned, or a swipe let go of, are judged once drawn where they stop: a
    # look before that finds the card where it was.
    browser.checks.at_rest("the cards")

    def shown():
        return script(browser, """
            const s = document.getElementById('screen').getBoundingClientRect();
            const c = document.getElementById(arguments[0]);
            if (!c) return null;
            const r = c.getBoundingClientRect();
            return [r.left >= s.left - 1 && r.right <= s.right + 1 ? 0 : (r.left < s.left ? 1 : -1)];""",
                      "card-" + kind)
    for _ in range(6):
        side = until(shown, "the card " + kind)[0]
        if side == 0:
            return
        browser.swipe("#peripherals", 250 * side, 0, "the cards")
        # The pages settle on one page or the other after the finger lifts.
        browser.checks.at_rest("the cards after a swipe")
    raise Failure("the card %s never came into sight" % kind)


def check_power_list(browser, kind):
    """A card's power-mode list: as wide as its longest row, clear of its label, marking the mode
    in force, and checked as drawn."""
    card_in_sight(browser, kind)
    current = until(lambda: browser.text("#power-mode-" + kind), "the power mode of " + kind)
    browser.click("#power-button-" + kind)
    until(lambda: script(browser, "return document.querySelectorAll('.k-dropDownRow').length") == 5,
          "the power-mode list of " + kind)
    browser.look("power-mode list of %s open" % kind,
                 needs=["(//*[contains(@class,'k-dropDownRow')])[%d]" % i for i in range(1, 6)])
    layout = script(browser, """
        const label = document.getElementById(arguments[0]).getBoundingClientRect();
        const rows = Array.from(document.querySelectorAll('.k-dropDownRow'));
        const clear = rows.every(function (r) { const b = r.getBoundingClientRect();
          return b.bottom <= label.top + 0.5 || b.top >= label.bottom - 0.5 ||
                 b.right <= label.left + 0.5 || b.left >= label.right - 0.5; });
        const current = rows.filter(function (r) { return r.getAttribute('aria-selected') === 'true'; })
                            .map(function (r) { return r.textContent.trim(); });
        const colours = new Set(rows.map(function (r) { return getComputedStyle(r).backgroundColor; }));
        return { clear: clear, current: current, marked: colours.size > 1 };""", "power-mode-" + kind)
    if not layout["clear"]:
        raise Failure("the open power-mode list of %s covers its own label" % kind)
    if layout["current"] != [current] or not layout["marked"]:
        raise Failure("the open list of %s does not mark the mode in force, %s: %r" % (kind, current, layout))
    # Beneath its open list the button is hidden from assistive technology; it says it is open.
    state = script(browser, "return document.getElementById(arguments[0]).getAttribute('aria-expanded')",
                   "power-button-" + kind)
    if state != "true":
        raise Failure("the power button of %s says aria-expanded=%r over its open list" % (kind, state))
    # A tap beside the list closes it.
    screen = browser.call("GET", "/element/%s/rect" % browser.find("#screen"))
    browser.tap(int(screen["x"] + screen["width"] / 2), int(screen["y"] + 40))
    until(lambda: script(browser, "return document.querySelectorAll('.k-dropDownRow').length") == 0,
          "the power-mode list of %s closing" % kind)


# Each card's power button: its id's kind, its name, the mode its label shows, and whether it opens.
_POWER_BUTTONS = """
    return Array.from(document.querySelectorAll('#screen [id^=power-button-]')).map(function (b) {
      const kind = b.id.slice('power-button-'.length);
      const mode = document.getElementById('power-mode-' + kind);
      return { kind: kind, name: b.getAttribute('aria-label'), shown: mode ? mode.textContent.trim() : null,
               fixed: b.getAttribute('aria-disabled') === 'true' };
    });
"""


def power_modes_heard(browser, what):
    """Each card's power mode is one control to a screen reader, heard with the mode in force and
    whether its list is open: a combo box named after its card, unavailable where the mode is
    fixed; not a group of that name around the mode with an empty button of the same name."""
    buttons = script(browser, _POWER_BUTTONS)
    if len(buttons) < 3 or all(b["fixed"] for b in buttons) or not any(b["fixed"] for b in buttons):
        raise Failure("%s: the power buttons %r: this check proves nothing" % (what, buttons))
    nodes = keys.heard(browser)
    for button in buttons:
        seen = keys.heard_once(browser, "%s, %s" % (what, button["kind"]), name=button["name"], nodes=nodes)
        said = (seen["role"], seen["value"], seen.get("expanded"), seen.get("hasPopup"), bool(seen.get("disabled")))
        if said != ("combobox", button["shown"], False, "listbox", button["fixed"]):
            raise Failure("%s: the power mode of %s showing %r (fixed: %r) is announced as %r"
                          % (what, button["kind"], button["shown"], button["fixed"], seen))


def check_power_lists(browser):
    """Every card's power-mode list that opens, page by page; the buttons are told apart by name."""
    power_modes_heard(browser, "home")
    # A card whose power mode is fixed announces its button as unavailable; the others open.
    kinds = script(browser, "return Array.from(document.querySelectorAll('[id^=power-button-]:not([aria-disabled=true])'))"
                            ".map(function (b) { return b.id.slice('power-button-'.length); });")
    names = script(browser, "return Array.from(document.querySelectorAll('[id^=power-button-]'))"
                            ".map(function (b) { return b.getAttribute('aria-label') || b.textContent; });")
    if len(set(names)) != len(names):
        raise Failure("the power-mode buttons share names: %r" % names)
    if "zebraBCS" not in kinds or "idTech4880" not in kinds:
        raise Failure("the power-mode buttons of the scanner and the card reader are missing: %r" % kinds)
    for kind in kinds:
        check_power_list(browser, kind)
    power_modes_heard(browser, "home, every list opened and closed")


# The cards drawn wholly inside the cards' box (which clips them), where the box's own scrolling
# is the app's alone, and the page the dots below the cards mark.
_CARDS = """
    const box = document.getElementById('peripherals');
    const b = box.getBoundingClientRect();
    const cards = Array.from(box.querySelectorAll('[id^=card-]'));
    const shown = cards.filter(function (c) {
      const r = c.getBoundingClientRect();
      return r.width > 0 && r.left >= b.left - 1 && r.right <= b.right + 1;
    }).map(function (c) { return c.id; });
    const dots = Array.from(document.querySelectorAll('#upper-pages .dot'));
    return { cards: cards.map(function (c) { return c.id; }), shown: box.scrollLeft ? [] : shown, pages: dots.length,
             page: dots.findIndex(function (d) { return d.classList.contains('current'); }),
             focused: document.activeElement === box };
"""


def cards_by_keyboard(browser):
    """Every page of the cards is reached by keyboard alone, whatever controls its cards hold:
    their pager takes focus, the arrow keys turn its pages, and each page is drawn and marked by
    the dots as a swipe would."""
    keys.tab_to(browser, "#peripherals", what="the cards' pages")
    first = script(browser, _CARDS)
    if first["pages"] < 2 or first["page"] != 0:
        raise Failure("the cards are not on the first of several pages (%r): this check proves nothing" % first)
    seen = set(first["shown"])
    for page in range(1, first["pages"]):
        keys.press(browser, keys.RIGHT)
        now = until(lambda: (lambda c: c["page"] == page and c["shown"] and c)(script(browser, _CARDS)),
                    "page %d of the cards after Right" % (page + 1))
        seen |= set(now["shown"])
    missing = set(first["cards"]) - seen
    if missing or not now["focused"]:
        raise Failure("the arrow keys never brought %r into sight (focus kept: %r)" % (sorted(missing), now["focused"]))
    keys.press(browser, keys.HOME)
    until(lambda: (lambda c: c["page"] == 0 and set(c["shown"]) == set(first["shown"]))(script(browser, _CARDS)),
          "Home bringing the first page of cards back")


def pages_agree(browser):
    """The cards' page dots mark the page of cards drawn."""
    state = script(browser, """
        const pager = document.getElementById('peripherals');
        const dots = Array.from(document.querySelectorAll('#upper-pages .dot'));
        if (!pager || dots.length < 2) return null;
        const drawn = Math.round((Number(pager.dataset.ox || 0) + pager.scrollLeft) / pager.clientWidth);
        return [drawn, dots.findIndex(function (d) { return d.classList.contains('current'); })];""")
    if state and state[0] != state[1]:
        raise Failure("the cards drawn are page %d, the dots mark page %d" % (state[0] + 1, state[1] + 1))


def keyboard_flow(browser):
    """The home screen with the keyboard alone: the menu opened and closed with Escape, the
    information screen with a section opened by Enter (and announced open), standing still over
    the idle home screen; the power-management screen with its radios chosen by Space and a help
    alert closed by Escape. Focus goes into each alert and screen and comes back to the control
    that opened it. After the keyboard, a click on a card's drawn power button opens its list."""
    cards_by_keyboard(browser)
    rows = lambda: script(browser, "return document.querySelectorAll('.k-dropDownRow').length")
    # A list opened by the mouse and closed with Escape: focus on the button that opened it.
    card_in_sight(browser, "idTech4880")
    browser.click("#power-button-idTech4880")
    until(lambda: rows() == 5, "the card reader's list opened by the mouse")
    keys.press(browser, keys.ESCAPE)
    until(lambda: rows() == 0, "Escape closing the card reader's list")
    keys.back_on(browser, "#power-button-idTech4880", what="the power button, after Escape on its list")

    keys.tab_through(browser, "home")
    pages_agree(browser)

    def opened_own_list(button):
        # The list of the card clicked: the mode it marks is the one that card shows.
        return rows() == 5 and script(browser, """
            const mode = document.getElementById(arguments[0].replace('#power-button-', 'power-mode-'));
            const marked = document.querySelector('.k-dropDownRow[aria-selected=true]');
            return !!mode && !!marked && marked.textContent.trim() === mode.textContent.trim();""", button)

    def escape_back(button):
        keys.press(browser, keys.ESCAPE)
        until(lambda: rows() == 0, "Escape closing the list of %s" % button)
        keys.back_on(browser, button, what="%s, after Escape on its list opened by the mouse" % button)
    keys.clicks_after_keys(browser, "home", "[id^=power-button-]:not([aria-disabled=true])", opened_own_list,
                           escape_back)
    # A mode chosen by keyboard: focus comes back to the card's button, not to the top.
    for mode, shown in (("Off On Sleep", "Off"), ("On", "On")):
        keys.activate(browser, "#power-button-idTech4880", what="the card reader's power button")
        until(lambda: rows() == 5, "the card reader's list")
        keys.activate(browser, "[role=option]", mode, mode)
        until(lambda: browser.text("#power-mode-idTech4880") == shown, "the end cap switched to %s" % shown)
        keys.back_on(browser, "#power-button-idTech4880", what="the power button, after choosing %s" % mode)
    keys.activate(browser, "#menu", what="Menu")
    keys.in_dialog(browser, "the menu")
    keys.tab_through(browser, "menu")
    keys.press(browser, keys.ESCAPE)
    keys.back_on(browser, "#menu", what="Menu, after Escape")

    keys.press(browser, keys.ENTER)
    # Tab pressed before the menu is drawn would move focus on from Menu, and the menu would then
    # give focus back to that control when it closes.
    keys.in_dialog(browser, "the menu, opened by Enter")
    keys.activate(browser, "[role=button]", "Information", "Information")
    until(lambda: browser.find("#information-ok"), "the information screen")
    keys.tab_through(browser, "information")
    header = keys.tab_to(browser, "#information-section-0", what="the first section")
    expanded = lambda: script(browser, "return document.getElementById('information-section-0').getAttribute('aria-expanded')")
    if header["role"] != "button" or expanded() != "false":
        raise Failure("the section header is %r, expanded %r: not a collapsed button" % (header["role"], expanded()))
    keys.press(browser, keys.ENTER)
    until(lambda: expanded() == "true", "Enter opening the section, announced open")
    keys.back_on(browser, "#information-section-0", what="the section header, after its list reloaded")
    browser.checks.still("information over the home screen")
    keys.activate(browser, "#information-ok", what="OK")
    until(lambda: not script(browser, Browser._CENTRE, "css", "#information-ok"), "the information screen closing")
    keys.back_on(browser, "#menu", what="Menu, after the information screen")

    keys.press(browser, keys.ENTER)
    keys.in_dialog(browser, "the menu, opened by Enter")
    keys.activate(browser, "[role=button]", "Power Management", "Power Management")
    until(lambda: browser.find("#apply"), "the power-management screen")
    keys.tab_through(browser, "power management")
    radios = lambda: script(browser, "return ['basic-radio', 'advance-radio'].map(function (id) {"
                                     " const r = document.getElementById(id);"
                                     " return [r.getAttribute('role'), r.getAttribute('aria-checked')]; });")
    if radios() != [["radio", "true"], ["radio", "false"]]:
        raise Failure("the power radios are %r, not radios with the basic one checked" % radios())
    keys.activate(browser, "#advance-radio", what="the advanced radio", key=keys.SPACE)
    until(lambda: radios() == [["radio", "false"], ["radio", "true"]], "Space checking the advanced radio")
    keys.activate(browser, "#basic-radio", what="the basic radio", key=keys.SPACE)
    until(lambda: radios() == [["radio", "true"], ["radio", "false"]], "Space checking the basic radio")
    keys_stay_with_the_focus(browser)
    keys.activate(browser, "#advance-info", what="the help of the advanced algorithm")
    keys.in_dialog(browser, "the help alert")
    help_alert_focus(browser, "the advanced algorithm's help")
    browser.look("Advanced Algorithm help, by keyboard", needs=["[role=alertdialog]"])
    keys.press(browser, keys.ESCAPE)
    keys.back_on(browser, "#advance-info", what="the help button")
    help_text_by_keyboard(browser)
    keys.activate(browser, "#power-cancel", what="Cancel")
    until(lambda: not script(browser, Browser._CENTRE, "css", "#apply"), "the screen cancelled")
    keys.back_on(browser, "#menu", what="Menu, after the power-management screen")



# The phone's battery-low field: what it shows, whether it is being edited, and the keyboard.
_FIELD = """
    const f = document.getElementById('tablet-battery-low');
    return f && { text: f.textContent.trim(), editing: f.classList.contains('focused'),
                  keyboard: !!document.getElementById('keyboard-hide') };
"""
BACKSPACE = "\ue003"


def keys_stay_with_the_focus(browser):
    """A field left with Tab ends its editing, whether Enter or a click began it, and the keys
    typed after reach the control Tab went to, not the field."""
    field = lambda: script(browser, _FIELD)
    keys.activate(browser, "#tablet-battery-low", what="the phone's battery-low field")
    until(lambda: field()["editing"] and field()["keyboard"], "Enter beginning to edit the field")
    keys.press(browser, BACKSPACE, BACKSPACE, BACKSPACE, "4", "5")
    until(lambda: field()["text"] == "45", "typing 45 into the field")
    keys.press(browser, keys.TAB)
    until(lambda: not field()["editing"] and not field()["keyboard"], "Tab ending the field's editing")
    now = keys.focused(browser)
    if now["id"] == "tablet-battery-low" or now["role"] != "radio":
        raise Failure("Tab from the field went to %r, not on to a radio" % now)
    checked = lambda: script(browser, "return document.getElementById(arguments[0]).getAttribute('aria-checked')",
                             now["id"])
    if checked() != "false":
        raise Failure("the radio after the field, %r, is already chosen: this check proves nothing" % now["id"])
    # Space last: once it has chosen the radio, the keys before it have been handled too.
    keys.press(browser, "1", BACKSPACE, BACKSPACE, keys.SPACE)
    until(lambda: checked() == "true", "Space choosing %r" % now["id"])
    if field()["text"] != "45" or keys.focused(browser)["id"] != now["id"]:
        raise Failure("keys typed on %r reached the field: it reads %r" % (now["id"], field()["text"]))
    keys.activate(browser, "#basic-radio", what="the basic radio", key=keys.SPACE)
    until(lambda: checked() == "false", "Space choosing the basic radio again")
    # Begun by a click, the editing ends with Tab as well.
    browser.click("#tablet-battery-low")
    until(lambda: field()["editing"] and field()["keyboard"], "a click beginning to edit the field")
    keys.press(browser, keys.TAB)
    until(lambda: not field()["editing"] and not field()["keyboard"], "Tab ending the editing a click began")


# The help alert's text box and where the last line of its message is drawn.
_HELP_TEXT = """
    const box = document.querySelector('[role=alertdialog] [data-ch]');
    if (!box) return null;
    const b = box.getBoundingClientRect();
    const texts = box.querySelectorAll('.t');
    const last = texts[texts.length - 1];
    const range = document.createRange();
    range.selectNodeContents(last);
    const lines = Array.from(range.getClientRects());
    const end = lines[lines.length - 1];
    const top = document.elementFromPoint(end.left + end.width / 2, end.top + end.height / 2);
    return { holds: Number(box.dataset.ch), shows: b.height, offset: Number(box.dataset.oy || 0),
             browserScrolled: box.scrollTop, lastLineSeen: end.top >= b.top - 1 && end.bottom <= b.bottom + 1 &&
             !!top && last.contains(top), focused: document.activeElement === box };
"""


# The boxes of the alert shown that take focus to scroll: their place, whether every line of
# their text is drawn inside them already.
_ALERT_SCROLLERS = """
    return Array.from(document.querySelectorAll('[role=alertdialog] [data-ch][tabindex="0"]')).map(function (box) {
      const b = box.getBoundingClientRect();
      const lines = [];
      box.querySelectorAll('.t').forEach(function (t) {
        const range = document.createRange();
        range.selectNodeContents(t);
        lines.push.apply(lines, Array.from(range.getClientRects()));
      });
      return { path: box.dataset.p, holds: Number(box.dataset.ch), shows: b.height,
               allSeen: lines.every(function (l) { return l.top >= b.top - 1 && l.bottom <= b.bottom + 1; }) };
    });
"""


def help_alert_focus(browser, what):
    """A help alert opens with focus on its button; a box of its text takes focus only when
    some of the text lies beyond it to scroll to, and is named for a screen reader."""
    now = until(lambda: (lambda f: f and f["dialog"] and f)(keys.focused(browser)), "focus in " + what)
    if (now["role"], now["name"]) != ("button", "Ok"):
        raise Failure("%s opens with focus on %r (%s), not on Ok" % (what, now["name"], now["role"]))
    for box in script(browser, _ALERT_SCROLLERS):
        if box["allSeen"]:
            raise Failure("%s: a box that shows every line of its text takes focus to scroll %gpx: %r"
                          % (what, box["holds"] - box["shows"], box))
        seen = keys.accessible(browser, '[data-p="%s"]' % box["path"])
        if not seen or not seen["name"].strip():
            raise Failure("%s: the box of text that takes focus is announced without a name: %r" % (what, seen))


def help_text_by_keyboard(browser):
    """The basic algorithm's help runs past its box: a keyboard user reaches the box and reads
    it to its last line with End, and back with Home."""
    keys.activate(browser, "#basic-info", what="the help of the basic algorithm")
    keys.in_dialog(browser, "the basic algorithm's help")
    help_alert_focus(browser, "the basic algorithm's help")
    text = until(lambda: script(browser, _HELP_TEXT), "the help text")
    if text["holds"] <= text["shows"] + 1 or text["lastLineSeen"]:
        raise Failure("the help text no longer runs past its box (%r): this check proves nothing" % text)
    keys.tab_to(browser, "[role=alertdialog] [data-ch]", what="the help text's box")
    keys.press(browser, keys.PAGE_DOWN)
    until(lambda: 0 < script(browser, _HELP_TEXT)["offset"], "Page Down scrolling the help text")
    keys.press(browser, keys.END)
    end = until(lambda: (lambda t: t["lastLineSeen"] and t)(script(browser, _HELP_TEXT)),
                "End bringing the help text's last line into its box")
    # The app scrolled it, not the browser behind the app's back; focus stayed on the box.
    if end["browserScrolled"] or not end["focused"]:
        raise Failure("the help text after End: %r" % end)
    browser.look("Basic Algorithm help, read to its end by keyboard", needs=["[role=alertdialog]"])
    keys.press(browser, keys.HOME)
    until(lambda: script(browser, _HELP_TEXT)["offset"] == 0, "Home bringing the help text back to its start")
    keys.press(browser, keys.ESCAPE)
    keys.back_on(browser, "#basic-info", what="the basic algorithm's help button")


FIRMWARE = "Check for Firmware Updates"
UPDATE = "Firmware Update Available"


def firmware_offer_takes_focus(browser):
    """The offer of newer firmware, opened from the menu by the mouse, takes the focus on Later:
    Enter at once starts no update, and focus comes back to Menu."""
    browser.click("#menu")
    until(lambda: script(browser, Browser._CENTRE, "xpath", TEXT % FIRMWARE), "the menu")
    browser.click_xpath(TEXT % FIRMWARE, FIRMWARE)
    until(lambda: script(browser, keys._FRONT_DIALOG) == "Firmware Update is available", "the offer of newer firmware")
    now = until(lambda: (lambda f: f and f["dialog"] and f)(keys.focused(browser)), "focus moving into the offer")
    if now["name"] != "Later":
        raise Failure("the offer of newer firmware opens with focus on %r, not Later" % now["name"])
    keys.press(browser, keys.ENTER)
    until(lambda: script(browser, keys._FRONT_DIALOG) is None, "Enter answering the offer")
    keys.back_on(browser, "#menu", what="Menu, after the offer was put off")
    if script(browser, "return !!document.getElementById('firmware-overlay')"):
        raise Failure("Later started the firmware update")


# What a screen reader is given of the running update, as the page draws it now: the progress
# bar's and the step's elements with the bar's value and the step's text.
_UPDATE_DRAWN = """
    const bar = document.getElementById('firmware-progress');
    const step = document.getElementById('firmware-step');
    if (!bar || !step) return null;
    return { value: Math.floor(Number(bar.dataset.progress) * 100), step: step.textContent.trim() };
"""


def _live_regions(browser):
    """Each live region a screen reader follows on the page: its role, how it is read out and
    its text."""
    nodes = keys._cdp(browser, "Accessibility.getFullAXTree", {})["nodes"]
    by_id = {n["nodeId"]: n for n in nodes}
    regions = []
    for node in nodes:
        said = keys._said(node)
        if said["ignored"] or said.get("live") in (None, "off"):
            continue
        parent = by_id.get(node.get("parentId"))
        if parent and keys._said(parent).get("live") not in (None, "off"):
            continue
        texts, todo = [], list(node.get("childIds", []))
        while todo:
            child = by_id.get(todo.pop(0))
            if not child:
                continue
            if not child.get("ignored") and child.get("role", {}).get("value") == "StaticText":
                texts.append(child.get("name", {}).get("value", ""))
            todo.extend(child.get("childIds", []))
        regions.append({"role": said["role"], "live": said["live"], "text": " ".join(texts).strip()})
    return regions


def update_heard(browser):
    """While the update runs, a screen reader meets a progress bar named "Update progress" whose
    value follows the bar drawn, and one live region, polite, that holds the step drawn and no
    more (not the percentage, nor the time left): each step is read out as it comes, and the
    percent are not. Watched until the update ends; it must show at least two steps and values."""
    steps, values = [], []
    while script(browser, "return !!document.getElementById('firmware-overlay')"):
        keys.hold_drawing(browser)
        try:
            drawn = script(browser, _UPDATE_DRAWN)
            if drawn is None:
                break

            def agrees():
                bar = keys.accessible(browser, "#firmware-progress")
                regions = _live_regions(browser)
                value = bar and bar["value"]
                return bar and (bar["role"], bar["name"]) == ("progressbar", "Update progress") and \
                    value is not None and float(value) == drawn["value"] and \
                    regions == [{"role": "status", "live": "polite", "text": drawn["step"]}] and (bar, regions)
            try:
                until(agrees, "the update's progress and step as drawn")
            except Failure:
                if not script(browser, "return !!document.getElementById('firmware-overlay')"):
                    break
                raise Failure("during the update (drawn: %r) a screen reader meets the bar %r and the live regions %r"
                              % (drawn, keys.accessible(browser, "#firmware-progress"), _live_regions(browser)))
        finally:
            keys.release_drawing(browser)
        if not steps or steps[-1] != drawn["step"]:
            steps.append(drawn["step"])
        if not values or values[-1] != drawn["value"]:
            values.append(drawn["value"])
        time.sleep(0.3)
    if len(set(steps)) < 2 or len(set(values)) < 2 or values != sorted(values):
        raise Failure("the update showed the steps %r and the values %r: this check proves too little" % (steps, values))
    print("the update was heard through the steps %r and %d values of its bar" % (steps, len(values)))


def firmware_update_by_keys(browser):
    """Menu and then "Firmware Update Available", by the keyboard: the update's overlay covers the
    home screen and takes the focus from Menu, holds it for as long as it is there and hides all
    it covers (keyboard.overlay_holds_the_keys); once the case runs its new firmware the alert says so
    with focus on Dismiss, and Enter gives the focus back to Menu."""
    keys.activate(browser, "#menu", what="Menu")
    keys.in_dialog(browser, "the menu")
    keys.activate(browser, "[role=button]", UPDATE, UPDATE)
    keys.overlay_holds_the_keys(browser, "firmware-overlay", "Updating Firmware", "#menu", "Menu")
    browser.look("firmware update", needs=["#firmware-step", "#firmware-time"])
    if not script(browser, "return !!document.getElementById('firmware-overlay')"):
        raise Failure("the update ended before its overlay was tried: hold more of its blocks (HELD_BLOCKS)")
    update_heard(browser)
    ended = lambda: script(browser, keys._FRONT_DIALOG)
    wait_for(lambda: ended() is not None, "the firmware update ending", timeout=HELD_BLOCKS + 120)
    if ended() != "Firmware update successful!":
        raise Failure("the firmware update ended with %r" % ended())
    now = keys.in_dialog(browser, "the alert of the update's end")
    if keys.focused(browser)["name"] != "Dismiss":
        raise Failure("the alert of the update's end opens with focus on %r, not Dismiss" % keys.focused(browser))
    keys.press(browser, keys.ENTER)
    until(lambda: ended() is None, "Enter dismissing the alert of the update's end")
    keys.back_on(browser, "#menu", what="Menu, the control that started the update (after %r)" % now)


def alert_opened_from_menu_takes_focus(browser):
    """The alert a menu choice opens takes the focus whichever way the menu was used, mouse or
    keyboard: Enter at once acts on the alert's Dismiss, and focus comes back to Menu."""
    for way in ("mouse", "keyboard"):
        if way == "mouse":
            browser.click("#menu")
            until(lambda: script(browser, Browser._CENTRE, "xpath", TEXT % FIRMWARE), "the menu")
            keys.in_dialog(browser, "the menu")
            keys.click_off_phone_keeps_focus(browser, "the menu")

            def opened():
                browser.click_xpath(TEXT % FIRMWARE, FIRMWARE)
                until(lambda: script(browser, keys._FRONT_DIALOG) == "Firmware is up to date",
                      "the firmware alert opened by the " + way)
            # Escape closes the menu the click beside the phone left open; it opens again.
            keys.press(browser, keys.ESCAPE)
            until(lambda: script(browser, keys._FRONT_DIALOG) is None, "Escape closing the menu")
            seen.home_still_beneath(browser, "the alert \"Firmware is up to date\"", lambda: (
                browser.click("#menu"), until(lambda: script(browser, Browser._CENTRE, "xpath", TEXT % FIRMWARE),
                                              "the menu again"), opened()))
        else:
            keys.activate(browser, "#menu", what="Menu")
            keys.in_dialog(browser, "the menu")
            keys.activate(browser, "[role=button]", FIRMWARE, FIRMWARE)
        until(lambda: script(browser, keys._FRONT_DIALOG) == "Firmware is up to date",
              "the firmware alert opened by the " + way)
        now = until(lambda: (lambda f: f and f["dialog"] and f)(keys.focused(browser)),
                    "focus moving into the firmware alert opened by the " + way)
        if now["name"] != "Dismiss":
            raise Failure("the firmware alert opened by the %s has focus on %r, not Dismiss" % (way, now["name"]))
        if way == "keyboard":
            keys.click_off_phone_keeps_focus(browser, "the alert \"Firmware is up to date\"")
        keys.press(browser, keys.ENTER)
        until(lambda: script(browser, keys._FRONT_DIALOG) is None, "Enter dismissing the firmware alert")
        keys.back_on(browser, "#menu", what="Menu, after the firmware alert opened by the " + way)


def power_list_by_keys(browser):
    """The card reader's power-mode list opens on the mode in force (with Off in force, Enter and
    Enter again must not switch the end cap on), the arrow keys go along the modes, and the mode
    they reach is chosen with Enter."""
    button = "#power-button-idTech4880"
    rows = lambda: script(browser, "return document.querySelectorAll('.k-dropDownRow').length")
    card_in_sight(browser, "idTech4880")
    keys.activate(browser, button, what="the card reader's power button")
    until(lambda: rows() == 5, "the card reader's list")
    keys.activate(browser, "[role=option]", "Off On Sleep", "Off On Sleep")
    until(lambda: browser.text("#power-mode-idTech4880") == "Off", "the end cap switched off")
    keys.back_on(browser, button, what="the power button, after choosing Off")
    keys.press(browser, keys.ENTER)
    options, chosen = keys.list_by_arrows(browser, "the card reader's list with Off in force")
    keys.go_to_option(browser, chosen, "the card reader's list")
    keys.press(browser, keys.ENTER)
    until(lambda: rows() == 0, "Enter closing the card reader's list")
    keys.back_on(browser, button, what="the power button, after Enter on the mode in force")
    keys.press(browser, keys.ENTER)
    again = until(lambda: (lambda o: o and o["focused"] >= 0 and o)(script(browser, keys._OPTIONS)),
                  "the card reader's list opened again")
    if again["chosen"] != [chosen]:
        raise Failure("Enter on the mode in force %r chose %r" % (chosen, again["chosen"]))
    keys.go_to_option(browser, "On", "the card reader's list")
    keys.press(browser, keys.ENTER)
    until(lambda: browser.text("#power-mode-idTech4880") == "On", "the end cap switched on by the arrows and Enter")
    keys.back_on(browser, button, what="the power button, after choosing On by the arrows")
    # A click on the button, then ArrowDown and Enter at once, before its list is drawn: the keys
    # go to the list, and choose the mode after "On", "Off On Sleep", which switches the end cap
    # off (as Enter on it did above).
    if options[options.index("On") + 1] != "Off On Sleep":
        raise Failure("the card reader's modes %r: this check proves nothing" % (options,))
    keys.hold_drawing(browser)
    browser.click(button)
    browser.type_keys(keys.DOWN + keys.ENTER)
    keys.release_drawing(browser)
    until(lambda: browser.text("#power-mode-idTech4880") == "Off" and rows() == 0,
          "ArrowDown and Enter right after a click on the power button switching the end cap off")
    keys.back_on(browser, button, what="the power button, after the keys chose in its list")
    keys.press(browser, keys.ENTER)
    until(lambda: (lambda o: o and o["focused"] >= 0 and o)(script(browser, keys._OPTIONS)), "the card reader's list")
    keys.go_to_option(browser, "On", "the card reader's list")
    keys.press(browser, keys.ENTER)
    until(lambda: browser.text("#power-mode-idTech4880") == "On", "the end cap switched on again")


# The page the cards' dots mark and what they say of it.
_UPPER_PAGES = """
    const dots = Array.from(document.querySelectorAll('#upper-pages .dot'));
    const status = document.querySelector('#upper-pages [role=status]');
    return { pages: dots.length, page: dots.findIndex(function (d) { return d.classList.contains('current'); }),
             says: status ? status.textContent : null };
"""


def cards_announced(browser):
    """The cards' pager is announced once, by its role and name, not as the text of every card;
    a page turned by the keys is announced by the dots below the cards."""
    keys.tab_to(browser, "#peripherals", what="the cards' pages")
    pager = keys.accessible(browser, "#peripherals")
    if (pager["role"], pager["name"], pager.get("focusable")) != ("group", "Peripherals", True):
        raise Failure("the cards' pager is announced as %r" % pager)
    first = script(browser, _UPPER_PAGES)
    if first["pages"] < 2:
        raise Failure("the cards fill one page (%r): this check proves nothing" % first)
    dots = keys.accessible(browser, "#upper-pages [role=status]")
    if not dots or dots["ignored"] or dots["role"] != "status":
        raise Failure("the cards' dots are announced as %r: a page turn is not heard" % dots)
    key, to = (keys.RIGHT, first["page"] + 1) if first["page"] + 1 < first["pages"] else (keys.LEFT, first["page"] - 1)
    for pressed, page in ((key, to), (keys.HOME, 0)):
        keys.press(browser, pressed)
        said = "Page %d of %d" % (page + 1, first["pages"])

        def saying():
            now = script(browser, _UPPER_PAGES)
            if now["page"] != page or now["says"] != said:
                raise Failure("the dots mark page %d and say %r" % (now["page"] + 1, now["says"]))
            return True
        until(saying, "%s: the dots saying %r" % (keys.NAMES.get(pressed, repr(pressed)), said))


def dots_unheard(browser, screen):
    """The rows of dots between groups of rows are decoration: a screen reader meets none, while
    it meets the rows around them."""
    shown = script(browser, "return Array.from(document.querySelectorAll('#screen .t')).filter(function (t) {"
                            " return /^\\.{3,}$/.test(t.textContent.trim()); }).length")
    if not shown:
        raise Failure("%s shows no row of dots: this check proves nothing" % screen)
    names = [n["name"].strip() for n in keys.heard(browser)]
    dots = [n for n in names if re.fullmatch(r"\.{3,}", n)]
    if dots or "Serial Number" not in " ".join(names):
        raise Failure("on %s a screen reader meets %d texts of dots (%d drawn), and the rows around them: %r"
                      % (screen, len(dots), shown, "Serial Number" in " ".join(names)))


def idle_controls_unheard(browser):
    """What does nothing when clicked is not announced as a working button, and takes no focus:
    the lower page's "<", ">" and volume buttons, and the connection icon (announced as a picture)."""
    for css in ("#go-left", "#go-right", "#vol-minus", "#connection-icon"):
        seen = keys.accessible(browser, css)
        takes_focus = script(browser, "const e = document.querySelector(arguments[0]);"
                                      "return !!e && e.getAttribute('tabindex') === '0';", css)
        if not seen or (seen["role"] == "button" and not seen.get("disabled")) or takes_focus:
            raise Failure("%s does nothing when clicked, yet is announced as %r (takes focus: %r)"
                          % (css, seen, takes_focus))
    icon = keys.accessible(browser, "#connection-icon")
    if (icon["role"], icon["name"]) != ("image", "Connection status"):
        raise Failure("the connection icon is announced as %r" % icon)


def wait_for(predicate, what, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(what)


def dump_logs(home, host_lines, host_events, last=80):
    """What the host and the simulators said, for the reader of a failed run."""
    if host_lines is not None:
        while True:
            try:
                host_events.append(host_lines.get_nowait())
            except queue.Empty:
                break
    sys.stderr.write("== host events (last %d):\n%s\n" % (last, "\n".join(host_events[-last:])))
    for name in ("host.err", "org-sim.err", "org-sim.requests", "case-sim.err"):
        path = os.path.join(home, name)
        if not os.path.exists(path):
            sys.stderr.write("== %s: none\n" % name)
            continue
        with open(path, errors="replace") as lines:
            tail = lines.readlines()[-last:]
        sys.stderr.write("== %s (last %d lines):\n%s\n" % (name, last, "".join(tail)))


def shows_any(browser, pairs):
    """Whether any (selector, text) pair is on screen now: of two screens that follow each other,
    a loaded machine may meet only the second."""
    for selector, text in pairs:
        try:
            if browser.text(selector) == text:
                return True
        except Failure:
            pass
    return False


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    host_exe, sim_exe, org_exe = sys.argv[1:]
    missing = missing_browser()
    if missing:
        print("skipped: %s is not installed" % missing)
        return SKIP

    home = temporary_folder("tessaryn-home-ui.")
    env = dict(os.environ, TESSARYN_HOME=home, TESSARYN_RESOURCES=firmware_resources(home))
    env.pop("TESSARYN_ACCESSORY_DIR", None)
    processes = []
    browser = None
    try:
        profile = os.path.join(home, "profile.json")
        with open(profile, "w") as out:
            json.dump(PROFILE, out)
        case_script = os.path.join(home, "case-script.json")
        with open(case_script, "w") as out:
            json.dump(SCRIPT, out)
        sim_err = open(os.path.join(home, "case-sim.err"), "w")
        processes.append(keep(subprocess.Popen([sim_exe, "--profile", profile, "--script", case_script], env=env,
                                               stderr=sim_err)))
        accessories = os.path.join(home, "Accessories")
        wait_for(lambda: os.path.isdir(accessories) and any(n.endswith(".json") for n in os.listdir(accessories)),
                 "the case simulator did not start")

        org_err = ChildOutput(os.path.join(home, "org-sim.err"))
        org = keep(subprocess.Popen([org_exe, "--ca-dir", os.path.join(home, "org-ca"),
                                     "--log", os.path.join(home, "org-sim.requests")],
                                    env=env, stderr=org_err))
        processes.append(org)
        server = served_url(org_err, org, seconds=30)
        if not server:
            raise Failure("the organisation simulator did not start")

        # The browser first: it takes a few seconds to start.
        browser = start_browser(processes)
        host_err = open(os.path.join(home, "host.err"), "w")
        host = keep(subprocess.Popen([host_exe, "--server", server, "--ca-file",
                                      os.path.join(home, "org-ca", "ca.pem"), "--push-token", "ui-push-token",
                                      "--core-app", "--json", "--ui", "0"],
                                     env=env, stdout=subprocess.PIPE, stderr=host_err, text=True))
        processes.append(host)
        host_lines = lines_of(host.stdout)
        host_events = []
        page = None
        end = time.monotonic() + 30
        while page is None and time.monotonic() < end:
            line = host_lines.get(timeout=max(0.01, end - time.monotonic()))
            host_events.append(line)
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "display":
                page = event["url"]
        if not page:
            raise Failure("the host app did not serve its screens")

        browser.check_screens("home", page)
        browser.call("POST", "/url", {"url": page})

        # The enrolment screen comes over the home screen a moment after the case connects and
        # hides it; on a loaded machine the first look may already meet the enrolment screen,
        # which only a connected case opens.
        until(lambda: shows_any(browser, (("#connection-status", "Connected"),
                                          ("#registration-status", "Status: Waiting for authentication..."))),
              "the case connecting")
        # The server hands out a code first: the enrolment screen shows it, then the push
        # enrols the case.
        until(lambda: browser.text("#registration-status") == "Status: Waiting for authentication...",
              "the enrolment screen waiting with its code")
        code = until(lambda: browser.call("GET", "/element/%s/property/value" % browser.find("#registration-code"))
                     or browser.text("#registration-code"), "the registration code on screen")
        until(lambda: browser.text("#registration-serial"), "the serial number on screen")
        # A person reads both off the screen to type them into the server's portal.
        browser.look("enrolment", needs=["#registration-serial", "#registration-code", "#registration-skip"])
        check_enrolment(browser, code)
        touch.cancelled_drag_holds_nothing(browser, code)
        # Enrolled only now, so that no machine is too slow to see the code first.
        org.send_signal(signal.SIGUSR1)
        # The enrolment screen shows the verdict and then gives way to the home screen; on a
        # loaded machine the poll may only see the home screen's "Registered".
        until(lambda: shows_any(browser, (("#registration-status", "Status: Authentication Successful"),
                                          ("#registration-state", "Registered"))),
              "the enrolment push confirming the case")
        until(lambda: browser.text("#registration-state") == "Registered", "the case enrolled")
        until(lambda: browser.text("#power-mode-idTech4880") == "On", "the card reader's card")
        # The scanner's card is on the second page, out of sight until the pages are swiped.
        until(lambda: browser.find("#card-zebraBCS"), "the scanner's card")

        check_power_lists(browser)
        card_in_sight(browser, "idTech4880")

        def pick(mode):
            browser.click("#power-button-idTech4880")
            browser.click_xpath("//*[contains(@class,'k-dropDownRow') and normalize-space(.)='%s']" % mode,
                                "picking " + mode)

        # "Off On Sleep" switches the end cap off; once the case confirms, the card shows the
        # reader's new state, "Off".
        pick("Off On Sleep")
        until(lambda: browser.text("#power-mode-idTech4880") == "Off", "the end cap switched off")
        pick("On")
        until(lambda: browser.text("#power-mode-idTech4880") == "On", "the end cap switched on")
        # The card redrawn for its new mode keeps its place for Tab and a screen reader.
        keys.order_follows_drawing(browser, "home, after the card reader's card was redrawn", "[id^=power-button-]")
        # Tab took the pages on to the scanner's: back to the first.
        card_in_sight(browser, "idTech4880")
        until(lambda: browser.text("#app-version") not in ("", "-"), "the host app's version")
        browser.look("home", needs=["#menu", "#power-button-idTech4880"])
        # Standing still, the page changes nothing and no picture goes blank.
        browser.checks.still("home")
        touch.cards_by_finger(browser)
        seen.home_screens(browser, lambda entry: open_from_menu(browser, entry))
        firmware_offer_takes_focus(browser)
        keyboard_flow(browser)
        cards_announced(browser)
        power_list_by_keys(browser)
        touch.small_window_home(browser)

        visit_menu_screens(browser)
        visit_sensor_list(browser)
        visit_lower_pages(browser)
        firmware_update_by_keys(browser)
        # The case runs the new firmware now: the menu's check finds nothing newer.
        alert_opened_from_menu_takes_focus(browser)

        shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
        if shot:
            browser.screenshot(shot)
        print("the home screen connected, showed the code %r, enrolled, and switched the card reader off and on"
              % code)
        return 0
    except Exception as error:  # noqa: BLE001 - any failure ends the test with its reason
        print("home screen browser test failed: %s" % (error or type(error).__name__), file=sys.stderr)
        shot = os.environ.get("TESSARYN_UI_SCREENSHOT")
        if browser and shot:
            try:
                browser.screenshot(shot)
            except Exception:  # noqa: BLE001
                pass
        dump_logs(home, locals().get("host_lines"), locals().get("host_events", []))
        return 1
    finally:
        stop(browser, processes)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
