// The operator's live page: the dome seen from above, its controls, its
// safety and errors, a plot of the last hours and the event log.
//
// Everything shown comes from the server: the `state` events of
// /live/api/events (a snapshot within about 250 ms of a change and at least
// every 5 s), its `log` events, and /live/api/history for the plot. The page
// never polls; when the stream breaks it says so, greys what it shows (the
// values are then only the last known, with their time) and reconnects, and
// on reconnecting it reads the history again to fill the gap.
//
// A value the server could not read comes as {"error", "since"} and is shown
// as "not known" with that reason and time, never as an old number. Every
// text goes into the page as text, never as markup.

const API = "/live/api/";
const SVG = "http://www.w3.org/2000/svg";
const NIGHT_KEY = "rotunda.live.night";
const STALE_MS = 12000;          // no event for this long: the stream is taken for lost
const RECONNECT_MS = [1000, 2000, 4000, 8000, 10000];
const SAMPLE_MS = 5000;          // live samples for the plot: one per 5 s, and one at each change
const KEEP_MINUTES = 720;
const MAX_EVENTS = 300;

// Dial geometry, in the dial's own units (its viewBox is -125..125).
const RING = 100;                // the azimuth ring
const DOME = 84;                 // the dome's floor

const $ = (id) => document.getElementById(id);

const view = {
  snap: null,            // the last snapshot
  online: false,         // a state event came since the stream (re)opened
  everOnline: false,
  lostSince: null,       // Date the connection was lost
  lostWhy: "",
  source: null,
  lastEventAt: 0,
  reconnectTry: 0,
  reconnectTimer: 0,
  rangeMinutes: 60,
  samples: [],           // {t (ms), azimuth, target, telescope, shutter, safety}, or {t, gap: true} while cut off
  lastSampleAt: 0,
  lastSampleKey: "",
  historyError: "",
  events: [],            // newest first
  eventKeys: new Set(),
  pick: null,            // the goto target being chosen (degrees), or null
  confirming: false,
  dragging: false,
};

// ---- values ------------------------------------------------------------------

function isError(v) {
  return v !== null && typeof v === "object" && typeof v.error === "string";
}

function isNumber(v) {
  return typeof v === "number" && Number.isFinite(v);
}

function norm360(a) {
  const r = a % 360;
  return r < 0 ? r + 360 : r;
}

function deg(a, digits = 1) {
  return norm360(a).toFixed(digits) + "\u00b0";
}

const COMPASS = ["north", "north-northeast", "northeast", "east-northeast", "east", "east-southeast",
  "southeast", "south-southeast", "south", "south-southwest", "southwest", "west-southwest", "west",
  "west-northwest", "northwest", "north-northwest"];

function compass(a) {
  return COMPASS[Math.round(norm360(a) / 22.5) % 16];
}

// A time the server gave, in the browser's local time; with the date when
// it is not today.
function clock(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return time;
  return d.toLocaleDateString([], { year: "numeric", month: "2-digit", day: "2-digit" }) + " " + time;
}

function notKnown(v) {
  return "not known: " + v.error + (v.since ? " (since " + clock(v.since) + ")" : "");
}

// ---- elements ----------------------------------------------------------------

function svg(tag, attrs, parent) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (parent) parent.appendChild(e);
  return e;
}

function html(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// Writes only what changed: a live region then speaks only of changes.
function setText(id, text, cls) {
  const e = $(id);
  if (e.textContent !== text) e.textContent = text;
  if (cls !== undefined && e.className !== cls) e.className = cls;
}

// A point at azimuth `a` (0 north, clockwise) and radius `r` on the dial.
function polar(a, r) {
  const rad = (a * Math.PI) / 180;
  return [r * Math.sin(rad), -r * Math.cos(rad)];
}

function fixed(n) {
  return Math.round(n * 100) / 100;
}

// ---- the dial ----------------------------------------------------------------

// The parts that never change: the ring with its degrees and the compass
// points. The dome, its slit, the marks and the lines are drawn on state.
function buildDial() {
  const dial = $("dial");
  dial.replaceChildren();
  const defs = svg("defs", {}, dial);
  const hatch = svg("pattern", { id: "hatch", width: 6, height: 6, patternUnits: "userSpaceOnUse",
    patternTransform: "rotate(45)" }, defs);
  svg("rect", { width: 6, height: 6, class: "hatch-bg" }, hatch);
  svg("line", { x1: 0, y1: 0, x2: 0, y2: 6, class: "hatch-line" }, hatch);

  svg("circle", { r: RING, class: "ring" }, dial);
  const ticks = svg("g", { class: "ticks" }, dial);
  for (let a = 0; a < 360; a += 5) {
    const long = a % 30 === 0;
    const [x1, y1] = polar(a, RING);
    const [x2, y2] = polar(a, RING - (long ? 8 : a % 10 === 0 ? 5 : 3));
    svg("line", { x1: fixed(x1), y1: fixed(y1), x2: fixed(x2), y2: fixed(y2), class: long ? "tick long" : "tick" }, ticks);
  }
  const labels = svg("g", { class: "labels" }, dial);
  const points = { 0: "N", 90: "E", 180: "S", 270: "W" };
  for (let a = 0; a < 360; a += 30) {
    const [x, y] = polar(a, RING + 15);
    const t = svg("text", { x: fixed(x), y: fixed(y), class: points[a] ? "point" : "degree",
      "text-anchor": "middle", "dominant-baseline": "central" }, labels);
    t.textContent = points[a] || String(a);
  }

  // Bottom to top: the dome (or roof), its slit, the marks, the lines.
  svg("g", { id: "dome-body" }, dial);
  svg("g", { id: "rotor", class: "rotor", visibility: "hidden" }, dial);
  svg("g", { id: "marks" }, dial);                 // home and park
  svg("g", { id: "target-mark", class: "target-mark", visibility: "hidden" }, dial);
  svg("g", { id: "follow-mark", class: "follow-mark", visibility: "hidden" }, dial);
  svg("g", { id: "scope", class: "scope", visibility: "hidden" }, dial);
  svg("g", { id: "pick-mark", class: "pick-mark", visibility: "hidden" }, dial);
  const words = svg("g", { id: "dial-words" }, dial);
  const centre = svg("text", { id: "dial-centre", class: "centre", "text-anchor": "middle",
    "dominant-baseline": "central", y: 0 }, words);
  centre.textContent = "\u2026";
  const sub = svg("text", { id: "dial-sub", class: "centre-sub", "text-anchor": "middle",
    "dominant-baseline": "central", y: 15 }, words);
  sub.textContent = "";
}

// A mark on the ring pointing in, rotated to `a`: a triangle with a letter.
function ringMark(parent, a, letter, cls, label) {
  const g = svg("g", { class: cls, transform: `rotate(${fixed(a)})`, "data-azimuth": fixed(a) }, parent);
  svg("path", { d: `M0 ${-RING + 9} l-4.5 -8 h9 z` }, g);
  // The letter sits inside the ring; turned back so that it reads upright.
  const t = svg("text", { x: 0, y: -RING + 16, transform: `rotate(${-fixed(a)} 0 ${-RING + 16})`,
    class: "mark-letter", "text-anchor": "middle", "dominant-baseline": "central" }, g);
  t.textContent = letter;
  const title = svg("title", {}, g);
  title.textContent = label;
  return g;
}

function drawMarks(geometry) {
  const marks = $("marks");
  marks.replaceChildren();
  if (isNumber(geometry.homeAzimuth))
    ringMark(marks, geometry.homeAzimuth, "H", "home-mark", "home " + deg(geometry.homeAzimuth));
  if (isNumber(geometry.parkAzimuth))
    ringMark(marks, geometry.parkAzimuth, "P", "park-mark", "park " + deg(geometry.parkAzimuth));
}

// The slit as seen from above: a strip from just past the zenith to the
// rim whose ends at the rim are `width` degrees of azimuth apart. Drawn
// pointing north; the rotor turns it.
function slitPath(width, from = 0, to = 1) {
  const half = DOME * Math.sin((Math.min(Math.max(width, 1), 90) * Math.PI) / 360);
  const rim = Math.sqrt(DOME * DOME - half * half);
  const y0 = half - (rim + half) * from;
  const y1 = half - (rim + half) * to;
  if (to >= 1) {
    return `M${fixed(-half)} ${fixed(y0)} V${fixed(-rim)} A${DOME} ${DOME} 0 0 1 ${fixed(half)} ${fixed(-rim)} V${fixed(y0)} Z`;
  }
  return `M${fixed(-half)} ${fixed(y0)} V${fixed(y1)} H${fixed(half)} V${fixed(y0)} Z`;
}

// The shutter's panel over the slit: how much of it is covered.
const SHUTTER_COVER = { open: 0, closed: 1, opening: 0.5, closing: 0.5 };

function drawDome(body, rotor, snap) {
  const g = snap.geometry;
  const shutter = snap.dome.shutter;
  svg("circle", { r: DOME, class: "dome" }, body);
  const width = isNumber(g.slitWidth) ? g.slitWidth : 12;
  const state = isError(shutter) ? "error" : shutter;
  svg("path", { d: slitPath(width), class: "slit slit-" + state, id: "slit" }, rotor);
  const cover = SHUTTER_COVER[state];
  if (cover !== undefined && cover > 0) {
    svg("path", { d: slitPath(width, 1 - cover, 1), class: "shutter-panel" }, rotor);
  }
  if (state === "opening" || state === "closing") {
    // Chevrons along the slit: towards the zenith when opening.
    const dir = state === "opening" ? 1 : -1;
    for (const y of [-20, -40, -60]) {
      svg("path", { d: `M-5 ${y + 4 * dir} L0 ${y - 4 * dir} L5 ${y + 4 * dir}`, class: "chevron" }, rotor);
    }
  }
  if (state === "unknown" || state === "error") {
    svg("path", { d: slitPath(width), class: "slit-unknown" }, rotor);
  }
  // The slit's direction at the rim.
  svg("path", { d: `M0 ${-RING - 1} l-6 -9 h12 z`, class: "pointer" }, rotor);
}

// A roll-off roof: the building seen from above and its roof, which rolls
// off to the south on its rails. It does not turn.
function drawRoof(body, rotor, snap) {
  const shutter = snap.dome.shutter;
  const state = isError(shutter) ? "error" : shutter;
  const side = 64;
  const half = side / 2;
  for (const x of [-half + 6, half - 6]) svg("line", { x1: x, y1: -half, x2: x, y2: half + 62, class: "rail" }, body);
  svg("rect", { x: -half, y: -half, width: side, height: side, class: "building" }, body);
  const off = { open: 1, closed: 0, opening: 0.5, closing: 0.5 }[state];
  const roof = svg("g", { class: "roof roof-" + state, id: "roof",
    transform: `translate(0 ${fixed((off === undefined ? 0 : off) * 60)})` }, body);
  svg("rect", { x: -half - 3, y: -half - 3, width: side + 6, height: side + 6, class: "roof-plate" }, roof);
  svg("line", { x1: -half - 3, y1: 0, x2: half + 3, y2: 0, class: "ridge" }, roof);
  if (state === "unknown" || state === "error") {
    svg("rect", { x: -half - 3, y: -half - 3, width: side + 6, height: side + 6, class: "slit-unknown" }, roof);
  }
  svg("path", { d: `M0 ${-RING - 1} l-6 -9 h12 z`, class: "pointer" }, rotor);
}

function hideGroup(id) {
  const g = $(id);
  g.setAttribute("visibility", "hidden");
  g.replaceChildren();
  g.removeAttribute("transform");
  g.removeAttribute("data-azimuth");
}

function showRotated(id, a) {
  const g = $(id);
  g.setAttribute("visibility", "visible");
  g.setAttribute("transform", `rotate(${fixed(norm360(a))})`);
  g.setAttribute("data-azimuth", String(fixed(norm360(a))));
  return g;
}

function drawDial(snap) {
  const body = $("dome-body");
  const rotor = $("rotor");
  body.replaceChildren();
  rotor.replaceChildren();
  const az = snap.dome.azimuth;
  const roof = !!snap.geometry.rollOffRoof;
  body.setAttribute("class", roof ? "roof-body" : "dome-body");
  if (isNumber(az)) {
    showRotated("rotor", az);
    rotor.setAttribute("data-known", "true");
  } else {
    rotor.setAttribute("visibility", roof ? "visible" : "hidden");
    rotor.removeAttribute("transform");
    rotor.removeAttribute("data-azimuth");
    rotor.setAttribute("data-known", "false");
  }
  if (roof) drawRoof(body, rotor, snap);
  else drawDome(body, rotor, snap);
  if (roof && !isNumber(az)) rotor.querySelector(".pointer").remove();
  drawMarks(snap.geometry);

  const target = snap.dome.target;
  hideGroup("target-mark");
  if (isNumber(target)) {
    const g = showRotated("target-mark", target);
    svg("line", { x1: 0, y1: -14, x2: 0, y2: -RING + 2, class: "target-line" }, g);
    svg("path", { d: `M0 ${-RING - 2} l-5 -8 h10 z` }, g);
  }
  hideGroup("follow-mark");
  if (snap.follow && snap.follow.on && isNumber(snap.follow.target)) {
    const g = showRotated("follow-mark", snap.follow.target);
    svg("path", { d: `M0 ${-RING + 20} l5 -6 l-5 -6 l-5 6 z` }, g);
  }
  hideGroup("scope");
  const t = snap.telescope;
  if (t && !isError(t) && isNumber(t.azimuth)) {
    // Seen from above the line of sight shortens as the telescope rises.
    const alt = isNumber(t.altitude) ? t.altitude : 0;
    const length = Math.max(0.18, Math.cos((alt * Math.PI) / 180)) * (DOME - 4);
    const g = showRotated("scope", t.azimuth);
    svg("line", { x1: 0, y1: 0, x2: 0, y2: fixed(-length), class: "scope-line" }, g);
    svg("circle", { cx: 0, cy: fixed(-length), r: 3.5, class: "scope-end" }, g);
    svg("circle", { r: 4, class: "scope-pier" }, g);
  }

  // The dome's azimuth in words, in the half of the dome away from the slit.
  const [wx, wy] = isNumber(az) && !roof ? polar(az + 180, 38) : [0, 0];
  $("dial-words").setAttribute("transform", `translate(${fixed(wx)} ${fixed(wy - 7)})`);
  $("dial-centre").textContent = isNumber(az) ? deg(az) : "?";
  $("dial-sub").textContent = isNumber(az) ? compass(az) : "azimuth not known";
  $("dial").setAttribute("aria-valuetext", isNumber(az)
    ? "dome at " + deg(az) + (view.pick !== null ? ", target " + deg(view.pick, 0) : "")
    : "dome azimuth not known");
  $("dial").setAttribute("aria-valuenow", String(Math.round(view.pick !== null ? view.pick : isNumber(az) ? norm360(az) : 0) % 360));
}

function drawPick() {
  const g = $("pick-mark");
  if (view.pick === null) return hideGroup("pick-mark");
  g.replaceChildren();
  showRotated("pick-mark", view.pick);
  svg("line", { x1: 0, y1: -10, x2: 0, y2: -RING - 4, class: "pick-line" }, g);
  svg("circle", { cx: 0, cy: -RING, r: 5, class: "pick-end" }, g);
}

// ---- the readout ------------------------------------------------------------

function shutterWords(shutter, roof) {
  const what = roof ? "roof" : "shutter";
  if (isError(shutter)) return notKnown(shutter);
  switch (shutter) {
    case "open": return roof ? "open (rolled off)" : "open";
    case "closed": return "closed";
    case "opening": return "opening\u2026";
    case "closing": return "closing\u2026";
    case "unknown": return "not known: the controller reports the " + what + " neither open nor closed";
    case "none": return "no " + what + " control";
    default: return String(shutter);
  }
}

function yesNo(v, yes, no) {
  if (isError(v)) return notKnown(v);
  return v === true ? yes : v === false ? no : "\u2014";
}

function renderReadout(snap) {
  const d = snap.dome;
  const g = snap.geometry;
  const az = d.azimuth;
  setText("azimuth-text", isNumber(az) ? deg(az, 2) + " (" + compass(az) + ")" : isError(az) ? notKnown(az) : "\u2014",
    isNumber(az) ? "" : "unknown");
  let motion = "at rest";
  if (isError(d.slewing)) motion = "moving or not: " + notKnown(d.slewing);
  else if (d.motion) motion = d.motion + (isNumber(d.target) && !/^goto /.test(d.motion) ? " (to " + deg(d.target) + ")" : "");
  else if (d.slewing === true) motion = "moving";
  setText("motion-text", motion, isError(d.slewing) ? "unknown" : d.motion ? "moving" : "");
  $("shutter-label").textContent = g.rollOffRoof ? "Roof" : "Shutter";
  const sh = d.shutter;
  setText("shutter-text", shutterWords(sh, g.rollOffRoof),
    isError(sh) || sh === "unknown" ? "unknown" : "shutter-" + sh);
  setText("home-text", yesNo(d.atHome, "at home", "not at home") +
    (isNumber(g.homeAzimuth) ? " \u00b7 home at " + deg(g.homeAzimuth) : ""), isError(d.atHome) ? "unknown" : "");
  const park = !g.canPark ? "this dome does not park"
    : yesNo(d.atPark, "parked", "not parked") + (isNumber(g.parkAzimuth) ? " \u00b7 park at " + deg(g.parkAzimuth) : " \u00b7 no park position set");
  setText("park-text", park, isError(d.atPark) ? "unknown" : "");
  const t = snap.telescope;
  let scope = "no telescope configured";
  if (isError(t)) scope = notKnown(t);
  else if (t) scope = "looks at azimuth " + (isNumber(t.azimuth) ? deg(t.azimuth) : "\u2014") +
    ", altitude " + (isNumber(t.altitude) ? t.altitude.toFixed(1) + "\u00b0" : "\u2014");
  setText("telescope-text", scope, isError(t) ? "unknown" : "");
  const f = snap.follow || {};
  let follow = "off";
  if (f.on) follow = "on: target " + (isNumber(f.target) ? deg(f.target) : "not known yet") +
    (isNumber(f.tolerance) ? ", within " + f.tolerance + "\u00b0" : "");
  setText("follow-text", follow, f.on ? "following" : "");
  setText("as-of", "As the server last said at " + clock(snap.time) +
    (view.online ? "" : " \u2014 the connection is lost; these are the last known values") + ".",
  view.online ? "hint" : "hint stale-note");
}

// ---- safety, the dialog's holder and the errors -------------------------------

const SAFETY_WORDS = { safe: "safe", unsafe: "unsafe", unreadable: "not known (the safety monitor cannot be read)",
  "not read": "not read yet" };

function renderStatus(snap) {
  const s = snap.safety;
  const box = $("safety");
  if (!s) {
    box.dataset.state = "none";
    setText("safety-state", "no safety monitor configured");
    setText("safety-since", "");
    setText("safety-reason", "");
    setText("safety-action", "");
  } else {
    box.dataset.state = s.state;
    setText("safety-state", SAFETY_WORDS[s.state] || s.state);
    setText("safety-since", s.since ? "since " + clock(s.since) : "");
    setText("safety-reason", s.reason ? "Why: " + s.reason : "");
    setText("safety-action", s.action ? "Done: " + s.action : "");
  }

  const holder = $("dialog-holder");
  holder.hidden = !snap.dialog;
  if (snap.dialog) {
    setText("dialog-holder", "The driver's settings dialog is held by " + snap.dialog.holder +
      (snap.dialog.since ? " since " + clock(snap.dialog.since) : "") +
      ". While it is held, following and every client's commands (this page's too) are paused.");
  }

  const fe = snap.follow && snap.follow.ended;
  $("follow-ended").hidden = !fe;
  if (fe) setText("follow-ended", "Following ended" + (fe.time ? " at " + clock(fe.time) : "") + ": " + fe.text);

  const err = snap.dome.lastError;
  const last = $("last-error");
  const key = err ? err.time + "\u0001" + err.text : "";
  if (last.dataset.key === key && last.childElementCount) return;
  last.dataset.key = key;
  last.replaceChildren();
  if (err) {
    last.appendChild(html("span", { class: "label" }, "Last error" + (err.time ? " (" + clock(err.time) + ")" : "") + ": "));
    last.appendChild(html("span", { class: "error-text" }, err.text));
  } else {
    last.appendChild(html("span", { class: "hint" }, "No error reported."));
  }
}

// ---- controls ---------------------------------------------------------------

// Why no command but Abort can be asked now, or "".
function whyNoneNow(snap) {
  if (!view.online) return "no connection to the server";
  if (!snap) return "waiting for the server's state";
  if (!snap.connected) return "the dome is not connected";
  if (snap.dialog) return snap.dialog.holder + " holds the driver's dialog";
  return "";
}

// Why an action cannot be asked now, or "" when it can. The server decides
// in the end; this spares the operator a refusal the page can foresee.
function whyNot(action, snap) {
  const all = whyNoneNow(snap);
  if (all) return all;
  const g = snap.geometry;
  const shutterless = !g.shutterControl || !g.canSetShutter;
  const what = g.rollOffRoof ? "roof" : "shutter";
  switch (action) {
    case "goto":
      if (snap.follow && snap.follow.on) return "the dome follows the telescope: stop following to send it elsewhere";
      return "";
    case "open":
      if (shutterless) return "no " + what + " control";
      if (snap.safety && snap.safety.state === "unsafe") return "unsafe" + (snap.safety.reason ? ": " + snap.safety.reason : "");
      return "";
    case "close":
      return shutterless ? "no " + what + " control" : "";
    case "park":
      if (!g.canPark) return "this dome does not park";
      if (g.parkAzimuth === null || g.parkAzimuth === undefined) return "no park position is set";
      return "";
    case "unpark":
      if (!g.canPark) return "this dome does not park";
      if (snap.dome.atPark === false) return "the dome is not parked";
      return "";
    case "home":
      return g.canFindHome ? "" : "this dome cannot find its home";
    case "sync":
      return g.canSync ? "" : "this dome cannot be synced";
    case "follow":
      if (!g.canSlave) return "this dome cannot follow a telescope";
      if (snap.follow && snap.follow.on) return "";
      if (!snap.telescope) return "no telescope is configured";
      if (isError(snap.telescope)) return "the telescope cannot be read: " + snap.telescope.error;
      return "";
    default:
      return "";
  }
}

const BUTTONS = ["open", "close", "park", "unpark", "home", "sync", "follow"];

function renderControls() {
  const snap = view.snap;
  // A reason that holds for every control is said once, above them.
  const all = whyNoneNow(snap);
  setText("controls-why", all ? "Not now: " + all + "." : "");
  for (const action of BUTTONS) {
    const why = whyNot(action, snap);
    const button = $("cmd-" + action);
    button.disabled = why !== "";
    button.title = why ? "Not now: " + why : "";
    setText("why-" + action, all ? "" : why);
  }
  if (snap) {
    const roof = snap.geometry.rollOffRoof;
    $("cmd-open").textContent = roof ? "Open the roof" : "Open";
    $("cmd-close").textContent = roof ? "Close the roof" : "Close";
    const on = !!(snap.follow && snap.follow.on);
    $("cmd-follow").textContent = on ? "Stop following" : "Follow the telescope";
    $("cmd-follow").setAttribute("aria-pressed", String(on));
  }
  const gotoWhy = whyNot("goto", snap);
  setText("why-goto", gotoWhy && !all ? "Goto on the dial: not now, " + gotoWhy + "." : "");
  $("why-goto").parentElement.hidden = gotoWhy === "" || all !== "";
  $("dial").classList.toggle("locked", gotoWhy !== "");
  $("confirm-go").disabled = gotoWhy !== "";
  $("confirm-why").hidden = gotoWhy === "";
  $("confirm-why").textContent = gotoWhy ? "Not now: " + gotoWhy : "";
  const syncWhy = whyNot("sync", snap);
  $("sync-go").disabled = syncWhy !== "";
  $("sync-why").textContent = syncWhy;
  if (syncWhy && !$("sync-form").hidden) closeSync();

  const note = $("abort-note");
  note.hidden = view.online;
  note.textContent = view.online ? "" :
    "No connection to the server: an abort cannot be sent until it is back (pressing still tries).";
}

// ---- commands ---------------------------------------------------------------

let resultSeq = 0;

function showResult(text, kind) {
  const box = $("result");
  box.replaceChildren(html("p", { class: "result-" + kind }, text));
  box.dataset.kind = kind;
  box.dataset.seq = String(++resultSeq);
}

// Posts one command; what the server answers is shown in its words.
async function command(action, extra, label) {
  showResult(label + ": sending\u2026", "pending");
  let response;
  try {
    response = await fetch(API + "command", {
      method: "POST", cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ action, ...(extra || {}) }),
    });
  } catch (e) {
    showResult(label + ": not sent, the server cannot be reached.", "error");
    return;
  }
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (response.status === 200 && data && data.ok === true) {
    showResult(label + ": " + (data.text || "done") + ".", "ok");
  } else if (response.status === 200 && data && data.ok === false) {
    showResult(label + ": not done, " + (data.error || "the server gave no reason") + ".", "error");
  } else {
    const why = data && data.error ? data.error : "no reason given";
    showResult(label + ": not done, the server answered HTTP " + response.status + " (" + why + ").", "error");
  }
}

function abort() {
  cancelPick();
  command("abort", null, "Abort");
}

// ---- goto on the dial -------------------------------------------------------

function azimuthAt(event) {
  const dial = $("dial");
  const m = dial.getScreenCTM();
  if (!m) return null;
  const p = new DOMPoint(event.clientX, event.clientY).matrixTransform(m.inverse());
  if (Math.hypot(p.x, p.y) < 12) return null;       // the centre has no direction
  const a = (Math.atan2(p.x, -p.y) * 180) / Math.PI;
  return Math.round(norm360(a)) % 360;
}

function setPick(a) {
  view.pick = a === null ? null : norm360(a);
  drawPick();
  if (view.snap) drawDial(view.snap);
}

function askConfirm() {
  if (view.pick === null) return;
  view.confirming = true;
  const snap = view.snap;
  const az = snap && snap.dome.azimuth;
  let way = "";
  if (isNumber(az)) {
    const d = norm360(view.pick - az);
    const turn = d <= 180 ? d : 360 - d;
    way = " From " + deg(az) + " that is " + turn.toFixed(1) + "\u00b0 " + (d <= 180 ? "clockwise" : "counter-clockwise") + ".";
  }
  $("confirm-text").textContent = "Turn the dome to " + deg(view.pick, 0) + " (" + compass(view.pick) + ")?" + way;
  $("confirm").hidden = false;
  $("confirm").dataset.azimuth = String(view.pick);
  renderControls();
  $("confirm-go").disabled ? $("confirm-cancel").focus() : $("confirm-go").focus();
}

function cancelPick(refocus) {
  const wasOpen = view.confirming;
  view.confirming = false;
  view.dragging = false;
  $("confirm").hidden = true;
  delete $("confirm").dataset.azimuth;
  setPick(null);
  if (refocus && wasOpen) $("dial").focus();
}

function confirmGoto() {
  if (view.pick === null) return;
  const a = view.pick;
  cancelPick(false);
  $("dial").focus();
  command("goto", { azimuth: a }, "Goto " + deg(a, 0));
}

function onDialDown(event) {
  if (event.button !== 0) return;
  const why = whyNot("goto", view.snap);
  if (why) {
    showResult("Goto: not now, " + why + ".", "error");
    return;
  }
  const a = azimuthAt(event);
  if (a === null) return;
  event.preventDefault();
  $("dial").focus();
  $("dial").setPointerCapture(event.pointerId);
  view.dragging = true;
  view.confirming = false;
  $("confirm").hidden = true;
  setPick(a);
}

function onDialMove(event) {
  if (!view.dragging) return;
  const a = azimuthAt(event);
  if (a !== null) setPick(a);
}

function onDialUp(event) {
  if (!view.dragging) return;
  view.dragging = false;
  const a = azimuthAt(event);
  if (a !== null) setPick(a);
  askConfirm();
}

function onDialKey(event) {
  const steps = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
  if (event.key in steps) {
    event.preventDefault();
    if (whyNot("goto", view.snap)) {
      showResult("Goto: not now, " + whyNot("goto", view.snap) + ".", "error");
      return;
    }
    const az = view.snap && view.snap.dome.azimuth;
    const start = view.pick !== null ? view.pick : isNumber(az) ? Math.round(norm360(az)) : 0;
    const step = steps[event.key] * (event.shiftKey ? 10 : 1);
    if (view.confirming) { view.confirming = false; $("confirm").hidden = true; }
    setPick(Math.round(start + step));
  } else if (event.key === "Enter" || event.key === " ") {
    if (view.pick === null) return;
    event.preventDefault();
    askConfirm();
  }
}

// ---- sync -------------------------------------------------------------------

function openSync() {
  const form = $("sync-form");
  form.hidden = false;
  $("cmd-sync").setAttribute("aria-expanded", "true");
  const az = view.snap && view.snap.dome.azimuth;
  $("sync-azimuth").value = isNumber(az) ? norm360(az).toFixed(1) : "";
  $("sync-azimuth").focus();
  $("sync-azimuth").select();
}

function closeSync() {
  $("sync-form").hidden = true;
  $("cmd-sync").setAttribute("aria-expanded", "false");
}

function submitSync(event) {
  event.preventDefault();
  const text = $("sync-azimuth").value.trim();
  const v = Number(text);
  if (text === "" || !Number.isFinite(v) || v < 0 || v >= 360) {
    showResult("Sync: not sent, the azimuth takes 0 to 359.9 degrees.", "error");
    return;
  }
  closeSync();
  $("cmd-sync").focus();
  command("sync", { azimuth: v }, "Sync to " + deg(v));
}

// ---- the event pane ---------------------------------------------------------

function eventKey(r) {
  return [r.time, r.level, r.kind, r.text, r.client, r.member, r.outcome].join("\u0001");
}

function eventItem(r) {
  const li = html("li", { class: "event level-" + r.level, "data-kind": r.kind || "", "data-level": r.level || "" });
  const head = html("div", { class: "event-head" });
  const time = html("time", { datetime: r.time, title: r.time }, clock(r.time));
  head.appendChild(time);
  head.appendChild(html("span", { class: "event-level" }, r.level));
  if (r.kind) head.appendChild(html("span", { class: "event-kind" }, r.kind));
  if (r.client) head.appendChild(html("span", { class: "event-client" }, r.client));
  li.appendChild(head);
  li.appendChild(html("div", { class: "event-text" }, r.text));
  const details = [];
  if (r.member) details.push(r.member);
  if (r.outcome) details.push(r.outcome);
  if (isNumber(r.durationMs)) details.push(r.durationMs + " ms");
  if (details.length) li.appendChild(html("div", { class: "event-detail" }, details.join(" \u00b7 ")));
  return li;
}

function addEvent(r) {
  const key = eventKey(r);
  if (view.eventKeys.has(key)) return;      // sent again after a reconnect
  view.eventKeys.add(key);
  const t = Date.parse(r.time);
  let at = 0;
  while (at < view.events.length && Date.parse(view.events[at].time) > t) at++;
  view.events.splice(at, 0, r);
  const list = $("events");
  const item = eventItem(r);
  list.insertBefore(item, list.children[at] || null);
  while (view.events.length > MAX_EVENTS) {
    const old = view.events.pop();
    view.eventKeys.delete(eventKey(old));
    list.lastElementChild.remove();
  }
  $("events-empty").hidden = true;
}

// ---- the plot ---------------------------------------------------------------

const SERIES = [
  { key: "azimuth", label: "dome azimuth", cls: "line-azimuth" },
  { key: "target", label: "target", cls: "line-target" },
  { key: "telescope", label: "telescope azimuth", cls: "line-telescope" },
];
const BANDS = [
  { key: "shutter", label: "Shutter", states: ["open", "opening", "closing", "closed", "unknown", "none"] },
  { key: "safety", label: "Safety", states: ["safe", "unsafe", "unreadable", "not read"] },
];

function sampleOf(snap) {
  const d = snap.dome;
  const t = snap.telescope;
  let target = isNumber(d.target) ? d.target : null;
  if (target === null && snap.follow && snap.follow.on && isNumber(snap.follow.target)) target = snap.follow.target;
  return {
    t: Date.parse(snap.time),
    azimuth: isNumber(d.azimuth) ? d.azimuth : null,
    target,
    telescope: t && !isError(t) && isNumber(t.azimuth) ? t.azimuth : null,
    shutter: isError(d.shutter) ? "unknown" : d.shutter,
    safety: snap.safety ? snap.safety.state : null,
  };
}

function addLiveSample(snap) {
  const s = sampleOf(snap);
  if (!Number.isFinite(s.t)) return;
  const key = [s.target, s.shutter, s.safety, s.azimuth === null, s.telescope === null].join("|");
  if (s.t - view.lastSampleAt < SAMPLE_MS && key === view.lastSampleKey) return;
  view.lastSampleAt = s.t;
  view.lastSampleKey = key;
  const last = view.samples[view.samples.length - 1];
  if (last && last.t >= s.t) return;
  view.samples.push(s);
  pruneSamples(s.t);
}

// A break in the lines: nothing is known between the loss and the return.
function addGap() {
  const last = view.samples[view.samples.length - 1];
  if (last && !last.gap) view.samples.push({ t: last.t + 1, gap: true });
}

function pruneSamples(now) {
  const from = now - KEEP_MINUTES * 60000;
  let drop = 0;
  while (drop < view.samples.length && view.samples[drop].t < from) drop++;
  if (drop) view.samples.splice(0, drop);
}

async function loadHistory() {
  const minutes = view.rangeMinutes;
  let data;
  try {
    const r = await fetch(API + "history?minutes=" + minutes, { cache: "no-store" });
    if (r.status !== 200) throw new Error("HTTP " + r.status);
    data = await r.json();
  } catch (e) {
    view.historyError = "The history could not be read (" + e.message + "); the plot shows only what came live.";
    renderPlot();
    return;
  }
  view.historyError = "";
  const to = Date.parse(data.to);
  const history = (data.samples || []).map((s) => ({
    t: Date.parse(s.t), azimuth: isNumber(s.azimuth) ? s.azimuth : null,
    target: isNumber(s.target) ? s.target : null, telescope: isNumber(s.telescope) ? s.telescope : null,
    shutter: s.shutter || null, safety: s.safety || null,
  })).filter((s) => Number.isFinite(s.t)).sort((a, b) => a.t - b.t);
  const live = view.samples.filter((s) => s.t > (Number.isFinite(to) ? to : 0) && !s.gap);
  view.samples = history.concat(live);
  renderPlot();
}

function plotNow() {
  const t = view.snap ? Date.parse(view.snap.time) : NaN;
  return Number.isFinite(t) ? t : Date.now();
}

// The path of one series; where it crosses north it runs to the edge and
// goes on from the other edge, never across the plot.
function seriesPath(points, x, y) {
  let d = "";
  let prev = null;
  for (const p of points) {
    if (p.v === null || p.v === undefined) { prev = null; continue; }
    const v = norm360(p.v);
    if (!prev) {
      d += `M${fixed(x(p.t))} ${fixed(y(v))}`;
    } else {
      const dv = v - prev.v;
      if (Math.abs(dv) > 180) {
        const up = dv < 0;                       // 350 -> 10 goes up through 360
        const end = up ? v + 360 : v - 360;
        const seam = up ? 360 : 0;
        const tc = prev.t + ((seam - prev.v) / (end - prev.v)) * (p.t - prev.t);
        d += `L${fixed(x(tc))} ${fixed(y(seam))}M${fixed(x(tc))} ${fixed(y(up ? 0 : 360))}`;
      }
      d += `L${fixed(x(p.t))} ${fixed(y(v))}`;
    }
    prev = { t: p.t, v };
  }
  return d;
}

function timeStep(minutes) {
  return minutes <= 60 ? 10 : minutes <= 180 ? 30 : 120;
}

function hhmm(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
}

function renderPlot() {
  const plot = $("plot");
  const width = Math.max(280, Math.round($("plot-wrap").clientWidth || 600));
  const left = 60, right = 10, top = 8, lineH = 170, bandH = 12;
  const height = top + lineH + 20 + 2 * (bandH + 6) + 16;
  plot.setAttribute("viewBox", `0 0 ${width} ${height}`);
  plot.setAttribute("width", String(width));
  plot.setAttribute("height", String(height));
  plot.replaceChildren();
  const now = plotNow();
  const from = now - view.rangeMinutes * 60000;
  const x = (t) => left + ((t - from) / (now - from)) * (width - left - right);
  const y = (v) => top + lineH - (v / 360) * lineH;
  const inRange = view.samples.filter((s) => s.t >= from - 60000);
  // Keep the sample just before the window so the lines start at its edge.
  const before = view.samples.filter((s) => s.t < from - 60000).pop();
  const samples = before ? [before, ...inRange] : inRange;

  const clip = svg("clipPath", { id: "plot-clip" }, svg("defs", {}, plot));
  svg("rect", { x: left, y: 0, width: width - left - right, height }, clip);

  const grid = svg("g", { class: "grid" }, plot);
  for (const [v, name] of [[0, "N"], [90, "E"], [180, "S"], [270, "W"], [360, "N"]]) {
    svg("line", { x1: left, x2: width - right, y1: fixed(y(v)), y2: fixed(y(v)), class: "gridline" }, grid);
    const t = svg("text", { x: left - 6, y: fixed(y(v)), "text-anchor": "end", "dominant-baseline": "central",
      class: "axis" }, grid);
    t.textContent = name + " " + v;
  }
  const stepMs = timeStep(view.rangeMinutes) * 60000;
  const bandsTop = top + lineH + 20;
  for (let t = Math.ceil(from / stepMs) * stepMs; t <= now; t += stepMs) {
    svg("line", { x1: fixed(x(t)), x2: fixed(x(t)), y1: top, y2: bandsTop + 2 * (bandH + 6), class: "gridline" }, grid);
    const label = svg("text", { x: fixed(x(t)), y: top + lineH + 12, "text-anchor": "middle", class: "axis" }, grid);
    label.textContent = hhmm(t);
  }

  const lines = svg("g", { class: "lines", "clip-path": "url(#plot-clip)" }, plot);
  for (const s of SERIES) {
    const points = samples.map((p) => ({ t: p.t, v: p.gap ? null : p[s.key] }));
    svg("path", { d: seriesPath(points, x, y), class: "series " + s.cls, "data-series": s.key }, lines);
  }

  BANDS.forEach((band, i) => {
    const by = bandsTop + i * (bandH + 6);
    const label = svg("text", { x: left - 6, y: by + bandH / 2, "text-anchor": "end", "dominant-baseline": "central",
      class: "axis" }, plot);
    label.textContent = band.label;
    const g = svg("g", { class: "band", "data-band": band.key, "clip-path": "url(#plot-clip)" }, plot);
    svg("rect", { x: left, y: by, width: width - left - right, height: bandH, class: "band-none" }, g);
    for (const run of runs(samples, band.key, now)) {
      const x0 = Math.max(left, x(run.from));
      const x1 = Math.min(width - right, x(run.to));
      if (x1 <= x0) continue;
      const r = svg("rect", { x: fixed(x0), y: by, width: fixed(x1 - x0), height: bandH,
        class: "band-" + band.key + " state-" + run.state.replace(/\s+/g, "-"), "data-state": run.state }, g);
      svg("title", {}, r).textContent = band.label.toLowerCase() + " " + run.state + ", " + hhmm(run.from) + "\u2013" + hhmm(run.to);
    }
  });

  const shown = samples.filter((s) => !s.gap && s.t >= from).length;
  $("plot-summary").textContent = (view.historyError ? view.historyError + " " : "") +
    "Azimuth 0 to 360\u00b0 over the last " + (view.rangeMinutes / 60) + " h, to " + hhmm(now) +
    " (" + shown + " samples)" + (view.online ? "." : "; the connection is lost, nothing new is drawn.");
}

// Runs of one state: from one sample to the next that differs (the last
// one to now). A gap ends a run.
function runs(samples, key, now) {
  const out = [];
  let cur = null;
  for (const s of samples) {
    const state = s.gap ? null : s[key];
    if (cur && cur.state === state) continue;
    if (cur) { cur.to = s.t; out.push(cur); }
    cur = state ? { state, from: s.t, to: now } : null;
  }
  if (cur) out.push(cur);
  return out;
}

function buildLegend() {
  const legend = $("plot-legend");
  legend.replaceChildren();
  for (const s of SERIES) {
    const li = html("li");
    const sw = svg("svg", { width: 26, height: 10, "aria-hidden": "true" });
    svg("line", { x1: 1, x2: 25, y1: 5, y2: 5, class: "series " + s.cls }, sw);
    li.appendChild(sw);
    li.appendChild(document.createTextNode(s.label));
    legend.appendChild(li);
  }
  for (const band of BANDS) {
    for (const state of band.states) {
      const li = html("li");
      const sw = svg("svg", { width: 16, height: 10, "aria-hidden": "true" });
      svg("rect", { width: 16, height: 10, class: "band-" + band.key + " state-" + state.replace(/\s+/g, "-") }, sw);
      li.appendChild(sw);
      li.appendChild(document.createTextNode(band.label.toLowerCase() + " " + state));
      legend.appendChild(li);
    }
  }
}

function setRange(minutes) {
  view.rangeMinutes = minutes;
  for (const b of $("ranges").querySelectorAll("button"))
    b.setAttribute("aria-pressed", String(Number(b.dataset.minutes) === minutes));
  renderPlot();
  if (view.online) loadHistory();
}

// ---- the connection ---------------------------------------------------------

function setConnection(text, cls) {
  const c = $("connection");
  if (c.textContent !== text) c.textContent = text;
  c.className = "connection " + cls;
}

function render() {
  const snap = view.snap;
  document.body.classList.toggle("offline", !view.online);
  if (snap) {
    $("title").textContent = snap.server && snap.server.name ? snap.server.name : "Dome";
    document.title = $("title").textContent;
    $("server").textContent = snap.server
      ? [snap.server.version ? "version " + snap.server.version : "", snap.server.port ? "port " + snap.server.port : "",
        snap.connected ? "connected" : "not connected"].filter(Boolean).join(" \u00b7 ")
      : "";
    drawDial(snap);
    renderReadout(snap);
    renderStatus(snap);
  }
  renderControls();
}

function onState(snap) {
  const first = !view.online;
  view.snap = snap;
  view.lastEventAt = Date.now();
  if (first) {
    view.online = true;
    view.everOnline = true;
    view.reconnectTry = 0;
    view.lostSince = null;
    setConnection("Live: updates are pushed by the server.", "live");
    loadHistory();
  }
  addLiveSample(snap);
  render();
  renderPlot();
}

function lose(why) {
  if (view.online || view.lostSince === null) {
    view.lostSince = new Date();
    view.lostWhy = why;
  }
  if (view.online) addGap();
  view.online = false;
  const since = view.lostSince.toLocaleTimeString([], { hourCycle: "h23" });
  setConnection(view.everOnline
    ? "Connection lost \u2014 reconnecting\u2026 (since " + since + ": " + view.lostWhy + ")"
    : "Cannot reach the server \u2014 retrying\u2026 (" + view.lostWhy + ")", "lost");
  if (view.confirming) cancelPick(false);
  render();
  renderPlot();
}

function scheduleReconnect() {
  if (view.reconnectTimer) return;
  const wait = RECONNECT_MS[Math.min(view.reconnectTry, RECONNECT_MS.length - 1)];
  view.reconnectTry++;
  view.reconnectTimer = setTimeout(() => {
    view.reconnectTimer = 0;
    connect();
  }, wait);
}

function connect() {
  if (view.source) view.source.close();
  const source = new EventSource(API + "events");
  view.source = source;
  view.lastEventAt = Date.now();
  source.addEventListener("state", (e) => {
    if (source !== view.source) return;
    let snap;
    try { snap = JSON.parse(e.data); } catch (err) { return; }
    onState(snap);
  });
  source.addEventListener("log", (e) => {
    if (source !== view.source) return;
    view.lastEventAt = Date.now();
    try { addEvent(JSON.parse(e.data)); } catch (err) { /* a record the page cannot read */ }
  });
  source.addEventListener("error", () => {
    if (source !== view.source) return;
    lose("the event stream broke");
    // The browser retries by itself while the stream is CONNECTING; after
    // a refusal (CLOSED) the page does.
    if (source.readyState === EventSource.CLOSED) scheduleReconnect();
  });
}

// The server sends a state at least every 5 s: silence for longer means a
// stream that hangs without breaking.
function watchdog() {
  if (!view.source) return;
  if (Date.now() - view.lastEventAt < STALE_MS) return;
  lose("no word from the server for " + STALE_MS / 1000 + " s");
  view.source.close();
  view.source = null;
  scheduleReconnect();
}

// ---- night mode -------------------------------------------------------------

function applyNight(on) {
  document.documentElement.classList.toggle("night", on);
  const b = $("night");
  b.setAttribute("aria-pressed", String(on));
  b.textContent = on ? "Night: on" : "Night";
}

function toggleNight() {
  const on = !document.documentElement.classList.contains("night");
  try { localStorage.setItem(NIGHT_KEY, on ? "1" : "0"); } catch (e) { /* kept for this page only */ }
  applyNight(on);
}

function storedNight() {
  try { return localStorage.getItem(NIGHT_KEY) === "1"; } catch (e) { return false; }
}

// ---- wiring -----------------------------------------------------------------

function wire() {
  $("abort").addEventListener("click", abort);
  $("night").addEventListener("click", toggleNight);
  const simple = { open: "Open", close: "Close", park: "Park", unpark: "Unpark", home: "Find home" };
  for (const [action, label] of Object.entries(simple)) {
    $("cmd-" + action).addEventListener("click", () => {
      const roof = view.snap && view.snap.geometry.rollOffRoof;
      command(action, null, roof && (action === "open" || action === "close") ? label + " the roof" : label);
    });
  }
  $("cmd-follow").addEventListener("click", () => {
    const on = !(view.snap && view.snap.follow && view.snap.follow.on);
    command("follow", { on }, on ? "Follow the telescope" : "Stop following");
  });
  $("cmd-sync").addEventListener("click", () => ($("sync-form").hidden ? openSync() : closeSync()));
  $("sync-form").addEventListener("submit", submitSync);
  $("sync-cancel").addEventListener("click", () => { closeSync(); $("cmd-sync").focus(); });

  const dial = $("dial");
  dial.addEventListener("pointerdown", onDialDown);
  dial.addEventListener("pointermove", onDialMove);
  dial.addEventListener("pointerup", onDialUp);
  dial.addEventListener("pointercancel", () => cancelPick(false));
  dial.addEventListener("keydown", onDialKey);
  $("confirm-go").addEventListener("click", confirmGoto);
  $("confirm-cancel").addEventListener("click", () => cancelPick(true));
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    if (view.pick !== null || view.confirming) { e.preventDefault(); cancelPick(true); }
    else if (!$("sync-form").hidden) { closeSync(); $("cmd-sync").focus(); }
  });

  for (const b of $("ranges").querySelectorAll("button"))
    b.addEventListener("click", () => setRange(Number(b.dataset.minutes)));
  new ResizeObserver(() => renderPlot()).observe($("plot-wrap"));
}

function start() {
  applyNight(storedNight());
  buildDial();
  buildLegend();
  wire();
  render();
  renderPlot();
  connect();
  setInterval(watchdog, 1000);
}

start();
