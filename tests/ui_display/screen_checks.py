"""What a person sees on each screen a browser flow visits, checked on the page as drawn:

- the accessibility engine axe-core (pinned and installed by scripts/setup; TESSARYN_AXE_CORE
  names another copy of axe.min.js) runs every rule and finds no violation but
  `page-has-heading-one`; a contrast or name rule that answers "incomplete" for a text on the
  screen fails as well, since it has not looked at it;
- every button and field the flow needs lies on the phone's screen where a tap reaches it (not
  covered by another view), or inside a scrolling view that can bring it there;
- every picture on it decodes whole: one cut short, drawn with its top rows alone, fails it;
- no text is cut off: each line of its characters lies inside its box and inside every box
  above it that clips, on all four sides (a right-aligned text cut on its left included);
- nothing a person reads or taps is drawn over another: texts, buttons, fields, switches, the
  battery rings and the page dots;
- every button, field, radio, switch and row of an open drop-down is at least 44 by 44 points;
- the floating debug button rests over no button, field, switch or list row (a row of a
  scrolling list counted where the list's end brings it), nor over the text a scrolling list's
  rows show while the list is at its start;
- a PNG screenshot of every screen is kept (TESSARYN_UI_SCREENSHOTS/<flow>/NN-screen.png) for a
  person to look at after the run.

The page keeps showing the view tree while it is being checked: the checks hold its updates
(the screen element's data-hold) and let them go once done. axe-core reads the page as it is:
what lies beneath an alert or a screen over another must be hidden from it by the page itself.

`still` watches an idle screen for a few seconds: the page replaces none of its elements (a
MutationObserver) and no picture on it draws blank in any frame (a picture still on its first
way is told apart: it must only arrive in time).
"""
import json
import os
import re
import shutil
import time
import urllib.request

AXE_DEFAULT = "/usr/local/lib/tessaryn-axe/node_modules/axe-core/axe.min.js"

# The rules that judge contrast and names; those this axe-core does not know are left out.
RULES = [
    "color-contrast", "button-name", "input-button-name", "aria-command-name",
    "aria-input-field-name", "aria-toggle-field-name", "aria-progressbar-name",
    "aria-meter-name", "aria-tooltip-name", "aria-dialog-name", "aria-treeitem-name", "label",
    "image-alt", "role-img-alt", "svg-img-alt", "input-image-alt", "area-alt", "object-alt",
    "frame-title", "document-title", "link-name", "select-name", "summary-name",
]


# Every other rule must pass; this one asks for a visible heading the phone's screen lacks.
ALLOWED = {"page-has-heading-one"}


# How long `still` waits for the pictures in view before its watch starts, and for one still on
# its first way to arrive at all (within the driver's script timeout, 120 s).
PICTURE_SETTLE_SECONDS = 10.0
PICTURE_ARRIVAL_SECONDS = 60.0


class ScreenProblem(Exception):
    pass


def axe_source():
    path = os.environ.get("TESSARYN_AXE_CORE") or AXE_DEFAULT
    try:
        with open(path, encoding="utf-8") as source:
            return source.read()
    except OSError as error:
        raise ScreenProblem("axe-core is not installed at %s (run scripts/setup): %s" % (path, error))


_HOLD = """
    const [hold] = arguments;
    const screen = document.getElementById('screen');
    if (hold) screen.dataset.hold = '1'; else delete screen.dataset.hold;
    return Number(screen.dataset.generation || 0);
"""

_AXE_RUN = """
    const [rules, done] = [arguments[0], arguments[arguments.length - 1]];
    function describe(list) {
      return list.map(function (v) {
        return { id: v.id, help: v.help, nodes: v.nodes.slice(0, 6).map(function (n) {
          const el = document.querySelector(n.target[0]);
          const r = el ? el.getBoundingClientRect() : { width: 0, height: 0, left: 0, top: 0 };
          // A text a person sees: drawn, with nothing laid over its middle.
          const top = el && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          const shown = r.width >= 1 && r.height >= 1 && !!(el && el.textContent.trim()) && !!top &&
                        (el.contains(top) || top === el.parentElement);
          return { target: n.target.join(' '), text: (el || {}).textContent || '', shown: shown,
                   summary: n.failureSummary || (n.any || []).concat(n.all || [], n.none || [])
                       .map(function (c) { return c.message; }).join(' ') }; }) };
      });
    }
    // The page as it is: what lies beneath an alert or a screen over another is the page's own
    // to hide (inert, aria-hidden), not the check's.
    axe.run(document, { resultTypes: ['violations', 'incomplete'] })
      .then(function (result) {
        // The keyboard's window lets touches through; for what covers what it counts.
        const solid = document.createElement('style');
        solid.textContent = '#screen .passthrough .v { pointer-events: auto !important; }';
        document.head.appendChild(solid);
        const answer = { violations: describe(result.violations),
                         incomplete: describe(result.incomplete.filter(function (v) { return rules.indexOf(v.id) >= 0; })) };
        solid.remove();
        done(answer);
      })
      .catch(function (e) { done({ error: String(e) }); });
"""

# Reachability, clipping and overlap in one call, so that nothing found goes stale between calls.
_LOOK = r"""
    const [needs] = arguments;
    const screen = document.getElementById('screen');
    const problems = [];
    const sr = screen.getBoundingClientRect();
    const view = { left: Math.max(sr.left, 0), top: Math.max(sr.top, 0),
                   right: Math.min(sr.right, window.innerWidth), bottom: Math.min(sr.bottom, window.innerHeight) };
    function inside(r, box) {
      return r.left >= box.left - 1 && r.top >= box.top - 1 && r.right <= box.right + 1 && r.bottom <= box.bottom + 1;
    }
    function name(el) {
      if (!el) return 'nothing';
      const text = (el.textContent || '').trim().slice(0, 40);
      return (el.id ? '#' + el.id : el.className ? '.' + String(el.className).split(' ').join('.') : el.tagName) +
             (text ? ' "' + text + '"' : '');
    }
    function find(what) {
      if (what[0] === '/' || what[0] === '(') {
        return document.evaluate(what, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
      }
      return document.querySelector(what);
    }
    function rect(r) { return [r.left - sr.left, r.top - sr.top, r.width, r.height].map(Math.round).join(','); }
    for (const what of needs) {
      const el = find(what);
      if (!el) { problems.push(what + ': not on the screen'); continue; }
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) { problems.push(what + ': has no size'); continue; }
      if (inside(r, view)) {
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!top || !(top === el || el.contains(top))) {
          problems.push(what + ' at ' + rect(r) + ': covered by ' + name(top));
        }
        continue;
      }
      // Off the screen: reachable only when a scrolling view on the screen holds it in its content.
      let reachable = false;
      for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
        if (a.dataset.cw === undefined) continue;
        const ar = a.getBoundingClientRect();
        if (!inside(ar, view)) continue;
        const x = r.left - ar.left + Number(a.dataset.ox || 0);
        const y = r.top - ar.top + Number(a.dataset.oy || 0);
        const w = Math.max(Number(a.dataset.cw), ar.width);
        const h = Math.max(Number(a.dataset.ch), ar.height);
        reachable = x >= -1 && y >= -1 && x + r.width <= w + 1 && y + r.height <= h + 1 &&
                    r.width <= ar.width + 1 && r.height <= ar.height + 1;
        break;
      }
      if (!reachable) problems.push(what + ' at ' + rect(r) + ': outside the screen, and no scrolling brings it in');
    }

    // What is drawn of a text: the range of its characters without the spaces at either end,
    // line by line, measured against its own box and every box above it that cuts off what
    // runs out (not a scrolling view: scrolling brings its rows into sight).
    function textRange(t) {
      const node = t.firstChild;
      if (!node || node.nodeType !== Node.TEXT_NODE) return null;
      const data = node.data;
      const first = data.search(/\S/);
      if (first < 0) return null;
      const last = data.length - (data.length - data.trimEnd().length);
      const range = document.createRange();
      range.setStart(node, first);
      range.setEnd(node, last);
      return range;
    }
    function clipBox(el, r) {
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
        if (a.dataset.cw !== undefined) break;
        if (getComputedStyle(a).overflow !== 'hidden') continue;
        const ar = a.getBoundingClientRect();
        box = { left: Math.max(box.left, ar.left), top: Math.max(box.top, ar.top),
                right: Math.min(box.right, ar.right), bottom: Math.min(box.bottom, ar.bottom) };
      }
      return box;
    }
    function component(el) {
      return el.closest('.k-button, .k-textField, .k-textView, .k-switch, .k-progressRing, .k-pageControl') ||
             el.parentElement || el;
    }
    function onTop(comp, box) {
      const top = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
      return !!top && (comp.contains(top) || top === comp.parentElement);
    }
    const items = [];
    for (const t of screen.querySelectorAll('.t')) {
      const text = t.textContent.trim();
      if (!text) continue;
      const r = t.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      if (t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 2) {
        problems.push('"' + text.slice(0, 60) + '" is cut off: it needs ' + t.scrollWidth + 'x' + t.scrollHeight +
                      ' in a box of ' + t.clientWidth + 'x' + t.clientHeight);
      }
      const range = textRange(t);
      if (!range) continue;
      const clip = clipBox(t, r);
      const sides = new Set();
      for (const line of range.getClientRects()) {
        if (line.width < 0.5) continue;
        if (line.left < clip.left - 1) sides.add('left');
        if (line.right > clip.right + 1) sides.add('right');
        if (line.top < clip.top - 2) sides.add('top');
        if (line.bottom > clip.bottom + 2) sides.add('bottom');
      }
      if (sides.size) {
        problems.push('"' + text.slice(0, 60) + '" is cut off on its ' + Array.from(sides).join(' and ') +
                      ' (' + rect(range.getBoundingClientRect()) + ' drawn in ' +
                      rect({ left: clip.left, top: clip.top, width: clip.right - clip.left,
                             height: clip.bottom - clip.top }) + ')');
      }
      const g = range.getBoundingClientRect();
      const box = { left: Math.max(g.left, r.left), top: Math.max(g.top, r.top),
                    right: Math.min(g.right, r.right), bottom: Math.min(g.bottom, r.bottom) };
      if (box.right - box.left < 1 || box.bottom - box.top < 1 || !inside(box, view)) continue;
      const comp = t.parentElement;
      if (!onTop(comp, box)) continue;
      items.push({ what: '"' + text.slice(0, 40) + '"', comp: comp, box: box });
    }
    // A mark of symbols only ("✗", "✓") is a graphic to axe-core, which leaves its contrast
    // undecided: it must stand out from the colour behind it by 3:1, as a graphic must.
    function luminance(c) {
      const v = c.slice(0, 3).map(function (x) { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });
      return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    }
    function colour(text) {
      const m = text.match(/[\d.]+/g) || [];
      return [Number(m[0] || 0), Number(m[1] || 0), Number(m[2] || 0), m.length > 3 ? Number(m[3]) : 1];
    }
    for (const t of screen.querySelectorAll('.t')) {
      const text = t.textContent.trim();
      if (!text || /[\p{L}\p{N}]/u.test(text)) continue;
      const r = t.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      let back = null;
      for (let a = t; a && !back; a = a.parentElement) {
        const c = colour(getComputedStyle(a).backgroundColor);
        if (c[3] >= 0.99) back = c;
      }
      const fore = colour(getComputedStyle(t).color);
      const l1 = luminance(fore), l2 = luminance(back || [0, 0, 0, 1]);
      const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
      if (ratio < 3) problems.push('the mark "' + text + '" stands out by ' + ratio.toFixed(2) + ':1 only');
    }

    // What a person taps, and the drawn parts that are read without text: the rings and the
    // page dots.
    const controls = '[role=button], [role=textbox], [role=switch], .ring, .k-pageControl';
    for (const el of screen.querySelectorAll(controls)) {
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      // What is drawn of it: a row of a list only as far as the list shows it.
      const box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
        if (getComputedStyle(a).overflow !== 'hidden') continue;
        const ar = a.getBoundingClientRect();
        box.left = Math.max(box.left, ar.left); box.top = Math.max(box.top, ar.top);
        box.right = Math.min(box.right, ar.right); box.bottom = Math.min(box.bottom, ar.bottom);
      }
      if (box.right - box.left < 1 || box.bottom - box.top < 1) continue;
      if (!inside(box, view)) continue;
      const comp = el.classList.contains('ring') ? el.parentElement : el;
      if (!onTop(comp, box)) continue;
      if (el.matches('[role=button]') && !el.textContent.trim() && !el.querySelector('img')) {
        // A clear button laid over its own label (the label is its face): the label counts.
        continue;
      }
      items.push({ what: name(el), comp: comp, box: box });
    }
    const floating = document.getElementById('debug-button');
    for (let i = 0; i < items.length; ++i) {
      for (let j = i + 1; j < items.length; ++j) {
        const a = items[i], b = items[j];
        if (a.comp.contains(b.comp) || b.comp.contains(a.comp)) continue;
        // The floating button has a check of its own below: rows scroll out from under it.
        if (floating && (floating.contains(a.comp) || floating.contains(b.comp))) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (w > 1 && h > 1) {
          problems.push(a.what + ' and ' + b.what + ' are drawn over each other');
        }
      }
    }

    // Every button, field, radio, switch and row of an open drop-down is a target a finger hits:
    // 44 by 44 points.
    for (const el of screen.querySelectorAll('[role=button], [role=textbox], [role=switch], [role=radio], [role=option]')) {
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1 || !inside(r, view)) continue;
      if (r.width < 43.5 || r.height < 43.5) {
        problems.push(name(el) + ' is a tap target of ' + Math.round(r.width) + 'x' + Math.round(r.height) +
                      ' points, less than 44x44');
      }
    }

    // The floating debug button rests over nothing a person taps, nor over a row for good: a
    // row of a scrolling list counts where the list's end brings it.
    if (floating) {
      const f = floating.getBoundingClientRect();
      for (const el of screen.querySelectorAll('[role=button], [role=textbox], [role=switch], [role=option], .k-tableCell')) {
        if (el === floating || floating.contains(el)) continue;
        let r = el.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) continue;
        let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
          if (a.dataset.cw === undefined) continue;
          const ar = a.getBoundingClientRect();
          const rest = Math.max(0, Number(a.dataset.ch) - ar.height - Number(a.dataset.oy || 0));
          box = { left: Math.max(box.left, ar.left), top: Math.max(box.top - rest, ar.top),
                  right: Math.min(box.right, ar.right), bottom: Math.min(box.bottom - rest, ar.bottom) };
        }
        const w = Math.min(f.right, box.right) - Math.max(f.left, box.left);
        const h = Math.min(f.bottom, box.bottom) - Math.max(f.top, box.top);
        if (w > 0.5 && h > 0.5) problems.push('the debug button at ' + rect(f) + ' rests over ' + name(el));
      }
      // Nor over the text a scrolling list's rows show now, while the list is at its start: a
      // scroll brings rows under a button at rest, which stays where it is rather than jump about.
      for (const t of screen.querySelectorAll('[data-cw] .k-label > .t')) {
        const list = t.closest('[data-cw]');
        if (Number(list.dataset.oy || 0) > 0.5 || Number(list.dataset.ch) <= list.getBoundingClientRect().height + 0.5) continue;
        if (getComputedStyle(t).visibility !== 'visible') continue;
        const range = textRange(t);
        if (!range) continue;
        const g = range.getBoundingClientRect();
        let box = { left: g.left, top: g.top, right: g.right, bottom: g.bottom };
        for (let a = t.parentElement; a && a !== screen; a = a.parentElement) {
          if (getComputedStyle(a).overflow !== 'hidden') continue;
          const ar = a.getBoundingClientRect();
          box = { left: Math.max(box.left, ar.left), top: Math.max(box.top, ar.top),
                  right: Math.min(box.right, ar.right), bottom: Math.min(box.bottom, ar.bottom) };
        }
        const w = Math.min(f.right, box.right) - Math.max(f.left, box.left);
        const h = Math.min(f.bottom, box.bottom) - Math.max(f.top, box.top);
        if (w > 0.5 && h > 0.5) {
          problems.push('the debug button at ' + rect(f) + ' rests over the row text "' + t.textContent.trim().slice(0, 40) + '"');
        }
      }
    }

    // Every picture the screen shows is drawn: the display marks one it could not read (a
    // missing or unreadable file leaves its image view empty) as missing, and the browser may
    // fail to decode one it was sent. A picture still on its way is the idle watch's concern.
    for (const el of screen.querySelectorAll('.missing, img')) {
      if (el.tagName === 'IMG' && !(el.complete && el.naturalWidth === 0)) continue;
      const r = el.getBoundingClientRect();
      problems.push('a picture that cannot be read: ' + name(el) +
                    (el.tagName === 'IMG' ? ' ' + el.getAttribute('src') : '') + ' at ' + rect(r));
    }
    return problems;
"""


# Every picture the screen shows decodes whole. A file cut short is still drawn, its top rows
# alone, and its element reports its full size: the bytes are fetched again (from the browser's
# cache, where the display lets it keep them) and decoded frame by frame with WebCodecs'
# ImageDecoder, which refuses a frame it cannot decode to its end. Pictures drawn as a tiled
# ground count as well. Answers the problems found.
_WHOLE = r"""
    const done = arguments[arguments.length - 1];
    const screen = document.getElementById('screen');
    function where(el, src) {
      const s = screen.getBoundingClientRect(), r = el.getBoundingClientRect();
      return (el.id ? '#' + el.id : el.parentElement && el.parentElement.id ? '#' + el.parentElement.id + ' ' + el.tagName
              : el.tagName) + ' ' + new URL(src).pathname + ' at ' +
             [r.left - s.left, r.top - s.top, r.width, r.height].map(Math.round).join(',');
    }
    const pictures = new Map();
    for (const img of screen.querySelectorAll('img')) {
      // A broken one is the look's to report, one still loading the idle watch's.
      if (img.complete && img.naturalWidth > 0 && !pictures.has(img.src)) pictures.set(img.src, img);
    }
    for (const el of screen.querySelectorAll('[data-tile]')) {
      const src = new URL('/image/' + encodeURIComponent(el.dataset.tile), location.href).href;
      if (!pictures.has(src)) pictures.set(src, el);
    }
    if (pictures.size && typeof ImageDecoder === 'undefined') {
      done(['this browser has no ImageDecoder: whether its pictures decode whole cannot be told']);
      return;
    }
    Promise.all(Array.from(pictures, async function ([src, el]) {
      try {
        const reply = await fetch(src, { cache: 'force-cache' });
        if (!reply.ok) return 'a picture that cannot be fetched again: ' + where(el, src) + ' (HTTP ' + reply.status + ')';
        const type = (reply.headers.get('Content-Type') || '').split(';')[0].trim();
        if (!(await ImageDecoder.isTypeSupported(type))) return null;
        const decoder = new ImageDecoder({ data: await reply.arrayBuffer(), type: type });
        try {
          await decoder.tracks.ready;
          const frames = decoder.tracks.selectedTrack ? decoder.tracks.selectedTrack.frameCount : 1;
          for (let i = 0; i < frames; ++i) {
            (await decoder.decode({ frameIndex: i, completeFramesOnly: true })).image.close();
          }
          return null;
        } finally {
          decoder.close();
        }
      } catch (e) {
        return 'a picture that does not decode whole: ' + where(el, src) + ' (' + (e && e.message || e) + ')';
      }
    })).then(function (problems) { done(problems.filter(Boolean)); });
"""


_STILL = r"""
    const [ms, settleMs, arrivalMs, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
    const screen = document.getElementById('screen');
    const changes = { added: 0, removed: 0, attributes: 0, texts: 0, examples: [] };
    function name(n) {
      return n.nodeType === 1 ? (n.id ? '#' + n.id : '.' + String(n.className).split(' ').join('.')) : '#text';
    }
    const observer = new MutationObserver(function (list) {
      for (const m of list) {
        // The page's own bookkeeping on the screen element is not a change of what is shown.
        if (m.target === screen && m.type === 'attributes') continue;
        if (m.type === 'childList') {
          changes.added += m.addedNodes.length;
          changes.removed += m.removedNodes.length;
        } else if (m.type === 'attributes') {
          changes.attributes += 1;
        } else {
          changes.texts += 1;
        }
        if (changes.examples.length < 6) changes.examples.push(m.type + ' ' + name(m.target) + (m.attributeName ? '@' + m.attributeName : ''));
      }
    });
    // A picture shown for the first time may still be on its way on a loaded machine: the watch
    // starts once every picture in view has arrived (settleMs at most). One still on its way then
    // is not counted as drawn blank: only a picture that was drawn and then is not (broken, or
    // loading anew) is. After the watch, a picture still on its first way is waited for up to
    // arrivalMs from the start, and reported as late if it has not arrived by then.
    function visible(img) {
      const r = img.getBoundingClientRect();
      // A picture beneath a screen over it is not drawn at all.
      return r.width >= 1 && r.height >= 1 && getComputedStyle(img).visibility !== 'hidden';
    }
    const settling = performance.now();
    let start = 0;
    let frames = 0;
    const blank = new Set();
    const drawn = new WeakSet();
    const arriving = new Set();
    function where(img) {
      const r = img.getBoundingClientRect();
      return img.getAttribute('src') + ' at ' + [r.left, r.top, r.width, r.height].map(Math.round).join(',');
    }
    function begin() {
      const loading = Array.from(screen.querySelectorAll('img')).some(function (img) {
        return visible(img) && !img.complete;
      });
      if (loading && performance.now() - settling < settleMs) {
        requestAnimationFrame(begin);
        return;
      }
      observer.observe(screen, { subtree: true, childList: true, attributes: true, characterData: true });
      start = performance.now();
      requestAnimationFrame(look);
    }
    function look() {
      frames += 1;
      for (const img of screen.querySelectorAll('img')) {
        if (!visible(img)) continue;
        if (img.complete && img.naturalWidth > 0) {
          drawn.add(img);
          arriving.delete(img);
        } else if (img.complete) {
          blank.add(where(img) + ' (broken)');
        } else if (drawn.has(img)) {
          blank.add(where(img) + ' (drawn, then loading again)');
        } else {
          arriving.add(img);
        }
      }
      if (performance.now() - start < ms) {
        requestAnimationFrame(look);
      } else {
        observer.disconnect();
        requestAnimationFrame(arrive);
      }
    }
    function arrive() {
      for (const img of Array.from(arriving)) {
        if (!img.complete) continue;
        arriving.delete(img);
        if (img.naturalWidth === 0) blank.add(where(img) + ' (broken)');
      }
      if (arriving.size > 0 && performance.now() - settling < arrivalMs) {
        requestAnimationFrame(arrive);
        return;
      }
      done({ changes: changes, frames: frames, blank: Array.from(blank),
             late: Array.from(arriving).map(where) });
    }
    requestAnimationFrame(begin);
"""


def server_generation(page_url):
    """The generation of the view tree the display serves now."""
    with urllib.request.urlopen(page_url.rstrip("/") + "/tree?since=0", timeout=30) as reply:
        return json.loads(reply.read())["generation"]


class ScreenChecks:
    """Checks each screen of one flow; `look` raises ScreenProblem with every problem found."""

    def __init__(self, browser, flow, page_url, until):
        self.browser = browser
        self.page_url = page_url
        self.until = until
        self.count = 0
        self.source = axe_source()
        # axe-core takes seconds on a loaded machine; the driver's default is 30 s a script.
        browser.call("POST", "/timeouts", {"script": 120000})
        root = os.environ.get("TESSARYN_UI_SCREENSHOTS")
        self.folder = os.path.join(root, flow) if root else None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            os.makedirs(self.folder, exist_ok=True)

    def _inject(self):
        if not self.browser.call("POST", "/execute/sync", {"script": "return !!window.axe", "args": []}):
            self.browser.call("POST", "/execute/sync", {"script": self.source + "\n;return !!window.axe;", "args": []})

    def still(self, screen, seconds=3.0, settle=PICTURE_SETTLE_SECONDS, arrival=PICTURE_ARRIVAL_SECONDS):
        """An idle screen for `seconds`: no element of the page is replaced, none added or taken
        away, and no picture draws blank in any frame. A picture still on its first way once the
        watch starts (after up to `settle` seconds) is not blank but must arrive within `arrival`.
        Returns what did change (texts and attributes may, where the screen shows a clock)."""
        result = self.browser.call("POST", "/execute/async", {
            "script": _STILL, "args": [int(seconds * 1000), int(settle * 1000), int(arrival * 1000)]})
        changes = result["changes"]
        problems = []
        if changes["added"] or changes["removed"]:
            problems.append("the page replaced its elements while the screen stood still (%d added, %d removed "
                            "in %.0f s: %s)" % (changes["added"], changes["removed"], seconds,
                                                ", ".join(changes["examples"])))
        if result["blank"]:
            problems.append("pictures drew blank: %s" % ", ".join(result["blank"]))
        if result["late"]:
            problems.append("pictures still loading after %.0f s: %s" % (arrival, ", ".join(result["late"])))
        if result["frames"] < 10:
            problems.append("only %d frames drawn in %.0f s" % (result["frames"], seconds))
        if problems:
            raise ScreenProblem("the %s screen, standing still: %s" % (screen, "; ".join(problems)))
        return changes

    def at_rest(self, what):
        """Waits for the app's screen to come to rest, as a person looks at it: nothing changed
        for a moment (the floating button moving off what a new screen put under it, a list
        settling, pages turning to a focused control), and the page to draw it."""
        end = time.monotonic() + 5
        served = server_generation(self.page_url)
        while time.monotonic() < end:
            time.sleep(0.6)
            now = server_generation(self.page_url)
            if now == served:
                break
            served = now
        self.until(lambda: self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [False]}) >= served,
                   "the page showing " + what)

    def look(self, screen, needs=()):
        """Checks the screen shown now: `needs` are CSS selectors or XPaths of what the flow taps."""
        self.count += 1
        self.at_rest("the %s screen" % screen)
        self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [True]})
        try:
            if self.folder:
                slug = re.sub(r"[^a-z0-9]+", "-", screen.lower()).strip("-")
                self.browser.screenshot(os.path.join(self.folder, "%02d-%s.png" % (self.count, slug)))
            problems = list(self.browser.call("POST", "/execute/sync", {"script": _LOOK, "args": [list(needs)]}))
            problems += self.browser.call("POST", "/execute/async", {"script": _WHOLE, "args": []})
            self._inject()
            result = self.browser.call("POST", "/execute/async", {"script": _AXE_RUN, "args": [RULES]})
        finally:
            self.browser.call("POST", "/execute/sync", {"script": _HOLD, "args": [False]})
        if result.get("error"):
            problems.append("axe-core failed: %s" % result["error"])
        for violation in result.get("violations", []):
            if violation["id"] in ALLOWED:
                continue
            for node in violation["nodes"]:
                problems.append("%s (%s): %s %r" % (violation["id"], violation["help"], node["target"],
                                                    node["text"][:60]))
        # A rule that could not decide on a text a person sees has not looked at it.
        for unsure in result.get("incomplete", []):
            for node in unsure["nodes"]:
                # Marks of symbols only are measured by the look above.
                if node["shown"] and "only non-text characters" not in node["summary"]:
                    problems.append("%s could not be decided (%s): %s %r" % (
                        unsure["id"], node["summary"][:120], node["target"], node["text"][:60]))
        if problems:
            raise ScreenProblem("the %s screen: %s" % (screen, "; ".join(problems)))
