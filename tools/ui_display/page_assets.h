// The display page, its script and its style, served as they stand.
#pragma once

#include <string_view>

namespace tessaryn::tools::display_assets {

// Holds the browser side of the display as three string constants. The page is an empty screen
// region; the script asks /tree for a drawing newer than the generation it has, merges its HTML
// into that region and posts taps, drags and keys to /event. A good reply is followed at once by
// the next request, so the pace is set by how /tree answers. Script and style both work on the
// class names and data attributes in that HTML (k- kinds, data-p paths, data-cw for boxes that
// scroll), so a name changed in one must change in the others.
inline constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessaryn screens</title>
<link rel="stylesheet" href="/display.css">
<script src="/display.js" defer></script>
</head>
<body>
<main>
<h1 class="sr-only">Tessaryn screens</h1>
<div id="screen" role="region" tabindex="0" aria-label="The phone's screen"></div>
<p class="hint">Click to tap, drag to swipe, type to enter text into the field being edited. Tab moves between the controls, Enter or Space uses one, Escape closes an alert or a list; the arrow keys go along a row of page dots or the options of an open list, and the arrow and page keys scroll a long text.</p>
</main>
</body>
</html>
)HTML";

// The script writes colours and shadows as inline styles, which beat plain rules; hence the
// !important where a state such as highlighted or locked must win. The ring's inner shadows are 3
// pixels of yellow, then black up to 5, the 5 that RING_BAND in the script measures against;
// change them together. touch-action none keeps the browser from taking a drag for itself and
// ending it with pointercancel. The switch's knob sits 2 pixels from the left when off; on, it
// ends at 22 + 27 = 49, which leaves the same 2 pixels only in a frame 51 wide.
inline constexpr std::string_view kStyle = R"CSS(
body { margin: 0; background: #2b2d31; font-family: -apple-system, "Helvetica Neue", Arial, sans-serif; }
main { display: flex; flex-direction: column; align-items: center; padding: 24px; }
/* A window narrower than the phone scrolls across it, frame and margin included, rather than
   cutting off its left side. */
main { min-width: min-content; }
#screen { position: relative; overflow: hidden; background: #000; border-radius: 24px;
  box-shadow: 0 0 0 10px #111, 0 8px 30px rgba(0,0,0,.6); user-select: none; outline: none; }
.hint { color: #aaa; font-size: 13px; }
/* A finger on the phone is the app's: its drags swipe and scroll the screens, never the page
   (nor the browser's history). */
#screen { touch-action: none; }
.sr-only { position: absolute; width: 1px; height: 1px; margin: -1px; padding: 0; overflow: hidden;
  clip: rect(0 0 0 0); white-space: nowrap; border: 0; }
/* A container that draws nothing of its own takes no box: see the display's renderer. */
.bare { display: contents; }
/* Beneath a screen shown over it: no one sees it. */
.unseen { visibility: hidden; }
.v { position: absolute; box-sizing: border-box; }
.t { position: absolute; inset: 0; display: flex; align-items: center; white-space: pre; overflow: hidden; }
/* Spaces where a line wraps stay inside the box instead of hanging past its edge. */
.lines .t { white-space: break-spaces; align-items: flex-start; overflow-wrap: anywhere; }
.k-button .t { justify-content: center; }
.k-textField .t { padding: 0 6px; color: #000; box-sizing: border-box; }
.k-textField.border-1, .k-textField.border-2 { border: 1px solid #8e8e93; }
.k-textField.border-3 { background: #fff; border: 1px solid #8e8e93; border-radius: 5px; }
.k-textField .ph { color: #595959; }
.k-textField .ph::before { content: attr(data-ph); }
.k-textField.focused { border-color: #007aff; box-shadow: 0 0 0 2px rgba(0,122,255,.3); }
/* A field that takes no typing is greyed whatever its own background: it is not a form field. */
.k-textField.border-3.locked { background: #e5e5ea !important; border-color: #e5e5ea; }
/* Read-only text can be selected for copying (a registration code): the keyboard's arrival or
   Ctrl+A selects it whole; a press of the mouse is a tap and selects nothing. */
.k-textField.locked .t { user-select: text; -webkit-user-select: text; }
.k-textView pre, .k-web pre { margin: 0; padding: 4px; white-space: pre-wrap; font: 12px monospace; overflow: auto; height: 100%; box-sizing: border-box; background: #fff; }
.k-web pre { padding: 6px; }
.k-web iframe { border: 0; width: 100%; height: 100%; background: #fff; }
/* The track is 31 points tall across the middle of the switch's 44-point frame. */
.k-switch::before { content: ''; position: absolute; left: 0; right: 0; top: 50%; height: 31px; margin-top: -15.5px;
  border-radius: 16px; background: #e9e9eb; }
.k-switch.on::before { background: #34c759; }
.k-switch .knob { position: absolute; top: 50%; margin-top: -13.5px; left: 2px; width: 27px; height: 27px; border-radius: 50%; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,.3); }
.k-switch.on .knob { left: 22px; }
.k-activity .spin { position: absolute; inset: 15%; border-radius: 50%; border: 3px solid rgba(255,255,255,.25); border-top-color: currentColor; animation: spin 1s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
.k-progress { background: #d1d1d6; border-radius: 2px; }
.k-progress .bar { position: absolute; left: 0; top: 0; bottom: 0; background: #007aff; border-radius: 2px; }
.k-pageControl .dots { position: absolute; inset: 0; display: flex; justify-content: center; align-items: center; gap: 8px; }
.k-pageControl .dot { width: 7px; height: 7px; border-radius: 50%; background: rgba(255,255,255,.4); }
.k-pageControl .dot.current { background: #fff; }
.k-image img, .k-button img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: fill; }
.k-image.fit img { object-fit: contain; }
.k-image.missing, .k-button .missing { outline: 1px dashed rgba(128,128,128,.6); }
.k-tableCell.highlighted { background: #d1d1d6 !important; }
.disabled { opacity: .45; }
.passthrough, .passthrough .v { pointer-events: none; }
.passthrough .k-button, .passthrough .k-textField, .passthrough .k-switch { pointer-events: auto; }
/* The control the keyboard is on: a ring that shows on any ground (yellow, edged with black),
   inside its edge where no box around clips it. A side where a text the control shows or lies
   over reaches into that band (a narrow text button, a row whose text runs to its foot) has its
   band outside the edge instead, so that no letter is covered. Drawn over the control's own
   shadow, if it has one. */
#screen [tabindex="0"] { --ring-l: inset 3px 0 #ffbf00, inset 5px 0 #000; --ring-r: inset -3px 0 #ffbf00, inset -5px 0 #000;
  --ring-t: inset 0 3px #ffbf00, inset 0 5px #000; --ring-b: inset 0 -3px #ffbf00, inset 0 -5px #000; }
#screen [tabindex="0"].ring-l { --ring-l: -2px 0 #000, -5px 0 #ffbf00; }
#screen [tabindex="0"].ring-r { --ring-r: 2px 0 #000, 5px 0 #ffbf00; }
#screen [tabindex="0"].ring-t { --ring-t: 0 -2px #000, 0 -5px #ffbf00; }
#screen [tabindex="0"].ring-b { --ring-b: 0 2px #000, 0 5px #ffbf00; }
#screen [tabindex="0"]:not([role=tab]):focus { outline: none; box-shadow: var(--ring-l), var(--ring-r), var(--ring-t), var(--ring-b) !important; }
/* A page's dot is too small to hold the ring: it goes round it. */
#screen .k-pageControl [role=tab]:focus { outline: 2px solid #ffbf00; outline-offset: 3px; box-shadow: none; }
/* A layer that holds the focus itself is no control: it shows no ring. */
#screen [data-layer][tabindex="-1"]:focus { outline: none; }
.ring { position: absolute; border-radius: 50%; }
.ring .arc { position: absolute; border-radius: 50%; box-sizing: border-box; }
/* Forced colours (a high-contrast theme) draw no shadows and put the system's colours in place of
   the page's: the focus ring is drawn in the highlight colour, the page dots are rings (the
   current one filled), buttons keep an edge where their ground was, the pictures (symbols of
   one colour) take the colour of the text around them, and a battery ring's arc (solid) stands
   out from its track (dotted). */
@media (forced-colors: active) {
  #screen { border: 2px solid CanvasText; }
  #screen [role=alertdialog] { border: 1px solid CanvasText; }
  /* The ring keeps its bands, each side inside or outside the edge as above, in the highlight
     colour edged with the ground's: the control that shows it keeps its own shadows (and so its
     ring), its ground (where it has one) and text in the system's colours, and what it holds is
     forced as ever. */
  #screen [tabindex="0"] { --ring-l: inset 3px 0 Highlight, inset 5px 0 Canvas; --ring-r: inset -3px 0 Highlight, inset -5px 0 Canvas;
    --ring-t: inset 0 3px Highlight, inset 0 5px Canvas; --ring-b: inset 0 -3px Highlight, inset 0 -5px Canvas; }
  #screen [tabindex="0"].ring-l { --ring-l: -2px 0 Canvas, -5px 0 Highlight; }
  #screen [tabindex="0"].ring-r { --ring-r: 2px 0 Canvas, 5px 0 Highlight; }
  #screen [tabindex="0"].ring-t { --ring-t: 0 -2px Canvas, 0 -5px Highlight; }
  #screen [tabindex="0"].ring-b { --ring-b: 0 2px Canvas, 0 5px Highlight; }
  #screen [tabindex="0"]:not([role=tab]):focus { forced-color-adjust: none; color: CanvasText !important; }
  #screen [tabindex="0"][data-bg]:not([data-bg$=",0"]):not([role=tab]):not(.selected):focus { background-color: Canvas !important; }
  #screen [tabindex="0"]:not(.selected):focus *:not(img) { forced-color-adjust: auto; }
  #screen .k-pageControl [role=tab]:focus { outline-color: Highlight; }
  .k-pageControl .dot { forced-color-adjust: none; box-sizing: border-box; border: 1px solid CanvasText; background: Canvas; }
  .k-pageControl .dot.current { background: CanvasText; }
  #screen .k-button:is([role=button], [role=combobox]) { border: 1px solid ButtonText; }
  #screen img { forced-color-adjust: none; background-color: CanvasText; object-position: -100000px 0;
    -webkit-mask: var(--picture) center / 100% 100% no-repeat; mask: var(--picture) center / 100% 100% no-repeat; }
  #screen .k-button img { background-color: ButtonText; }
  #screen .disabled img { background-color: GrayText; }
  #screen .k-image.fit img { -webkit-mask-size: contain; mask-size: contain; }
  .k-switch::before { border: 1px solid ButtonText; }
  .k-switch.on::before { forced-color-adjust: none; background: Highlight; }
  .k-switch .knob { border: 1px solid ButtonText; }
  .k-progress { border: 1px solid CanvasText; }
  .k-progress .bar { forced-color-adjust: none; background: Highlight; }
  .k-dropDownRow.selected { forced-color-adjust: none; background: Highlight !important; }
  .k-dropDownRow.selected .t { color: HighlightText !important; }
  .ring { forced-color-adjust: none; border-color: GrayText !important; border-style: dotted !important; }
  .ring .arc { border-color: Highlight !important; border-style: solid !important; }
}
)CSS";

// restyle clears an element's inline style before applyOne, so a dropped attribute leaves nothing
// behind; shrinkOne then starts from the full size, and 20px text stops at 10px. send chains each
// post on the last and turns a failure into null, so one lost event does not block the next. If a
// tap is answered with generation 8 while 7 is drawn, keys wait until 8 is drawn, or 3 seconds at
// most. The listener that holds them captures on window, ahead of the document and screen
// handlers; replayed keys are untrusted events, so it lets them through.
inline constexpr std::string_view kScript = R"JS('use strict';
(function () {
  const screen = document.getElementById('screen');
  let generation = 0;
  let shown = null;

  function sleep(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }

  // Geometry and colours travel as data attributes; the script applies them through the style
  // objects, so the page needs no inline style.
  function applyOne(el) {
    const d = el.dataset;
    el.style.left = d.x + 'px';
    el.style.top = d.y + 'px';
    el.style.width = d.w + 'px';
    el.style.height = d.h + 'px';
    if (d.bg) el.style.backgroundColor = 'rgba(' + d.bg + ')';
    if (d.alpha) el.style.opacity = d.alpha;
    if (d.radius) el.style.borderRadius = d.radius + 'px';
    if (d.clip) el.style.overflow = 'hidden';
    if (d.z) el.style.zIndex = d.z;
    if (d.shadow) el.style.boxShadow = d.shadow;
    if (d.color) el.style.color = 'rgba(' + d.color + ')';
    if (d.size) el.style.fontSize = d.size + 'px';
    if (d.bold) el.style.fontWeight = 'bold';
    if (d.align) {
      el.style.justifyContent = d.align;
      el.style.textAlign = d.align === 'flex-end' ? 'right' : d.align;
    }
    if (d.tile) {
      el.style.backgroundImage = 'url("/image/' + encodeURIComponent(d.tile) + '")';
      el.style.backgroundSize = d.tilew + 'px ' + d.tileh + 'px';
      el.style.backgroundRepeat = 'repeat';
    }
    const bar = d.progress ? el.querySelector(':scope > .bar') : null;
    if (bar) bar.style.width = (Number(d.progress) * 100) + '%';
    const arc = d.ring ? el.querySelector(':scope > .arc') : null;
    if (arc) {
      // Drawn as borders, not as a background: the value text in its middle lies on the
      // page's ground, where an accessibility check can find the colour behind it. The arc
      // is a second border circle cut to its share of the turn.
      const band = Math.max(0, Number(d.band) || 0);
      const share = Math.min(1, Math.max(0, (Number(d.ring) || 0) / 100));
      const paint = function (c) { return /^[0-9.,]+$/.test(c || '') ? 'rgba(' + c + ')' : 'transparent'; };
      el.style.boxSizing = 'border-box';
      el.style.border = band + 'px solid ' + paint(d.track);
      arc.style.inset = -band + 'px';
      arc.style.border = band + 'px solid ' + paint(d.arc);
      const points = ['50% 50%'];
      for (let a = 0; a <= share * 360 + 0.01; a += 5) {
        const t = Math.min(a, share * 360) * Math.PI / 180;
        points.push((50 + 75 * Math.sin(t)) + '% ' + (50 - 75 * Math.cos(t)) + '%');
      }
      arc.style.clipPath = share > 0 ? 'polygon(' + points.join(', ') + ')' : 'polygon(0 0)';
    }
  }

  // Text allowed to shrink gets smaller until it fits its box, down to half its size.
  function shrinkOne(el) {
    let size = parseFloat(getComputedStyle(el).fontSize);
    const least = size / 2;
    while ((el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight) && size > least) {
      size -= 0.5;
      el.style.fontSize = size + 'px';
    }
  }

  // The page changes only what changed: each element of the new drawing is matched with the
  // element in its place (the same tag, kind and id) and only differing attributes and texts
  // are changed; an element is made only for a view that is new. So a picture is never loaded
  // again, a focused control keeps its focus and a selected text its selection, and nothing on
  // the page moves while the screen stands still.
  function key(node) {
    if (node.nodeType !== 1) return '#' + node.nodeType;
    const kind = node.classList.length > 1 && node.classList[1].indexOf('k-') === 0 ? node.classList[1] : '';
    // A modal view is matched only with itself: an alert in the place of a menu is a new element.
    return node.tagName + ' ' + (node.classList[0] || '') + ' ' + kind + ' ' + node.id + ' ' +
           (node.dataset.instance || '');
  }
  // A picture changed in place (a control's state, an icon the app switches) is fetched and
  // decoded before it takes the old one's place: until then the old one stays drawn, so a slow
  // fetch never shows a blank. A later change wins over a swap still on its way.
  const swapping = new WeakMap();
  function swapPicture(img, src) {
    if (img.getAttribute('src') === src) {
      swapping.delete(img);
      return;
    }
    if (swapping.get(img) === src) return;
    swapping.set(img, src);
    const next = new Image();
    next.src = src;
    const swap = function () {
      if (swapping.get(img) !== src) return;
      swapping.delete(img);
      img.setAttribute('src', src);
      pictureShape(img);
    };
    // A picture that cannot be decoded is swapped in all the same: it shows as broken.
    next.decode().then(swap, swap);
  }
  function patch(old, fresh, touched) {
    if (old.nodeType !== 1) {
      if (old.data !== fresh.data) {
        old.data = fresh.data;
        if (old.parentElement) touched.add(old.parentElement);
      }
      return;
    }
    // What lies beneath a screen drawn over it is drawn again only once it shows: no one sees it
    // meanwhile, and a screen reader is not told of it.
    if (old.classList.contains('unseen') && fresh.classList.contains('unseen')) return;
    let changed = false;
    for (const a of Array.from(fresh.attributes)) {
      if (old.tagName === 'IMG' && a.name === 'src') {
        swapPicture(old, a.value);
      } else if (old.getAttribute(a.name) !== a.value) {
        old.setAttribute(a.name, a.value);
        changed = true;
      }
    }
    for (const a of Array.from(old.attributes)) {
      if (a.name !== 'style' && !fresh.hasAttribute(a.name)) { old.removeAttribute(a.name); changed = true; }
    }
    if (changed) touched.add(old);
    morph(old, fresh, touched);
  }
  function morph(into, from, touched) {
    let at = into.firstChild;
    for (const fresh of Array.from(from.childNodes)) {
      if (at && key(at) === key(fresh)) {
        patch(at, fresh, touched);
        at = at.nextSibling;
        continue;
      }
      // The element further on, when the views before it went away.
      let found = null;
      for (let o = at, n = 0; o && n < 12; o = o.nextSibling, ++n) {
        if (key(o) === key(fresh)) { found = o; break; }
      }
      if (found) {
        while (at !== found) { const next = at.nextSibling; at.remove(); at = next; }
        patch(at, fresh, touched);
        at = at.nextSibling;
      } else {
        into.insertBefore(fresh, at);
        touched.add(fresh);
      }
    }
    while (at) { const next = at.nextSibling; at.remove(); at = next; }
  }
  // A picture's shape, for forced colours: the screens' pictures are symbols of one colour,
  // drawn there in the system's colour for text through the picture as a mask.
  function pictureShape(img) {
    img.style.setProperty('--picture', 'url("' + img.getAttribute('src') + '")');
  }
  function restyle(touched) {
    const shrinking = [];
    touched.forEach(function (el) {
      if (el.nodeType !== 1 || !el.isConnected) return;
      if (el.tagName === 'IMG') pictureShape(el);
      el.querySelectorAll('img').forEach(pictureShape);
      const all = [el].concat(Array.from(el.querySelectorAll('[data-x]')));
      for (const one of all) {
        if (!one.dataset.x) continue;
        one.removeAttribute('style');
        applyOne(one);
        if (one.dataset.shrink) shrinking.push(one);
      }
    });
    shrinking.forEach(shrinkOne);
  }

  // The keyboard: controls take focus in the order of the trees; an alert or a screen over
  // another takes focus when it opens and gives it back to the control it was opened from when
  // it closes.
  const openedFrom = new WeakMap();
  const lastFocus = new WeakMap();
  let topLayer = null;
  function focusable(el) {
    if (!el || !el.isConnected || el.closest('[inert]') || el.getAttribute('tabindex') !== '0') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }
  function focusables(root) {
    return Array.from(root.querySelectorAll('[tabindex="0"]')).filter(focusable);
  }
  // A layer that holds no control (an overlay that waits for the case) holds the focus itself.
  function holdsItself(layer) {
    return layer !== screen && layer.getAttribute('tabindex') === '-1' && !layer.closest('[inert]');
  }
  // Where focus goes in a layer with nothing else to go to: its first control, else the layer.
  function firstIn(layer) {
    return focusables(layer)[0] || (holdsItself(layer) ? layer : null);
  }
  function currentLayer() {
    const layers = Array.from(screen.querySelectorAll('[data-layer]')).filter(function (el) { return !el.closest('[inert]'); });
    return layers.length ? layers[layers.length - 1] : screen;
  }
  // The control a focus was on, found again when a redraw replaced its element (a card reloaded
  // after its power mode changed): by its id, else by its place in the trees.
  function successor(el) {
    if (!el) return null;
    if (focusable(el)) return el;
    const id = el.id;
    const same = Array.from(screen.querySelectorAll('[tabindex="0"]')).filter(function (one) {
      return id ? one.id === id : one.dataset.p === el.dataset.p && one.dataset.kind === el.dataset.kind;
    }).filter(focusable);
    return same.length === 1 ? same[0] : null;
  }
  // The control a press of the mouse landed on: what a list or an alert opened by the mouse
  // gives focus back to.
  let pointed = null;
  function moveFocus(before) {
    const layer = currentLayer();
    const active = document.activeElement;
    const ours = !active || active === document.body || screen.contains(active) || !active.isConnected;
    if (layer !== topLayer) {
      const previous = topLayer;
      topLayer = layer;
      if (!ours) return;
      let target = null;
      if (layer !== screen && !openedFrom.has(layer)) {
        // A layer opened: focus goes into it, and comes back to where it was (where the one it
        // took the place of came from).
        const opener = before && before !== screen && screen.contains(before) ? before : pointed;
        const from = previous && !previous.isConnected && openedFrom.has(previous) ? openedFrom.get(previous) : opener;
        openedFrom.set(layer, from || null);
        // In an alert, its cancel action (the bold one) first: Enter at once must not reset a case;
        // else its first button, never a box of text to scroll before the button that answers.
        // In a list, the option in force: Enter at once keeps what was chosen.
        const controls = focusables(layer);
        const alert = !!layer.querySelector('[role=alertdialog]');
        const buttons = alert ? controls.filter(function (el) { return el.getAttribute('role') === 'button'; }) : [];
        target = buttons.find(function (el) { return el.querySelector(':scope > .t[data-bold]'); }) || buttons[0] ||
                 controls.find(function (el) {
                   return el.getAttribute('role') === 'option' && el.getAttribute('aria-selected') === 'true';
                 }) || firstIn(layer);
      } else {
        // The layer on top closed: focus goes back to the control it was opened from.
        const back = previous ? openedFrom.get(previous) : null;
        target = successor(back) || successor(lastFocus.get(layer)) || firstIn(layer);
      }
      pointed = null;
      if (target) target.focus({ preventScroll: true });
      return;
    }
    // The focused control went away (a list reloaded): the same control drawn anew takes it, else
    // the layer's first.
    if (before && before !== screen && !before.isConnected && (active === document.body || !active)) {
      const next = successor(before) || firstIn(layer);
      if (next) next.focus({ preventScroll: true });
    }
  }
  // Each side of a focused control's ring goes outside its edge when a text drawn within the
  // ring's band inside that edge would lie under it.
  const RING_BAND = 5;
  // The part of a line of text that is drawn: inside every box above it that clips.
  function drawnPart(t, line) {
    let box = { left: line.left, top: line.top, right: line.right, bottom: line.bottom };
    for (let a = t.parentElement; a && a !== screen; a = a.parentElement) {
      if (!a.dataset.clip && a.dataset.cw === undefined) continue;
      const c = a.getBoundingClientRect();
      box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right),
              bottom: Math.min(box.bottom, c.bottom) };
    }
    return box.right - box.left >= 0.5 && box.bottom - box.top >= 0.5 ? box : null;
  }
  function fitRing(el) {
    if (!el || el === screen || !screen.contains(el) || el.getAttribute('tabindex') !== '0') return;
    const r = el.getBoundingClientRect();
    const near = { l: false, t: false, r: false, b: false };
    for (const t of screen.querySelectorAll('.t')) {
      const node = t.firstChild;
      if (!node || node.nodeType !== 3 || !node.data.trim() || t.closest('[inert]')) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const whole of range.getClientRects()) {
        const line = drawnPart(t, whole);
        if (!line || line.right <= r.left || line.left >= r.right || line.bottom <= r.top || line.top >= r.bottom) continue;
        if (line.left < r.left + RING_BAND) near.l = true;
        if (line.top < r.top + RING_BAND) near.t = true;
        if (line.right > r.right - RING_BAND) near.r = true;
        if (line.bottom > r.bottom - RING_BAND) near.b = true;
      }
    }
    for (const side in near) {
      if (el.classList.contains('ring-' + side) !== near[side]) el.classList.toggle('ring-' + side, near[side]);
    }
  }
  // A read-only field's text, selected for copying.
  function selectText(field) {
    const text = field.querySelector('.t');
    if (!text) return;
    const range = document.createRange();
    range.selectNodeContents(text);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  // The control focus went to other than by a press (the keys, or the page itself as an alert
  // opens or a list's option is reached) lies in the window, however small the window or large
  // the zoom: the page scrolls by the least, until the person scrolls it or presses anything.
  // The app's own boxes stay the app's to scroll.
  let placed = null;
  // The focused control a key scrolled its list away from (below): it stays out of sight while
  // the keys move the list, whatever the trees drawn meanwhile show (one drawn before the scroll
  // reached the app still has it in sight), until another key, a press or the wheel.
  let keptAway = null;
  function intoWindow(el) {
    const r = el.getBoundingClientRect();
    const margin = 6;
    const by = function (start, end, size) {
      if (start - margin < 0 || end - start + 2 * margin > size) return start - margin;
      return end + margin > size ? end + margin - size : 0;
    };
    const dx = by(r.left, r.right, document.documentElement.clientWidth);
    const dy = by(r.top, r.bottom, document.documentElement.clientHeight);
    if (dx || dy) window.scrollBy(dx, dy);
  }
  ['keydown', 'pointerdown', 'wheel'].forEach(function (type) {
    window.addEventListener(type, function () { placed = null; keptAway = null; }, { capture: true, passive: true });
  });
  screen.addEventListener('focusin', function (e) {
    if (e.target === screen) return;
    if (!down) {
      placed = e.target;
      intoWindow(e.target);
    }
    fitRing(e.target);
    lastFocus.set(currentLayer(), e.target);
    // A read-only field the keyboard reaches has its text selected, as a page's read-only field
    // has: Ctrl+C copies it at once.
    if (e.target.classList.contains('locked') && !down) selectText(e.target);
    // A control reached inside a list or a pager is brought into sight by the app's own scrolling
    // (not one given its focus back after a redraw while the keys keep it away).
    const el = e.target;
    if (el === keptAway) return;
    keptAway = null;
    if (el.dataset.p && el.parentElement && el.parentElement.closest('[data-cw]')) {
      send({ type: 'reveal', path: el.dataset.p, kind: el.dataset.kind });
    }
  });
  // The focused control stays in sight: one that grew or moved as its list changed (a row opened
  // by Enter), or came under what floats over the screens (the debug button, the soft keyboard),
  // is brought back by the app, once each time it leaves the sight, so that a reveal that cannot
  // show it whole never repeats.
  let leftSight = null;
  function inSight(el) {
    const r = el.getBoundingClientRect();
    for (let a = el.parentElement; a && a !== screen; a = a.parentElement) {
      if (a.dataset.cw === undefined) continue;
      const b = a.getBoundingClientRect();
      const across = r.width <= b.width + 1 ? r.left >= b.left - 1 && r.right <= b.right + 1 : Math.abs(r.left - b.left) <= 1;
      const down = r.height <= b.height + 1 ? r.top >= b.top - 1 && r.bottom <= b.bottom + 1 : Math.abs(r.top - b.top) <= 1;
      if (!across || !down) return false;
    }
    const whole = screen.getBoundingClientRect();
    for (const f of screen.querySelectorAll('.passthrough .v')) {
      if (f.contains(el)) continue;
      const o = f.getBoundingClientRect();
      if (o.width < 1 || o.height < 1 || (o.width >= whole.width && o.height >= whole.height)) continue;
      if (Math.min(o.right, r.right) - Math.max(o.left, r.left) > 0.5 &&
          Math.min(o.bottom, r.bottom) - Math.max(o.top, r.top) > 0.5) return false;
    }
    return true;
  }
  function keepInSight() {
    const el = document.activeElement;
    if (!el || el === screen || !screen.contains(el) || !el.dataset.p || !el.parentElement ||
        !el.parentElement.closest('[data-cw]') || el === keptAway) return;
    if (inSight(el)) {
      leftSight = null;
    } else if (leftSight !== el) {
      leftSight = el;
      send({ type: 'reveal', path: el.dataset.p, kind: el.dataset.kind });
    }
  }
  // The app lays out what scrolls: a box the browser scrolled itself (bringing a control Tab
  // reached into sight) goes back at once, before it is drawn, and the app scrolls instead.
  document.addEventListener('scroll', function (e) {
    const box = e.target;
    if (box.nodeType === 1 && (box === screen || screen.contains(box)) && (box === screen || box.dataset.x) &&
        (box.scrollTop || box.scrollLeft)) {
      box.scrollTop = 0;
      box.scrollLeft = 0;
    }
  }, true);
  // Tab and Shift+Tab go round the controls of the alert, menu or list in front, and nowhere else;
  // over a layer that holds no control, nowhere.
  const held = '[role=alertdialog], [role=dialog], [role=listbox], [role=menu]';
  function trapping(layer) {
    return layer !== screen && (layer.matches(held) || !!layer.querySelector(held) || holdsItself(layer));
  }
  // Focus brought back into the layer in front that holds it, when it is not there already: to
  // the control it was last on, else the layer's first (or the layer itself).
  function holdFocusIn(layer) {
    if (layer.contains(document.activeElement)) return;
    const back = successor(lastFocus.get(layer)) || firstIn(layer);
    if (back) back.focus({ preventScroll: true });
  }
  // A press on the page around the phone lands on nothing: while an alert, the menu or an
  // overlay holds the screen, the browser must not drop the focus to the page (where Tab would
  // leave the screen and a screen reader hears nothing), so focus stays where it was, in what
  // holds the screen.
  window.addEventListener('mousedown', function (e) {
    if (screen.contains(e.target)) return;
    const layer = currentLayer();
    if (!trapping(layer)) return;
    e.preventDefault();
    holdFocusIn(layer);
  }, true);
  // After a click beside the controls, Tab and Shift+Tab go on from the control drawn nearest to
  // where it landed: Tab to that control when the click came before it in the order controls
  // are drawn in (down the screen, along a row from the left), else to the one after it.
  let clickedAt = null;
  // The index among `controls` of the first drawn after the point (x, y) of the screen
  // (controls.length when none is). A control's box counts as far as it is drawn: inside the
  // lists and boxes that clip it.
  function placeAmong(controls, x, y) {
    const origin = screen.getBoundingClientRect();
    let nearest = -1;
    let best = Infinity;
    let box = null;
    controls.forEach(function (c, i) {
      const r = drawnPart(c, c.getBoundingClientRect());
      if (!r) return;
      const left = r.left - origin.left, right = r.right - origin.left, top = r.top - origin.top, bottom = r.bottom - origin.top;
      const far = Math.hypot(Math.max(left - x, 0, x - right), Math.max(top - y, 0, y - bottom));
      if (far < best) { best = far; nearest = i; box = { left: left, top: top, bottom: bottom }; }
    });
    if (nearest < 0) return 0;
    return y < box.top || (y <= box.bottom && x < box.left) ? nearest : nearest + 1;
  }
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Tab' || e.ctrlKey || e.metaKey || e.altKey) return;
    const layer = currentLayer();
    const from = clickedAt && document.activeElement === screen ? clickedAt : null;
    clickedAt = null;
    if (!trapping(layer) && !from) return;
    const controls = focusables(layer);
    let next = -1;
    if (from) {
      next = placeAmong(controls, from.x, from.y) - (e.shiftKey ? 1 : 0);
      if (trapping(layer)) {
        next = (next + controls.length) % Math.max(controls.length, 1);
      } else if (next < 0 || next >= controls.length) {
        // Beyond the first or the last control: the browser goes on from that control, out of
        // the screen's controls, as it would from the control itself.
        const edge = controls[next < 0 ? 0 : controls.length - 1];
        if (edge) edge.focus({ preventScroll: true });
        return;
      }
    }
    e.preventDefault();
    // Over a layer that holds no control, Tab leaves the focus on it (or brings it back there).
    if (!controls.length) {
      holdFocusIn(layer);
      return;
    }
    if (next < 0) {
      const at = controls.indexOf(document.activeElement);
      next = e.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at < 0 || at === controls.length - 1 ? 0 : at + 1);
    }
    controls[next].focus({ preventScroll: true });
  }, true);

  // A control that is typed into: a text field or a text view.
  function typedInto(el) {
    return el.dataset.kind === 'textField' || el.dataset.kind === 'textView';
  }

  // A field the keyboard leaves ends its editing: Tab takes the focus, and with it the keys, on.
  // The field focused is ended even when its editing is not drawn yet: a click on it, then Tab
  // at once, comes before the app's answer to the click (which begins the editing), and the
  // app takes the two in the order sent. Ending a field not being edited changes nothing.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Tab' || e.ctrlKey || e.metaKey || e.altKey) return;
    const fields = [];
    const leaving = document.activeElement;
    if (leaving && leaving !== screen && screen.contains(leaving) && leaving.dataset.p && typedInto(leaving)) {
      fields.push(leaving);
    }
    const drawn = currentLayer().querySelector('.focused[data-p]');
    if (drawn && fields.indexOf(drawn) < 0) fields.push(drawn);
    fields.forEach(function (field) {
      send({ type: 'endEditing', path: field.dataset.p, kind: field.dataset.kind });
    });
  }, true);

  function draw(tree) {
    const width = tree.width + 'px';
    const height = tree.height + 'px';
    if (screen.style.width !== width) screen.style.width = width;
    if (screen.style.height !== height) screen.style.height = height;
    if (tree.html === shown) return;
    shown = tree.html;
    const before = document.activeElement;
    const fresh = document.createElement('template');
    fresh.innerHTML = tree.html;
    const touched = new Set();
    morph(screen, fresh.content, touched);
    restyle(touched);
    // A focused element moved among its siblings lost its focus on the way.
    if (before && before !== document.activeElement && before.isConnected && screen.contains(before) &&
        !before.closest('[inert]')) {
      before.focus({ preventScroll: true });
    }
    moveFocus(before);
    // The field a press began editing is drawn so now (or never will be): its class tells.
    if (pressedField && (!pressedField.isConnected || pressedField.classList.contains('focused'))) pressedField = null;
    fitRing(document.activeElement);
    // A finger moving a list moves it where it wants, the control it pressed with it.
    if (!dragging) keepInSight();
    if (placed && document.activeElement === placed) intoWindow(placed);
  }

  // Where the texts are drawn, told to the app (the floating button comes to rest clear of
  // them): each view of text to read (a label, a web view's text) whose text, size or place in the
  // trees changed since the app took the last report of it, as the box its letters cover within
  // the view, in the view's own points. One report at a time, for the screens as drawn: the app
  // refuses one that comes after they changed, and it is made again after the next drawing.
  const toldTexts = new WeakMap();
  let telling = null;
  function drawnBox(view, holder) {
    const node = holder && holder.firstChild;
    if (!node || node.nodeType !== 3) return null;
    const range = document.createRange();
    if (holder.tagName === 'PRE') {
      range.selectNodeContents(holder);
    } else {
      // A label's letters, without the spaces at either end.
      const first = node.data.search(/\S/);
      if (first < 0) return null;
      range.setStart(node, first);
      range.setEnd(node, node.data.trimEnd().length);
    }
    const v = view.getBoundingClientRect();
    let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
    for (const line of range.getClientRects()) {
      const l = Math.max(line.left, v.left), t = Math.max(line.top, v.top);
      const r = Math.min(line.right, v.right), b = Math.min(line.bottom, v.bottom);
      if (r - l < 0.5 || b - t < 0.5) continue;
      left = Math.min(left, l); top = Math.min(top, t); right = Math.max(right, r); bottom = Math.max(bottom, b);
    }
    if (left === Infinity) return null;
    return [left - v.left, top - v.top, right - left, bottom - top].map(function (n) { return Math.round(n * 10) / 10; });
  }
  function tellDrawnTexts() {
    if (telling !== null) return;
    const texts = [];
    const told = [];
    for (const view of screen.querySelectorAll('.k-label[data-p], .k-web[data-p]')) {
      // Beneath a screen over it, a view is as it was last drawn, in the place it had then.
      if (view.closest('.unseen')) continue;
      const holder = view.querySelector(':scope > .t, :scope > pre');
      const key = view.dataset.p + ' ' + view.dataset.w + ' ' + view.dataset.h + ' ' +
                  (holder ? holder.style.fontSize + ' ' + holder.textContent : '');
      if (toldTexts.get(view) === key) continue;
      const box = drawnBox(view, holder);
      if (!box) continue;
      texts.push([view.dataset.p, view.dataset.kind].concat(box));
      told.push([view, key]);
      if (texts.length >= 150) break;
    }
    if (!texts.length) return;
    telling = generation;
    send({ type: 'drawn', generation: generation, texts: texts }).then(function (reply) {
      const drawn = telling;
      telling = null;
      if (reply && reply.status === 204) told.forEach(function (one) { toldTexts.set(one[0], one[1]); });
      // The screens drawn again meanwhile: their texts are told now.
      if (generation !== drawn) tellDrawnTexts();
    });
  }

  // A person who asked the browser for less motion asks the app for it too.
  const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  function tellMotion() { send({ type: 'preferences', reduceMotion: lessMotion.matches }); }
  lessMotion.addEventListener('change', tellMotion);

  async function poll() {
    for (;;) {
      try {
        const reply = await fetch('/tree?since=' + generation, { cache: 'no-store' });
        if (!reply.ok) { await sleep(500); continue; }
        const tree = await reply.json();
        // A picture being looked at (an accessibility check) is not changed under it.
        while (screen.dataset.hold) await sleep(50);
        generation = tree.generation;
        draw(tree);
        if (screen.dataset.generation !== String(generation)) screen.dataset.generation = String(generation);
        tellDrawnTexts();
        // Keys held for an answer now drawn go on.
        if (heldKeys.length && !holding()) releaseKeys();
      } catch (e) {
        await sleep(1000);
      }
    }
  }

  // One event at a time, in order: keystrokes must not overtake each other. Gives the app's reply
  // (null when there was none).
  let pending = Promise.resolve();
  function post(event) {
    return fetch('/event', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(event) });
  }
  function send(event) {
    const reply = pending.then(function () { return post(event); }).catch(function () { return null; });
    pending = reply;
    return reply;
  }
  // A finger's moves as it drags: only the latest is sent when the one before is still on its way.
  let nextMove = null;
  function sendMove(move) {
    const waiting = nextMove;
    nextMove = move;
    if (waiting) return;
    pending = pending.then(function () {
      const latest = nextMove;
      nextMove = null;
      return post(latest);
    }).catch(function () { return null; });
  }

  function at(e) {
    const r = screen.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  // The text field a press landed on, until its editing is drawn: keys typed at once are typed
  // into it, not taken as a press of it.
  let pressedField = null;
  // Keys pressed after a tap, or after Enter or Space used a control, wait for the app's answer
  // to be drawn (a menu, an alert, a screen or a list it opened) and then go where focus is then:
  // the app answers once the tap's work has run, naming the screens' generation then. Keys wait
  // a few seconds at most.
  const awaiting = new Set();
  let awaitedGeneration = 0;
  let heldKeys = [];
  let holdTimer = 0;
  function holding() { return awaiting.size > 0 || generation < awaitedGeneration; }
  function awaitAnswer(reply) {
    const token = {};
    awaiting.add(token);
    clearTimeout(holdTimer);
    holdTimer = setTimeout(releaseKeys, 3000);
    reply.then(function (r) {
      if (!awaiting.delete(token)) return;
      const answered = r ? Number(r.headers.get('X-Tree-Generation')) || 0 : 0;
      if (answered > awaitedGeneration) awaitedGeneration = answered;
      if (!holding()) releaseKeys();
    });
  }
  function releaseKeys() {
    clearTimeout(holdTimer);
    awaiting.clear();
    awaitedGeneration = 0;
    const keys = heldKeys;
    heldKeys = [];
    keys.forEach(function (k) {
      // A key given now may have used a control in its turn: the keys after it wait again.
      if (holding()) { heldKeys.push(k); return; }
      const target = document.activeElement || document.body;
      const e = new KeyboardEvent('keydown', { key: k.key, shiftKey: k.shiftKey, bubbles: true, cancelable: true });
      target.dispatchEvent(e);
      if (k.key === 'Tab' && !e.defaultPrevented) tabOn(k.shiftKey);
    });
  }
  // What the browser does itself for Tab, for one given later: focus goes to the next control of
  // the screen in front (Shift: the one before).
  function tabOn(back) {
    const layer = currentLayer();
    const controls = focusables(layer);
    if (!controls.length) {
      holdFocusIn(layer);
      return;
    }
    const at = controls.indexOf(document.activeElement);
    const next = at < 0 ? (back ? controls.length - 1 : 0) : at + (back ? -1 : 1);
    if (next >= 0 && next < controls.length) controls[next].focus({ preventScroll: true });
  }
  window.addEventListener('keydown', function (e) {
    if (!holding() || !e.isTrusted || e.ctrlKey || e.metaKey || e.altKey ||
        ['Shift', 'Control', 'Alt', 'Meta'].indexOf(e.key) >= 0) return;
    heldKeys.push({ key: e.key, shiftKey: e.shiftKey });
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);

  let down = null;
  // The finger (or mouse button) a gesture is made with: a second finger meanwhile is ignored.
  let downId = null;
  screen.addEventListener('pointerdown', function (e) {
    if (down && e.pointerId !== downId) return;
    down = at(e);
    downId = e.pointerId;
    // The rest of the gesture comes to the screen wherever the finger goes, even as the element
    // it began on is redrawn away.
    try { screen.setPointerCapture(e.pointerId); } catch (error) { /* the pointer went already */ }
    const hit = e.target.nodeType === 1 ? e.target : e.target.parentElement;
    const control = hit && hit.closest('[tabindex="0"]');
    pointed = control && control !== screen && screen.contains(control) ? control : null;
    // A click focuses the control it lands on (or the one that holds what it lands on), so
    // that Tab and Shift+Tab go on from there. Off any control, on the screen in front, the keys
    // start from where it landed; in an alert or a sheet (on its title, on the dimming around
    // it) focus stays on its control, and outside the screen in front (the floating button over
    // an alert, which a tap does not reach) focus stays where it is.
    clickedAt = null;
    const layer = currentLayer();
    if (pointed && focusable(pointed)) {
      if (document.activeElement !== pointed) pointed.focus({ preventScroll: true });
    } else if (hit && (layer === screen || layer.contains(hit))) {
      if (!trapping(layer)) {
        clickedAt = down;
        screen.focus({ preventScroll: true });
      } else if (!layer.contains(document.activeElement) || (document.activeElement === layer && !holdsItself(layer))) {
        const back = successor(lastFocus.get(layer)) || firstIn(layer);
        if (back) back.focus({ preventScroll: true });
      }
    }
    // Keys typed at once into a field pressed are text, before its editing is drawn.
    pressedField = pointed && typedInto(pointed) && !pointed.classList.contains('locked') ? pointed : null;
    down.t = e.timeStamp;
    dragging = false;
    // A press is a tap or a drag: it selects no text, not even read-only text (the keyboard's
    // arrival selects that).
    e.preventDefault();
  });
  // A finger that moves past a few points drags: the app follows it at each move (the floating
  // button under it, a list, the cards), and its speed as it lifts can flick a page on.
  let dragging = false;
  screen.addEventListener('pointermove', function (e) {
    if (!down || e.pointerId !== downId) return;
    const p = at(e);
    if (!dragging) {
      if (Math.hypot(p.x - down.x, p.y - down.y) < 6) return;
      dragging = true;
      send({ type: 'dragStart', x: down.x, y: down.y, t: down.t });
    }
    sendMove({ type: 'dragMove', x: p.x, y: p.y, t: e.timeStamp });
  });
  window.addEventListener('pointerup', function (e) {
    if (!down || e.pointerId !== downId) return;
    const up = at(e);
    const from = down;
    down = null;
    if (dragging) {
      send({ type: 'dragEnd', x: up.x, y: up.y, t: e.timeStamp });
      // Where the finger left a list, the list stays: the control it pressed is not brought back.
      leftSight = document.activeElement;
    } else {
      const reply = send({ type: 'tap', x: from.x, y: from.y });
      if (!pressedField) awaitAnswer(reply);
    }
    dragging = false;
  });
  // A gesture the browser or the system took away (a call, a finger off the window's edge) is
  // no tap and no drag, and leaves no button held: what it dragged goes back.
  window.addEventListener('pointercancel', function (e) {
    if (e.pointerId !== downId || !down) return;
    if (dragging) send({ type: 'dragCancel' });
    down = null;
    dragging = false;
  });
  // The wheel over a list or a long text scrolls it, as a drag does, and not the page; once it
  // is at its end in that direction, the page scrolls on. Turns are summed per frame. Across (a
  // trackpad's swipe sideways, a tilted wheel), it turns the pages of a pager under it: one page
  // a swipe, however long its momentum runs.
  let wheel = null;
  let swipe = null;
  screen.addEventListener('wheel', function (e) {
    if (e.ctrlKey || (!e.deltaY && !e.deltaX)) return;
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 0 : 1;
    const across = Math.abs(e.deltaX) > Math.abs(e.deltaY);
    const by = across ? e.deltaX * (unit || screen.clientWidth) : e.deltaY * (unit || screen.clientHeight);
    const hit = e.target.nodeType === 1 ? e.target : e.target.parentElement;
    const room = function (box) {
      const d = box.dataset;
      const end = across ? Number(d.cw) - Number(d.w) : Number(d.ch) - Number(d.h);
      const at = Number((across ? d.ox : d.oy) || 0);
      return by > 0 ? at < end - 0.5 : at > 0.5;
    };
    let box = hit && hit.closest('[data-cw]');
    while (box && screen.contains(box) && !room(box)) box = box.parentElement && box.parentElement.closest('[data-cw]');
    if (!box || !screen.contains(box) || box.closest('[inert]')) return;
    e.preventDefault();
    const point = at(e);
    if (box.dataset.paging) {
      if (swipe && swipe.box === box && e.timeStamp - swipe.last < 250) {
        swipe.last = e.timeStamp;
        if (swipe.turned) return;
        swipe.by += by;
      } else {
        swipe = { box: box, by: by, last: e.timeStamp, turned: false };
      }
      if (Math.abs(swipe.by) < 30) return;
      swipe.turned = true;
      const step = swipe.by > 0 ? 1 : -1;
      send({ type: 'wheel', x: point.x, y: point.y, dx: across ? step : 0, dy: across ? 0 : step });
      return;
    }
    if (wheel) { wheel[across ? 'dx' : 'dy'] += by; return; }
    wheel = { x: point.x, y: point.y, dx: across ? by : 0, dy: across ? 0 : by };
    requestAnimationFrame(function () {
      send({ type: 'wheel', x: wheel.x, y: wheel.y, dx: wheel.dx, dy: wheel.dy });
      wheel = null;
    });
  }, { passive: false });
  // Keys of their own, before the others: a page control's dots are tabs (the arrow, page,
  // Home and End keys go along them and choose, as do Enter and Space), the arrow keys go along
  // the options of an open list, and a scrolling view that took focus itself (it holds no
  // control) scrolls with the arrow and page keys and Space.
  screen.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const el = document.activeElement;
    if (!el || el === screen || !screen.contains(el) || !el.dataset.p) return;
    if (el.getAttribute('role') === 'tab') {
      const tabs = Array.from(el.parentElement.querySelectorAll('[role=tab]'));
      const at = tabs.indexOf(el);
      const to = { ArrowLeft: at - 1, ArrowUp: at - 1, PageUp: at - 1, ArrowRight: at + 1, ArrowDown: at + 1,
                   PageDown: at + 1, Home: 0, End: tabs.length - 1, Enter: at, ' ': at }[e.key];
      if (to === undefined) return;
      const tab = tabs[Math.min(Math.max(to, 0), tabs.length - 1)];
      tab.focus({ preventScroll: true });
      send({ type: 'page', path: tab.dataset.p, kind: tab.dataset.kind, page: Number(tab.dataset.page) });
    } else if (el.getAttribute('role') === 'option' && el.closest('[role=listbox]')) {
      // The options of a list: the arrow keys go along them, Home and End to either end. Focus
      // only moves; Enter or Space chooses.
      const options = focusables(el.closest('[role=listbox]')).filter(function (o) {
        return o.getAttribute('role') === 'option';
      });
      const at = options.indexOf(el);
      const to = { ArrowUp: at - 1, ArrowLeft: at - 1, ArrowDown: at + 1, ArrowRight: at + 1, Home: 0,
                   End: options.length - 1 }[e.key];
      if (to === undefined || at < 0) return;
      options[Math.min(Math.max(to, 0), options.length - 1)].focus({ preventScroll: true });
    } else if (el.dataset.cw !== undefined && el.getAttribute('tabindex') === '0') {
      const by = scrollStep(el.dataset, e);
      if (!by) return;
      send({ type: 'scroll', path: el.dataset.p, kind: el.dataset.kind, dx: by[0], dy: by[1] });
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  });
  // How far a key scrolls a box (`d`, its data attributes): [dx, dy], or null for a key that does
  // not scroll.
  function scrollStep(d, e) {
    const tall = Number(d.ch) > Number(d.h) + 0.5;
    const line = 40;
    const page = Math.max(line, (tall ? Number(d.h) : Number(d.w)) - line);
    const whole = tall ? Number(d.ch) : Number(d.cw);
    const step = { ArrowUp: [0, -line], ArrowDown: [0, line], ArrowLeft: [-line, 0], ArrowRight: [line, 0],
                   PageUp: -page, PageDown: page, ' ': e.shiftKey ? -page : page, Home: -whole, End: whole }[e.key];
    if (step === undefined) return null;
    return Array.isArray(step) ? step : tall ? [0, step] : [step, 0];
  }
  // On any other control inside a list that runs down past its frame (a section's button among
  // rows of text that take no focus), the arrow, page, Home and End keys scroll the list, so that
  // every row can be read; the control keeps focus and is not brought back into sight while the
  // keys move the list away from it. Space and Enter still use the control.
  screen.addEventListener('keydown', function (e) {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.key === ' ') return;
    const el = document.activeElement;
    if (!el || el === screen || !screen.contains(el) || !el.dataset.p || typedInto(el) || el.dataset.cw !== undefined ||
        el.getAttribute('role') === 'combobox') return;
    let list = el.parentElement && el.parentElement.closest('[data-cw]');
    while (list && !(Number(list.dataset.ch) > Number(list.dataset.h) + 0.5)) {
      list = list.parentElement && list.parentElement.closest('[data-cw]');
    }
    const by = list && list.dataset.p && screen.contains(list) ? scrollStep(list.dataset, e) : null;
    if (!by || !by[1]) return;
    leftSight = el;
    keptAway = el;
    send({ type: 'scroll', path: list.dataset.p, kind: list.dataset.kind, dx: 0, dy: by[1] });
    e.preventDefault();
  });
  // Ctrl+A in a read-only field selects its text alone, not the whole page.
  screen.addEventListener('keydown', function (e) {
    const el = document.activeElement;
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'a' || !el || !el.classList.contains('locked') ||
        !screen.contains(el)) return;
    selectText(el);
    e.preventDefault();
  });
  document.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const focused = document.activeElement;
    const control = focused && focused !== screen && screen.contains(focused) && focused.dataset.p ? focused : null;
    // A box of the page's own on the screen (a long text that scrolls) keeps the keys the
    // browser gives it: Space scrolls it.
    if (!control && focused && focused !== screen && screen.contains(focused)) return;
    // A field being edited takes the keys; any other control is used with Enter or Space.
    const editing = control && (control.classList.contains('focused') || control === pressedField);
    // Typing reaches only the focused control: a field, named so that the app types into that
    // one, beginning its editing if the keys reached it and nothing began it yet (Enter may have
    // begun it a moment ago, not yet drawn); with no control focused (a field a click began), the
    // field being edited.
    const field = control && typedInto(control);
    const into = field ? { path: control.dataset.p, kind: control.dataset.kind } : {};
    if (e.key === 'Escape') {
      send({ type: 'key', key: 'Escape' });
    } else if (control && !editing && (e.key === 'Enter' || (e.key === ' ' && !field))) {
      awaitAnswer(send({ type: 'activate', path: control.dataset.p, kind: control.dataset.kind }));
    } else if (control && !field) {
      return;
    } else if (e.key === 'Backspace' || e.key === 'Enter') {
      send(Object.assign({ type: 'key', key: e.key }, into));
    } else if (e.key.length === 1) {
      send(Object.assign({ type: 'text', text: e.key }, into));
    } else {
      return;
    }
    e.preventDefault();
  });

  tellMotion();
  poll();
})();
)JS";

}  // namespace tessaryn::tools::display_assets
