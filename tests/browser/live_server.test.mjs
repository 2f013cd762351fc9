// The live page of `domectl --sim serve` in headless Chromium: the real
// domectl, its plug-in and the simulated controller, with the tests' fake
// Alpaca telescope and safety monitor. The page draws the dome where the
// server says, a goto chosen on the dial moves the simulator's dome, Abort
// stops it, a safety change and a lost connection are shown, a setup page
// left open takes nothing while Edit takes the dialog; and the delay from a
// change at the server to the page's update is measured and printed (a
// figure, not a timed assertion).
//
// Screenshots of the real page (day, night, phone) land in
// $BROWSER_ARTIFACTS (default: build/browser-artifacts); with
// ROTUNDA_DOC_SCREENSHOTS=1 (npm run screenshots) they are also copied to
// docs/screenshots/live-*.png for the README, so that an ordinary run
// leaves the work tree as it was.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { root, findChromium, chromiumArgs, startServer, startFakeAlpaca, until } from "./serve.mjs";

const artifacts = process.env.BROWSER_ARTIFACTS || path.join(root, "build/browser-artifacts");
const screenshots = path.join(root, "docs/screenshots");
mkdirSync(artifacts, { recursive: true });

const pageErrors = [];
const contexts = [];
let browser;
let fake;
let server;

// The dome turns at 20 degrees a second: slow enough to be stopped half way.
const SPEED = 20;

before(async () => {
  fake = await startFakeAlpaca();
  await fake.send("set telescope azimuth 150");
  await fake.send("set telescope altitude 50");
  server = await startServer({
    speed: SPEED,
    settings: "[RotundaII]\nNbTicksPerRev = 360\nHomeAzimuth = 10\nParkAzimuth = 200\n" +
      `[Slaving]\nTelescope = ${fake.address()}\nTolerance = 3\nPollInterval = 0.5\nGiveUpAfter = 2\nSlitWidth = 24\n` +
      `[Safety]\nMonitor = ${fake.address()}\nPollInterval = 0.5\nUnsafeAfterUnreadable = 5\n`,
  });
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    args: chromiumArgs,
  });
});

after(async () => {
  assert.deepEqual(pageErrors, [], "the pages' scripts ran without errors");
  for (const c of contexts) await c.close();
  if (browser) await browser.close();
  if (server) await server.stop();
  if (fake) await fake.stop();
});

async function openPage({ width = 1280, height = 900, path: where = "/" } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(server.base + where);
  if (where === "/") await page.locator("#connection.live").waitFor();
  return page;
}

async function closePage(page) {
  const context = page.context();
  await context.close();
  contexts.splice(contexts.indexOf(context), 1);
}

async function shot(page, name) {
  const file = path.join(artifacts, name + ".png");
  await page.screenshot({ path: file, fullPage: false });
  if (process.env.ROTUNDA_DOC_SCREENSHOTS === "1") copyFileSync(file, path.join(screenshots, name + ".png"));
}

const apart = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

async function azimuth() {
  const r = await server.alpaca("GET", "azimuth");
  assert.equal(r.ErrorNumber, 0, "azimuth: " + r.ErrorMessage);
  return r.Value;
}

async function atRest() {
  await until(async () => (await server.alpaca("GET", "slewing")).Value === false, "the dome at rest", 30000);
}

async function slewTo(a) {
  const r = await server.alpaca("PUT", "slewtoazimuth", { Azimuth: String(a) });
  assert.equal(r.ErrorNumber, 0, "slew: " + r.ErrorMessage);
  await atRest();
}

// The turn with which an element of the dial is drawn, from the browser's
// own transform of it.
function drawnAngle(page, selector) {
  return page.evaluate((sel) => {
    const dial = document.getElementById("dial");
    const m = dial.getScreenCTM().inverse().multiply(document.querySelector(sel).getScreenCTM());
    return ((Math.atan2(m.b, m.a) * 180) / Math.PI + 360) % 360;
  }, selector);
}

async function dialPoint(page, a, fraction = 0.8) {
  const box = await page.locator("#dial").boundingBox();
  const scale = box.width / 250;
  const r = 100 * fraction * scale;
  const rad = (a * Math.PI) / 180;
  return { x: box.x + box.width / 2 + r * Math.sin(rad), y: box.y + box.height / 2 - r * Math.cos(rad) };
}

test("the page draws the dome, its slit and its marks at what the server serves", async () => {
  const page = await openPage();
  for (const a of [77, 250]) {
    await slewTo(a);
    const served = await azimuth();
    await page.waitForFunction((v) => Number(document.getElementById("rotor").dataset.azimuth) === v, served);
    assert.ok(apart(await drawnAngle(page, "#slit"), served) < 0.01, "the slit as drawn");
    assert.match(await page.locator("#azimuth-text").textContent(), new RegExp("^" + served.toFixed(2) + "\u00b0"));
  }
  assert.ok(apart(await drawnAngle(page, ".home-mark"), 10) < 0.01, "home mark");
  assert.ok(apart(await drawnAngle(page, ".park-mark"), 200) < 0.01, "park mark");
  // The telescope's line of sight, read while the dome does not follow it.
  await page.waitForFunction(() => Math.abs(Number(document.getElementById("scope").dataset.azimuth) - 150) < 0.01);
  assert.match(await page.locator("#telescope-text").textContent(), /looks at azimuth 150\.0\u00b0, altitude 50\.0\u00b0/);
  // The slit as wide as stored.
  const state = await (await fetch(server.base + "/live/api/state")).json();
  assert.equal(state.geometry.slitWidth, 24);
  await closePage(page);
});

test("a goto chosen on the dial and confirmed moves the simulator's dome there", async () => {
  await slewTo(40);
  const page = await openPage();
  const p = await dialPoint(page, 100);
  await page.mouse.click(p.x, p.y);
  await page.locator("#confirm").waitFor({ state: "visible" });
  assert.match(await page.locator("#confirm-text").textContent(), /^Turn the dome to 100\u00b0/);
  assert.equal((await server.alpaca("GET", "slewing")).Value, false, "nothing moves before the confirm");
  await page.locator("#confirm-go").click();
  await page.waitForFunction(() => /^Goto 100\u00b0: the dome turns to 100\.00\.$/.test(document.getElementById("result").textContent));
  await page.waitForFunction(() => /^goto 100\.00/.test(document.getElementById("motion-text").textContent));
  await atRest();
  assert.ok(apart(await azimuth(), 100) <= 1, "the dome reached 100: " + (await azimuth()));
  // The page's command is in the event pane, with its client.
  await page.waitForFunction(() => [...document.querySelectorAll("#events .event-text")]
    .some((e) => e.textContent === "the live page: goto 100.00"));
  await closePage(page);
});

test("Abort stops a turning dome at once", async () => {
  await slewTo(0);
  const page = await openPage();
  const r = await fetch(server.base + "/live/api/command", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ action: "goto", azimuth: 170 }),
  });
  assert.deepEqual(await r.json(), { ok: true, text: "the dome turns to 170.00" });
  await page.waitForFunction(() => /^goto 170\.00/.test(document.getElementById("motion-text").textContent));
  await new Promise((res) => setTimeout(res, 1500));
  await page.locator("#abort").click();
  await page.waitForFunction(() => /^Abort: the dome was stopped\.$/.test(document.getElementById("result").textContent));
  assert.equal((await server.alpaca("GET", "slewing")).Value, false, "at rest once the abort answered");
  const stopped = await azimuth();
  assert.ok(stopped > 5 && stopped < 160, "stopped on its way: " + stopped);
  await new Promise((res) => setTimeout(res, 1000));
  assert.ok(apart(await azimuth(), stopped) <= 1, "and stays there");
  await page.waitForFunction(() => document.getElementById("motion-text").textContent === "at rest");
  await closePage(page);
});

test("a safety change is shown with its time and reason, and opening is then refused", async () => {
  const page = await openPage();
  await page.waitForFunction(() => document.getElementById("safety-state").textContent === "safe");
  await fake.send("set safetymonitor issafe false");
  await page.waitForFunction(() => document.getElementById("safety-state").textContent === "unsafe", null,
    { timeout: 10000 });
  assert.match(await page.locator("#safety-reason").textContent(), /^Why: the safety monitor says unsafe/);
  assert.match(await page.locator("#safety-since").textContent(), /^since \d\d:\d\d:\d\d/);
  assert.equal(await page.locator("#cmd-open").isDisabled(), true);
  assert.match(await page.locator("#why-open").textContent(), /^unsafe/);
  // The server refuses it too, whatever a page shows.
  const r = await fetch(server.base + "/live/api/command", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ action: "open" }),
  });
  const j = await r.json();
  assert.equal(j.ok, false);
  assert.match(j.error, /unsafe/);
  await page.waitForFunction(() => [...document.querySelectorAll("#events .event-text")]
    .some((e) => /^safety: unsafe at /.test(e.textContent)));
  await fake.send("set safetymonitor issafe true");
  await page.waitForFunction(() => document.getElementById("safety-state").textContent === "safe", null,
    { timeout: 10000 });
  await closePage(page);
});

test("a setup page left open takes nothing: a client's slew succeeds and a follow goes on; Edit takes the dialog", async () => {
  await slewTo(60);
  const live = await openPage();
  const setup = await openPage({ path: "/setup" });
  await setup.locator("#stored").waitFor({ state: "visible" });
  // Another client's slew goes through while the page is open.
  await slewTo(80);
  assert.ok(apart(await azimuth(), 80) <= 1);
  // A follow goes on for longer than its give-up time (2 s).
  await fake.send("set telescope azimuth 120");
  const on = await server.alpaca("PUT", "slaved", { Slaved: "true" });
  assert.equal(on.ErrorNumber, 0, "slaved: " + on.ErrorMessage);
  await live.waitForFunction(() => /^on: target/.test(document.getElementById("follow-text").textContent));
  await until(async () => apart(await azimuth(), 120) <= 3, "the dome follows to 120", 20000);
  await fake.send("set telescope azimuth 160");
  await until(async () => apart(await azimuth(), 160) <= 3, "the dome follows to 160", 20000);
  await new Promise((res) => setTimeout(res, 3000));
  const still = await server.alpaca("GET", "slaved");
  assert.deepEqual([still.ErrorNumber, still.Value], [0, true], "still following: " + still.ErrorMessage);
  const stop = await server.alpaca("PUT", "slaved", { Slaved: "false" });
  assert.equal(stop.ErrorNumber, 0);
  await atRest();

  // Edit takes the dialog: clients are refused and the live page says who
  // holds it, with every command but Abort off.
  await setup.locator("#edit").click();
  await setup.locator("#dialog").waitFor({ state: "visible" });
  await setup.locator("#held").waitFor({ state: "visible" });
  await live.locator("#dialog-holder").waitFor({ state: "visible" });
  assert.match(await live.locator("#dialog-holder").textContent(), /held by the setup page since/);
  for (const b of ["open", "close", "park", "home", "sync", "follow"])
    assert.equal(await live.locator("#cmd-" + b).isDisabled(), true, b);
  assert.equal(await live.locator("#abort").isEnabled(), true);
  const refused = await server.alpaca("PUT", "slewtoazimuth", { Azimuth: "90" });
  assert.equal(refused.ErrorNumber, 0x40B, refused.ErrorMessage);
  await setup.locator("#pushButtonCancel").click();
  await live.locator("#dialog-holder").waitFor({ state: "hidden" });
  await closePage(setup);
  await closePage(live);
});

test("the delay from a change at the server to the page's update, measured", async () => {
  const page = await openPage();
  // The page's readout, and a second stream beside the page's own: when
  // each saw what, on the same clock as this test.
  await page.evaluate(() => {
    window.seenMotion = [];
    const m = document.getElementById("motion-text");
    new MutationObserver(() => window.seenMotion.push([Date.now(), m.textContent]))
      .observe(m, { childList: true, characterData: true, subtree: true });
    window.streamLag = [];
    const s = new EventSource("/live/api/events");
    s.addEventListener("state", (e) => window.streamLag.push(Date.now() - Date.parse(JSON.parse(e.data).time)));
  });
  const delays = [];
  let target = 0;
  for (let i = 0; i < 12; i++) {
    target = (target + 37) % 360;
    await atRest();
    const t0 = Date.now();
    const r = await server.alpaca("PUT", "slewtoazimuth", { Azimuth: String(target) });
    assert.equal(r.ErrorNumber, 0);
    const want = "goto " + target.toFixed(2);
    const seen = await until(() => page.evaluate((w) => window.seenMotion.find(([, t]) => t.startsWith(w)), want),
      "the page shows " + want);
    delays.push(seen[0] - t0);
  }
  await atRest();
  const lag = await page.evaluate(() => window.streamLag.slice(1));
  const stats = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return `median ${s[Math.floor(s.length / 2)]} ms, 90th ${s[Math.floor(s.length * 0.9)]} ms, max ${s[s.length - 1]} ms (n ${s.length})`;
  };
  console.log("live page: an Alpaca slewtoazimuth to the page's motion line: " + stats(delays));
  console.log("live page: the state's server time to its arrival in the browser: " + stats(lag));
  await closePage(page);
});

test("screenshots of the real page: day, night and phone", async () => {
  await fake.send("set telescope azimuth 134");
  await fake.send("set telescope altitude 38");
  await slewTo(95);
  await server.alpaca("PUT", "openshutter");
  await until(async () => (await server.alpaca("GET", "shutterstatus")).Value === 0, "the shutter open");
  const on = await server.alpaca("PUT", "slaved", { Slaved: "true" });
  assert.equal(on.ErrorNumber, 0, on.ErrorMessage);
  await until(async () => apart(await azimuth(), 134) <= 3, "the dome follows to 134", 20000);
  await atRest();
  const day = await openPage({ width: 1280, height: 900 });
  await day.waitForFunction(() => document.getElementById("follow-mark").getAttribute("visibility") === "visible");
  await shot(day, "live-day");
  await day.locator("#night").click();
  await shot(day, "live-night");
  await day.locator("#night").click();
  await closePage(day);
  const phone = await openPage({ width: 360, height: 740 });
  await shot(phone, "live-phone");
  await closePage(phone);
  await server.alpaca("PUT", "slaved", { Slaved: "false" });
  await server.alpaca("PUT", "closeshutter");
  await atRest();
});

test("a lost connection is shown at once, and every command but Abort is off", async () => {
  const page = await openPage();
  assert.equal(await page.locator("#connection").getAttribute("class"), "connection live");
  assert.equal(await server.stop({ keep: true }), 0, "serve stopped cleanly: " + server.errors());
  await page.locator("#connection.lost").waitFor({ timeout: 15000 });
  assert.match(await page.locator("#connection").textContent(), /^Connection lost/);
  for (const b of ["open", "close", "park", "home", "sync", "follow"])
    assert.equal(await page.locator("#cmd-" + b).isDisabled(), true, b);
  assert.equal(await page.locator("#abort").isEnabled(), true, "Abort still tries");
  assert.match(await page.locator("#as-of").textContent(), /the connection is lost; these are the last known values/);
  await shot(page, "live-connection-lost-real");
  // Back on the same port: the page reconnects by itself.
  server = await startServer({ speed: SPEED, port: server.port, dir: server.dir });
  await page.locator("#connection.live").waitFor({ timeout: 30000 });
  await closePage(page);
});
