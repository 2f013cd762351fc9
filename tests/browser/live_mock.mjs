// A development server for the live page: it serves src/pages/web/live.html,
// live.js and live.css and answers the page's API (/live/api/state, events,
// history and command) with a simulated dome: it turns at 5 degrees a second,
// its shutter takes 10 s, a telescope drifts across the sky for it to follow,
// a safety state can be switched, and there are some hours of history and
// events to look at.
//
// It is a development aid and the fixture of the page's own behaviour tests
// (live_page.test.mjs), NOT the dome server: nothing here is domectl serve,
// its dome core or its rules, and a page that works against this mock has
// only shown that it reads the API as the mock writes it. The page's tests
// against the real server are to run `domectl serve --sim`.
//
//   node tests/browser/live_mock.mjs [--port 8080] [--host 127.0.0.1] [--quiet]
//
// --quiet starts with the dome at rest and the shutter closed; without it
// the dome is open and follows the telescope. While it runs, /mock/...
// changes the simulation from the outside (curl -d '{"state":"unsafe",
// "reason":"rain"}' http://127.0.0.1:8080/mock/safety), see `controls`.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const WEB = path.resolve(here, "../../src/pages/web");
const FILES = {
  "/": ["live.html", "text/html; charset=utf-8"],
  "/live/assets/live.js": ["live.js", "text/javascript; charset=utf-8"],
  "/live/assets/live.css": ["live.css", "text/css; charset=utf-8"],
};

const iso = (ms) => new Date(ms).toISOString();
const norm = (a) => ((a % 360) + 360) % 360;
const round2 = (v) => Math.round(v * 100) / 100;
// The signed shortest turn from a to b, -180..180.
const turn = (a, b) => ((b - a + 540) % 360) - 180;

// The telescope's azimuth in the made-up night: half a degree a minute,
// so that it crosses north about three hours before the mock starts.
const scopeAt = (startMs, ms) => norm(90 + (ms - startMs) / 120000);

export class MockDome {
  constructor({ observing = true, now = Date.now() } = {}) {
    this.start = now;
    this.speed = 5;                 // degrees per second
    this.shutterMs = 10000;
    this.connected = true;
    this.geometry = {
      ticksPerRev: 1000, homeAzimuth: 10, parkAzimuth: 180, slitWidth: 14,
      rollOffRoof: false, shutterControl: true,
      canPark: true, canFindHome: true, canSync: true, canSetShutter: true, canSlave: true,
    };
    this.azimuth = observing ? 88 : 120;
    this.motion = "";
    this.target = null;
    this.parked = false;
    this.shutter = observing ? "open" : "closed";
    this.shutterTo = null;
    this.shutterUntil = 0;
    this.lastError = null;
    this.telescope = { azimuth: scopeAt(now - 12 * 3600000, now), altitude: 52 };
    this.telescopeOn = true;        // a telescope is configured
    this.follow = { on: observing, target: null, tolerance: 2, ended: null };
    this.safety = { state: "safe", since: iso(now - 5 * 60000), reason: "the weather station reports dry and calm", action: "" };
    this.dialog = null;
    this.faults = {};               // azimuth, telescope, shutter, slewing: {error, since}; command: text
    this.commands = [];             // every command posted, for tests
    this.seq = 0;
    this.logs = [];
    this.history = [];
    this.listeners = { change: [], log: [] };
    this.lastKey = "";
    this.lastSampleAt = 0;
    this.lastSampleKey = "";
    this.seed(now, observing);
    this.changed(now);
  }

  on(what, fn) { this.listeners[what].push(fn); }

  emit(what, value) { for (const fn of this.listeners[what]) fn(value); }

  log(level, kind, text, extra = {}, now = Date.now()) {
    const record = { time: iso(now), level, kind, text, client: null, member: null, outcome: null,
      durationMs: null, ...extra };
    this.logs.push(record);
    if (this.logs.length > 1000) this.logs.shift();
    this.emit("log", record);
  }

  // Twelve hours of a night before the mock started: the dome parked and
  // closed, then opened and following, a shower that closed it for a while,
  // and a few minutes in which the safety monitor could not be read. Unless
  // it starts observing, the last quarter of an hour it is closed and at rest.
  seed(now, observing) {
    const t0 = now - 12 * 3600000;
    for (let t = t0; t < now - 30000; t += 60000) {
      const m = (now - t) / 60000;       // minutes before the start
      const scope = scopeAt(t0, t);
      let shutter = "open";
      if (m > 690) shutter = "closed";
      else if (m > 689) shutter = "opening";
      else if (m <= 400 && m > 399) shutter = "closing";
      else if (m <= 399 && m > 356) shutter = "closed";
      else if (m <= 356 && m > 355) shutter = "opening";
      const safety = m <= 400 && m > 357 ? "unsafe" : m <= 130 && m > 124 ? "unreadable" : "safe";
      const resting = !observing && m <= 15;
      if (resting) shutter = m > 14 ? "closing" : "closed";
      const following = m <= 688 && !resting;
      const azimuth = following ? norm(Math.round(scope / 4) * 4 + 1) : resting ? 120 : 180;
      this.history.push({ t: iso(t), azimuth, target: following ? round2(scope) : null,
        telescope: round2(scope), shutter, safety });
    }
    const at = (m) => now - m * 60000;
    this.log("info", "server", "serving the dome at http://127.0.0.1:11111/", {}, at(720));
    this.log("info", "link", "connected to the controller on /dev/rotunda (firmware 5)", {}, at(719.9));
    this.log("info", "command", "unpark", { client: "192.168.1.20 (ClientID 7)", member: "unpark", outcome: "ok", durationMs: 41 }, at(690.2));
    this.log("info", "command", "open the shutter", { client: "192.168.1.20 (ClientID 7)", member: "openshutter", outcome: "ok", durationMs: 35 }, at(690));
    this.log("info", "shutter", "shutter open", {}, at(689));
    this.log("info", "follow", "following the telescope (tolerance 2.0\u00b0)", { client: "192.168.1.20 (ClientID 7)", member: "slaved", outcome: "ok", durationMs: 12 }, at(688));
    this.log("warning", "safety", "unsafe: rain detected", {}, at(400));
    this.log("warning", "shutter", "closed the shutter: unsafe", {}, at(399.9));
    this.log("info", "safety", "safe again: the weather station reports dry and calm", {}, at(357));
    this.log("info", "command", "open the shutter", { client: "192.168.1.20 (ClientID 7)", member: "openshutter", outcome: "ok", durationMs: 38 }, at(356));
    this.log("error", "safety", "the safety monitor cannot be read: no answer from 192.168.1.30 (timeout after 3 s)", {}, at(130));
    this.log("info", "safety", "the safety monitor answers again: safe", {}, at(124));
    this.log("warning", "command", "slew to 400", { client: "192.168.1.21 (ClientID 3)", member: "slewtoazimuth", outcome: "error 0x401: azimuth 400 is outside 0 to 360", durationMs: 2 }, at(60));
    this.log("info", "server", "the mock dome starts (a development aid, not the dome server)", {}, now);
  }

  // ---- what the API shows ----

  value(name, v) {
    return this.faults[name] ? { ...this.faults[name] } : v;
  }

  atHome() {
    return !this.motion && Math.abs(turn(this.azimuth, this.geometry.homeAzimuth)) < 0.5;
  }

  body() {
    const shutter = !this.geometry.shutterControl ? "none" : this.shutter;
    return {
      server: { name: "Rotunda II dome (mock)", version: "1.45", port: "/dev/rotunda" },
      connected: this.connected,
      dome: {
        azimuth: this.value("azimuth", round2(this.azimuth)),
        slewing: this.value("slewing", this.motion !== ""),
        motion: this.motion,
        target: this.target === null ? null : round2(this.target),
        atHome: this.value("atHome", this.atHome()),
        atPark: this.value("atPark", this.parked),
        shutter: this.value("shutter", shutter),
        lastError: this.lastError,
      },
      geometry: { ...this.geometry },
      telescope: !this.telescopeOn ? null
        : this.value("telescope", { azimuth: round2(this.telescope.azimuth), altitude: this.telescope.altitude }),
      follow: { ...this.follow, target: this.follow.on ? this.follow.target : null },
      safety: this.safety ? { ...this.safety } : null,
      dialog: this.dialog ? { ...this.dialog } : null,
    };
  }

  snapshot(now = Date.now()) {
    return { time: iso(now), seq: this.seq, ...this.body() };
  }

  // After anything that may have changed the state: counts the change,
  // records a history sample and tells the listeners.
  changed(now = Date.now()) {
    const body = this.body();
    const key = JSON.stringify(body);
    if (key === this.lastKey) return;
    this.lastKey = key;
    this.seq++;
    this.sample(body, now);
    this.emit("change", this.seq);
  }

  sample(body, now) {
    const d = body.dome;
    const num = (v) => (typeof v === "number" ? v : null);
    const t = body.telescope && typeof body.telescope.azimuth === "number" ? body.telescope.azimuth : null;
    const s = { t: iso(now), azimuth: num(d.azimuth), target: num(d.target) ?? (body.follow.on ? body.follow.target : null),
      telescope: t, shutter: typeof d.shutter === "string" ? d.shutter : "unknown",
      safety: body.safety ? body.safety.state : null };
    const key = [s.target, s.shutter, s.safety].join("|");
    if (key === this.lastSampleKey && now - this.lastSampleAt < 5000) return;
    this.lastSampleKey = key;
    this.lastSampleAt = now;
    this.history.push(s);
    const from = now - 12 * 3600000;
    while (this.history.length && Date.parse(this.history[0].t) < from) this.history.shift();
  }

  historySince(minutes, now = Date.now()) {
    const from = now - minutes * 60000;
    return { from: iso(from), to: iso(now), samples: this.history.filter((s) => Date.parse(s.t) >= from) };
  }

  // ---- time passes ----

  tick(dtMs, now = Date.now()) {
    const dt = dtMs / 1000;
    if (this.telescopeOn) this.telescope.azimuth = norm(this.telescope.azimuth + dt / 120);
    if (this.follow.on) {
      this.follow.target = round2(this.telescope.azimuth);
      if (!this.motion && Math.abs(turn(this.azimuth, this.follow.target)) > this.follow.tolerance && this.connected && !this.dialog)
        this.startMotion("goto " + this.follow.target.toFixed(2), this.follow.target, now);
    }
    if (this.motion && this.connected) this.move(dt, now);
    if (this.shutterTo && now >= this.shutterUntil) {
      this.shutter = this.shutterTo;
      this.shutterTo = null;
      this.log("info", "shutter", (this.geometry.rollOffRoof ? "roof " : "shutter ") + this.shutter, {}, now);
    }
    this.changed(now);
  }

  move(dt, now) {
    const left = turn(this.azimuth, this.target);
    const step = this.speed * dt;
    if (Math.abs(left) <= step) {
      this.azimuth = norm(this.target);
      const what = this.motion;
      this.motion = "";
      this.target = null;
      if (what === "park") this.parked = true;
      this.log("info", "motion", what + ": arrived at " + this.azimuth.toFixed(2) + "\u00b0", {}, now);
    } else {
      this.azimuth = norm(this.azimuth + Math.sign(left) * step);
    }
  }

  startMotion(what, target, now) {
    this.motion = what;
    this.target = norm(target);
    this.parked = false;
    this.log("info", "motion", what + ": from " + this.azimuth.toFixed(2) + "\u00b0", {}, now);
  }

  moveShutter(to, now) {
    if (this.shutter === to && !this.shutterTo) return to === "open" ? "the shutter is open" : "the shutter is closed";
    this.shutter = to === "open" ? "opening" : "closing";
    this.shutterTo = to;
    this.shutterUntil = now + this.shutterMs;
    this.log("info", "shutter", (this.geometry.rollOffRoof ? "roof " : "shutter ") + this.shutter, {}, now);
    return (to === "open" ? "opening" : "closing") + " the " + (this.geometry.rollOffRoof ? "roof" : "shutter");
  }

  // ---- what the outside changes ----

  setSafety(state, reason = "", now = Date.now()) {
    if (state === null) {
      this.safety = null;
    } else {
      this.safety = { state, since: iso(now), reason, action: "" };
      if (state === "unsafe" && (this.shutter === "open" || this.shutterTo === "open") && this.geometry.shutterControl) {
        this.moveShutter("closed", now);
        this.safety.action = "closed the shutter at " + iso(now);
      }
      this.log(state === "safe" ? "info" : state === "unsafe" ? "warning" : "error", "safety",
        state + (reason ? ": " + reason : ""), {}, now);
    }
    this.changed(now);
  }

  // A value the controller (or the telescope) stops answering for; null
  // clears it.
  setFault(name, text, now = Date.now()) {
    if (name === "command") {
      this.faults.command = text;
    } else if (text === null) {
      delete this.faults[name];
    } else {
      this.faults[name] = { error: text, since: iso(now) };
      this.lastError = { text: name + ": " + text, time: iso(now) };
      this.log("error", "link", name + " cannot be read: " + text, {}, now);
    }
    this.changed(now);
  }

  set(patch, now = Date.now()) {
    if (patch.geometry) Object.assign(this.geometry, patch.geometry);
    for (const k of ["azimuth", "connected", "shutter", "parked", "telescopeOn", "dialog"]) {
      if (k in patch) this[k] = patch[k];
    }
    if ("follow" in patch) Object.assign(this.follow, patch.follow);
    if ("telescope" in patch) Object.assign(this.telescope, patch.telescope);
    if ("motion" in patch) { this.motion = patch.motion; this.target = patch.target ?? null; }
    this.changed(now);
  }

  // ---- commands ----

  // Answers {status, body} as the API does.
  command(body, client, now = Date.now()) {
    const started = Date.now();
    const r = this.run(body, now);
    if (r.status === 200) {
      this.commands.push({ ...body, time: iso(now) });
      this.log(r.body.ok ? "info" : "warning", "command", describe(body), {
        client, member: body.action, outcome: r.body.ok ? "ok" : r.body.error, durationMs: Date.now() - started,
      }, now);
    }
    this.changed(now);
    return r;
  }

  run(body, now) {
    const ok = (text) => ({ status: 200, body: { ok: true, text } });
    const no = (error) => ({ status: 200, body: { ok: false, error } });
    const bad = (error) => ({ status: 400, body: { error } });
    const g = this.geometry;
    if (!body || typeof body.action !== "string") return bad("the body needs an \"action\"");
    const needsAzimuth = body.action === "goto" || body.action === "sync";
    if (needsAzimuth && (typeof body.azimuth !== "number" || !Number.isFinite(body.azimuth)))
      return bad("\"" + body.action + "\" needs a number \"azimuth\"");
    if (body.action === "follow" && typeof body.on !== "boolean") return bad("\"follow\" needs \"on\": true or false");
    const known = ["goto", "open", "close", "park", "unpark", "home", "sync", "abort", "follow"];
    if (!known.includes(body.action)) return bad("no action \"" + body.action + "\"");
    if (body.action === "abort") {
      const was = this.motion;
      this.motion = "";
      this.target = null;
      if (this.shutterTo) { this.shutterTo = null; this.shutter = "unknown"; }
      if (this.follow.on) { this.follow.on = false; this.follow.ended = { text: "stopped by an abort", time: iso(now) }; }
      return ok(was ? "stopped " + was + " at " + this.azimuth.toFixed(2) + "\u00b0" : "stopped (nothing was moving)");
    }
    if (this.faults.command) {
      const text = this.faults.command;
      this.faults.command = null;
      this.lastError = { text, time: iso(now) };
      return no(text);
    }
    if (!this.connected) return no("the dome is not connected");
    if (this.dialog) return no("error 0x40B: " + this.dialog.holder + " holds the driver's settings dialog");
    switch (body.action) {
      case "goto":
        if (body.azimuth < 0 || body.azimuth >= 360) return no("azimuth " + body.azimuth + " is outside 0 to 360");
        if (this.follow.on) return no("the dome follows the telescope; stop following first");
        this.startMotion("goto " + body.azimuth.toFixed(2), body.azimuth, now);
        return ok("turning to " + body.azimuth.toFixed(2) + "\u00b0");
      case "park":
        if (!g.canPark || g.parkAzimuth === null) return no("this dome has no park position");
        this.startMotion("park", g.parkAzimuth, now);
        return ok("parking at " + g.parkAzimuth.toFixed(2) + "\u00b0");
      case "unpark":
        this.parked = false;
        return ok("unparked");
      case "home":
        if (!g.canFindHome) return no("this dome cannot find its home");
        this.startMotion("find home", g.homeAzimuth, now);
        return ok("finding home");
      case "sync":
        if (body.azimuth < 0 || body.azimuth >= 360) return no("azimuth " + body.azimuth + " is outside 0 to 360");
        this.azimuth = body.azimuth;
        return ok("synced: the dome is now at " + body.azimuth.toFixed(2) + "\u00b0");
      case "open":
        if (!g.shutterControl || !g.canSetShutter) return no("no shutter control");
        if (this.safety && this.safety.state === "unsafe") return no("unsafe: " + this.safety.reason);
        return ok(this.moveShutter("open", now));
      case "close":
        if (!g.shutterControl || !g.canSetShutter) return no("no shutter control");
        return ok(this.moveShutter("closed", now));
      case "follow":
        if (!g.canSlave) return no("this dome cannot follow a telescope");
        if (body.on && !this.telescopeOn) return no("no telescope is configured");
        this.follow.on = body.on;
        if (body.on) this.follow.ended = null;
        return ok(body.on ? "following the telescope" : "not following");
      default:
        return bad("no action \"" + body.action + "\"");
    }
  }
}

function describe(body) {
  switch (body.action) {
    case "goto": return "goto " + body.azimuth;
    case "sync": return "sync to " + body.azimuth;
    case "follow": return body.on ? "follow on" : "follow off";
    default: return body.action;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { text += d; if (text.length > 65536) req.destroy(); });
    req.on("end", () => resolve(text));
    req.on("error", reject);
  });
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  res.end(text);
}

// Starts the mock; resolves once it listens. `tickMs` is the simulation's
// step; `coalesceMs` how long changes are gathered into one state event.
export async function startMock({ port = 0, host = "127.0.0.1", observing = true, tickMs = 100, coalesceMs = 150,
  heartbeatMs = 5000 } = {}) {
  let dome = new MockDome({ observing });
  const streams = new Set();
  const stats = { historyRequests: 0, historyMinutes: null, eventConnections: 0, stateEvents: 0 };
  let refusing = false;
  let pending = null;

  const send = (res, event, data) => res.write("event: " + event + "\ndata: " + JSON.stringify(data) + "\n\n");
  const pushState = () => {
    pending = null;
    const snap = dome.snapshot();
    for (const res of streams) { send(res, "state", snap); stats.stateEvents++; }
  };
  const attach = (d) => {
    d.on("change", () => { if (!pending) pending = setTimeout(pushState, coalesceMs); });
    d.on("log", (record) => { for (const res of streams) send(res, "log", record); });
  };
  attach(dome);

  let last = Date.now();
  const ticker = setInterval(() => {
    const now = Date.now();
    dome.tick(now - last, now);
    last = now;
  }, tickMs);
  const heartbeat = setInterval(pushState, heartbeatMs);

  const mock = {
    url: "",
    stats,
    get dome() { return dome; },
    // Drops every event stream and answers new ones 503 until allowed again.
    refuseEvents(on) {
      refusing = on;
      if (on) for (const res of streams) res.destroy();
    },
    reset(options = {}) {
      dome = new MockDome({ observing, ...options });
      attach(dome);
      pushState();
    },
    close() {
      clearInterval(ticker);
      clearInterval(heartbeat);
      if (pending) clearTimeout(pending);
      for (const res of streams) res.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };

  // The outside's handles on the simulation, for development by hand.
  const controls = {
    "/mock/safety": (b) => dome.setSafety(b.state ?? null, b.reason || ""),
    "/mock/fault": (b) => dome.setFault(b.name, b.text ?? null),
    "/mock/set": (b) => dome.set(b),
    "/mock/events": (b) => mock.refuseEvents(!!b.refuse),
    "/mock/log": (b) => dome.log(b.level || "info", b.kind || "server", b.text || "", { client: b.client || null }),
    "/mock/reset": (b) => mock.reset(b),
  };

  async function handle(req, res) {
    const url = new URL(req.url, "http://" + (req.headers.host || "localhost"));
    const file = FILES[url.pathname];
    if (req.method === "GET" && file) {
      const body = await readFile(path.join(WEB, file[0]));
      res.writeHead(200, { "Content-Type": file[1], "Cache-Control": "no-store" });
      return res.end(body);
    }
    if (req.method === "GET" && url.pathname === "/live/api/state") return sendJson(res, 200, dome.snapshot());
    if (req.method === "GET" && url.pathname === "/live/api/history") {
      stats.historyRequests++;
      const n = Number(url.searchParams.get("minutes") || 180);
      stats.historyMinutes = n;
      if (!Number.isFinite(n) || n <= 0 || n > 720) return sendJson(res, 400, { error: "minutes takes 1 to 720" });
      return sendJson(res, 200, dome.historySince(n));
    }
    if (req.method === "GET" && url.pathname === "/live/api/events") {
      if (refusing) return sendJson(res, 503, { error: "the event stream is switched off in the mock" });
      stats.eventConnections++;
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store", Connection: "keep-alive" });
      res.write("retry: 1000\n\n");
      send(res, "state", dome.snapshot());
      stats.stateEvents++;
      for (const record of dome.logs.slice(-200)) send(res, "log", record);
      streams.add(res);
      res.on("close", () => streams.delete(res));
      return;
    }
    if (req.method === "POST" && url.pathname === "/live/api/command") {
      if (req.headers.origin !== "http://" + req.headers.host)
        return sendJson(res, 403, { error: "the Origin does not match this server" });
      if (!/^application\/json\b/.test(req.headers["content-type"] || ""))
        return sendJson(res, 400, { error: "the body must be JSON (Content-Type application/json)" });
      let body;
      try { body = JSON.parse(await readBody(req)); } catch { return sendJson(res, 400, { error: "the body is not JSON" }); }
      const client = (req.socket.remoteAddress || "?").replace(/^::ffff:/, "") + " (the live page)";
      const r = dome.command(body, client);
      return sendJson(res, r.status, r.body);
    }
    if (req.method === "POST" && controls[url.pathname]) {
      let body = {};
      try { body = JSON.parse((await readBody(req)) || "{}"); } catch { return sendJson(res, 400, { error: "not JSON" }); }
      controls[url.pathname](body);
      return sendJson(res, 200, { ok: true });
    }
    if (req.method === "GET" && url.pathname === "/mock/commands") return sendJson(res, 200, dome.commands);
    sendJson(res, 404, { error: "nothing at " + url.pathname });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => { if (!res.headersSent) sendJson(res, 500, { error: String(e) }); else res.end(); });
  });
  await new Promise((resolve) => server.listen(port, host, resolve));
  const address = server.address();
  mock.url = `http://${host}:${address.port}`;
  return mock;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
  };
  const mock = await startMock({ port: Number(arg("--port", 8080)), host: arg("--host", "127.0.0.1"),
    observing: !process.argv.includes("--quiet") });
  console.log("live page mock (a development aid, not the dome server) at " + mock.url + "/");
  const stop = () => mock.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
