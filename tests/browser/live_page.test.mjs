// The live page (src/pages/web/live.*) in headless Chromium, against the
// development mock of its API (live_mock.mjs): what the page draws and
// says for a given state, what it posts for what the operator does, and
// how it shows a lost connection. The mock is the page's fixture, not the
// dome server: these tests say nothing of domectl serve.
//
// Screenshots (day, night, phone) land in $BROWSER_ARTIFACTS (default:
// build/browser-artifacts); with ROTUNDA_DOC_SCREENSHOTS=1 (npm run
// screenshots:live) they are also copied to docs/screenshots/live-*.png for
// the README, so that an ordinary test run leaves the work tree as it was.
// Needs a Chromium on PATH (chromium, chromium-browser or google-chrome).
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startMock } from "./live_mock.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const artifacts = process.env.BROWSER_ARTIFACTS || path.join(root, "build/browser-artifacts");
const screenshots = path.join(root, "docs/screenshots");
mkdirSync(artifacts, { recursive: true });

function findChromium() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch { /* next */ }
  }
  throw new Error("no Chromium on PATH (install Debian's chromium package)");
}

const pageErrors = [];
let browser;
let mock;
const contexts = [];

before(async () => {
  mock = await startMock({ observing: false });
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  assert.deepEqual(pageErrors, [], "the page's script ran without errors");
  for (const c of contexts) await c.close();
  if (browser) await browser.close();
  if (mock) await mock.close();
});

// Every test starts from the same dome: at rest at 120, shutter closed,
// not following, safe.
beforeEach(() => mock.reset({ observing: false }));

// A page in a fresh browser profile, once it is live.
async function openPage({ width = 1280, height = 900, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(mock.url + "/");
  await page.locator("#connection.live").waitFor();
  return page;
}

async function closePage(page) {
  const context = page.context();
  await context.close();
  contexts.splice(contexts.indexOf(context), 1);
}

async function shot(page, name, docName) {
  const file = path.join(artifacts, name + ".png");
  await page.screenshot({ path: file, fullPage: false });
  if (docName && process.env.ROTUNDA_DOC_SCREENSHOTS === "1") copyFileSync(file, path.join(screenshots, docName + ".png"));
}

// The page's point for azimuth `a` on the dial, `fraction` of the way from
// the centre to the ring.
async function dialPoint(page, a, fraction = 0.8) {
  const box = await page.locator("#dial").boundingBox();
  const scale = box.width / 250;        // the dial's viewBox is 250 wide
  const r = 100 * fraction * scale;
  const rad = (a * Math.PI) / 180;
  return { x: box.x + box.width / 2 + r * Math.sin(rad), y: box.y + box.height / 2 - r * Math.cos(rad) };
}

// The turn, in degrees, with which an element of the dial is drawn: from
// the browser's own transform of it, not from the page's attributes.
function drawnAngle(page, selector) {
  return page.evaluate((sel) => {
    const dial = document.getElementById("dial");
    const m = dial.getScreenCTM().inverse().multiply(document.querySelector(sel).getScreenCTM());
    return ((Math.atan2(m.b, m.a) * 180) / Math.PI + 360) % 360;
  }, selector);
}

function closeTo(actual, expected, tolerance, what) {
  const d = Math.abs(((actual - expected + 540) % 360) - 180);
  assert.ok(d <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

async function waitForCommand(count) {
  const deadline = Date.now() + 10000;
  while (mock.dome.commands.length < count) {
    if (Date.now() > deadline) throw new Error("no command arrived: " + JSON.stringify(mock.dome.commands));
    await new Promise((r) => setTimeout(r, 20));
  }
  return mock.dome.commands[count - 1];
}

const BUTTONS = ["open", "close", "park", "unpark", "home", "sync", "follow"];

test("the dial draws the dome, its slit and its marks where the server says", async () => {
  const page = await openPage();
  for (const azimuth of [0, 47.25, 123.45, 271.5, 359.9]) {
    mock.dome.set({ azimuth });
    await page.waitForFunction((a) => document.getElementById("rotor").dataset.azimuth === String(a), azimuth);
    assert.equal(await page.locator("#rotor").getAttribute("transform"), `rotate(${azimuth})`);
    closeTo(await drawnAngle(page, "#slit"), azimuth, 0.01, "the slit as drawn");
    assert.equal(await page.locator("#azimuth-text").textContent(), azimuth.toFixed(2) + "\u00b0 (" +
      await page.evaluate(() => document.getElementById("dial-sub").textContent) + ")");
  }
  // Home and park marks at the geometry's azimuths, the telescope's line
  // of sight at its azimuth.
  closeTo(await drawnAngle(page, ".home-mark"), 10, 0.01, "home mark");
  closeTo(await drawnAngle(page, ".park-mark"), 180, 0.01, "park mark");
  mock.dome.set({ telescope: { azimuth: 200.5, altitude: 30 }, geometry: { homeAzimuth: 33, parkAzimuth: null } });
  await page.waitForFunction(() => document.querySelector(".home-mark").dataset.azimuth === "33");
  assert.equal(await page.locator(".park-mark").count(), 0, "no park mark without a park position");
  await page.waitForFunction(() => Math.abs(Number(document.getElementById("scope").dataset.azimuth) - 200.5) < 0.05);
  // Following: the follower's target on the ring.
  mock.dome.set({ follow: { on: true } });
  await page.waitForFunction(() => document.getElementById("follow-mark").getAttribute("visibility") === "visible");
  closeTo(await drawnAngle(page, "#follow-mark"), Number(await page.locator("#scope").getAttribute("data-azimuth")), 0.1,
    "the follower's target is the telescope's azimuth in the mock");
  await closePage(page);
});

test("the shutter is drawn and said in each of its states; a roll-off roof is drawn as a roof", async () => {
  const page = await openPage();
  const cases = [
    { shutter: "open", words: /^open$/, cover: 0 },
    { shutter: "closed", words: /^closed$/, cover: 1 },
    { shutter: "opening", words: /^opening/, cover: 1 },
    { shutter: "closing", words: /^closing/, cover: 1 },
    { shutter: "unknown", words: /^not known: /, cover: 0 },
  ];
  for (const c of cases) {
    mock.dome.set({ shutter: c.shutter });
    await page.waitForFunction((s) => document.getElementById("slit").classList.contains("slit-" + s), c.shutter);
    assert.match(await page.locator("#shutter-text").textContent(), c.words, c.shutter);
    assert.equal(await page.locator("#rotor .shutter-panel").count(), c.cover, c.shutter + ": the panel over the slit");
  }
  mock.dome.set({ geometry: { shutterControl: false } });
  await page.waitForFunction(() => document.getElementById("shutter-text").textContent === "no shutter control");
  mock.dome.set({ geometry: { shutterControl: true, rollOffRoof: true }, shutter: "open" });
  await page.locator("#roof.roof-open").waitFor({ state: "attached" });
  assert.equal(await page.locator("#slit").count(), 0, "a roof has no slit");
  assert.equal(await page.locator("#shutter-label").textContent(), "Roof");
  assert.equal(await page.locator("#cmd-open").textContent(), "Open the roof");
  await closePage(page);
});

test("a click or a drag on the dial asks to confirm, and Confirm posts a goto to that azimuth", async () => {
  const page = await openPage();
  // Each way of choosing, then of answering the confirm; only the
  // confirmed ones reach the server.
  const cases = [
    { choose: "click", at: 90, answer: "confirm" },
    { choose: "click", at: 225, answer: "cancel" },
    { choose: "click", at: 315, answer: "escape" },
    { choose: "drag", from: 10, at: 40, answer: "confirm" },
    { choose: "click", at: 300, answer: "confirm" },
  ];
  let posted = 0;
  for (const c of cases) {
    if (c.choose === "click") {
      const p = await dialPoint(page, c.at);
      await page.mouse.click(p.x, p.y);
    } else {
      const p0 = await dialPoint(page, c.from);
      await page.mouse.move(p0.x, p0.y);
      await page.mouse.down();
      for (let a = c.from; a <= c.at; a += 5) {
        const p = await dialPoint(page, a);
        await page.mouse.move(p.x, p.y);
      }
      await page.mouse.up();
    }
    await page.locator("#confirm").waitFor({ state: "visible" });
    const chosen = Number(await page.locator("#confirm").getAttribute("data-azimuth"));
    closeTo(chosen, c.at, 1, c.choose + " at " + c.at);
    assert.match(await page.locator("#confirm-text").textContent(), new RegExp("to " + chosen + "\u00b0"));
    closeTo(await drawnAngle(page, "#pick-mark"), chosen, 0.01, "the target marker");
    if (c.answer === "confirm") await page.locator("#confirm-go").click();
    if (c.answer === "cancel") await page.locator("#confirm-cancel").click();
    if (c.answer === "escape") await page.keyboard.press("Escape");
    await page.locator("#confirm").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#pick-mark").getAttribute("visibility"), "hidden");
    if (c.answer === "confirm") {
      const sent = await waitForCommand(++posted);
      assert.deepEqual({ action: sent.action, azimuth: sent.azimuth }, { action: "goto", azimuth: chosen });
      await page.waitForFunction((a) => document.getElementById("result").textContent ===
        `Goto ${a}\u00b0: turning to ${a.toFixed(2)}\u00b0.`, chosen);
      await page.waitForFunction((a) => document.getElementById("target-mark").dataset.azimuth === String(a), chosen);
      mock.dome.command({ action: "abort" }, "test");
      posted++;
    }
  }
  assert.deepEqual(mock.dome.commands.map((c) => c.action + (c.azimuth === undefined ? "" : " " + c.azimuth)),
    ["goto 90", "abort", "goto 40", "abort", "goto 300", "abort"], "cancelled choices post nothing");
  await closePage(page);
});

test("the dial's keyboard path: arrows move the target by 1 or 10 degrees, Enter asks, Enter confirms", async () => {
  const page = await openPage();
  await page.locator("#dial").focus();
  for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "Shift+ArrowRight", "ArrowLeft", "ArrowUp",
    "Shift+ArrowLeft", "Shift+ArrowLeft"])
    await page.keyboard.press(key);
  // From the dome's 120: +3 +10 -1 +1 -20 = 113.
  assert.equal(await page.locator("#dial").getAttribute("aria-valuenow"), "113");
  assert.equal(await page.locator("#pick-mark").getAttribute("data-azimuth"), "113");
  await page.keyboard.press("Enter");
  await page.locator("#confirm").waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-go");
  await page.keyboard.press("Enter");
  const sent = await waitForCommand(1);
  assert.deepEqual([sent.action, sent.azimuth], ["goto", 113]);
  // Across north the keys wrap.
  mock.dome.command({ action: "abort" }, "test");
  mock.dome.set({ azimuth: 355 });
  await page.waitForFunction(() => document.getElementById("rotor").dataset.azimuth === "355");
  await page.locator("#dial").focus();
  await page.keyboard.press("Shift+ArrowRight");
  assert.equal(await page.locator("#pick-mark").getAttribute("data-azimuth"), "5");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#pick-mark").getAttribute("visibility"), "hidden");
  await closePage(page);
});

test("Abort posts at once, with no confirm, and shows what the server did", async () => {
  const page = await openPage();
  mock.dome.command({ action: "goto", azimuth: 300 }, "test");
  await page.waitForFunction(() => /goto 300\.00/.test(document.getElementById("motion-text").textContent));
  await page.locator("#abort").click();
  const sent = await waitForCommand(2);
  assert.equal(sent.action, "abort");
  assert.equal(await page.locator("#confirm").isHidden(), true, "no confirm for Abort");
  await page.waitForFunction(() => /^Abort: stopped goto 300\.00 at \d+\.\d\d\u00b0\.$/.test(
    document.getElementById("result").textContent));
  await page.waitForFunction(() => document.getElementById("motion-text").textContent === "at rest");
  await closePage(page);
});

test("the page says what each command did, in the server's words, or why it was not done", async () => {
  const page = await openPage();
  const result = () => page.locator("#result").textContent();
  const cases = [
    { click: "#cmd-park", sent: { action: "park" }, says: "Park: parking at 180.00\u00b0." },
    { click: "#cmd-open", sent: { action: "open" }, says: "Open: opening the shutter." },
    { fault: "error 0x401: the controller refused the command", click: "#cmd-home", sent: { action: "home" },
      says: "Find home: not done, error 0x401: the controller refused the command." },
    { click: "#cmd-follow", sent: { action: "follow", on: true }, says: "Follow the telescope: following the telescope." },
  ];
  let count = 0;
  for (const c of cases) {
    if (c.fault) mock.dome.setFault("command", c.fault);
    await page.locator(c.click).click();
    await page.waitForFunction((t) => document.getElementById("result").textContent === t, c.says);
    const sent = await waitForCommand(++count);
    for (const [k, v] of Object.entries(c.sent)) assert.equal(sent[k], v, c.click + " " + k);
  }
  // A refused command is also the dome's last error.
  assert.match(await page.locator("#last-error").textContent(), /Last error \(\d\d:\d\d:\d\d\): error 0x401: the controller refused/);
  // Sync asks the azimuth first; a value out of range is not sent.
  await page.locator("#cmd-follow").click();       // follow off again
  await waitForCommand(++count);
  mock.dome.command({ action: "abort" }, "test");  // the park stops where it is
  count++;
  await page.locator("#cmd-sync").click();
  await page.locator("#sync-form").waitFor({ state: "visible" });
  await page.locator("#sync-azimuth").fill("400");
  await page.locator("#sync-go").click();
  assert.equal(await result(), "Sync: not sent, the azimuth takes 0 to 359.9 degrees.");
  await page.locator("#sync-azimuth").fill("45.5");
  await page.locator("#sync-azimuth").press("Enter");
  const sync = await waitForCommand(++count);
  assert.deepEqual([sync.action, sync.azimuth], ["sync", 45.5]);
  await page.waitForFunction(() => document.getElementById("rotor").dataset.azimuth === "45.5");
  assert.equal(await result(), "Sync to 45.5\u00b0: synced: the dome is now at 45.50\u00b0.");
  await closePage(page);
});

test("each control is off, with the reason beside it, when the dome's abilities or its state forbid it", async () => {
  const page = await openPage();
  const cases = [
    { set: { geometry: { canPark: false } }, off: { park: /does not park/, unpark: /does not park/ } },
    { set: { parked: false }, off: { unpark: /not parked/ } },
    { set: { geometry: { shutterControl: false } }, off: { open: /no shutter control/, close: /no shutter control/ } },
    { set: { geometry: { canSync: false } }, off: { sync: /cannot be synced/ } },
    { set: { geometry: { canFindHome: false } }, off: { home: /cannot find its home/ } },
    { set: { geometry: { canSlave: false } }, off: { follow: /cannot follow/ } },
    { set: { telescopeOn: false }, off: { follow: /no telescope is configured/ } },
    { set: { connected: false }, all: "the dome is not connected" },
    { set: { dialog: { holder: "the setup page", since: new Date().toISOString() } },
      all: "the setup page holds the driver's dialog" },
  ];
  for (const c of cases) {
    mock.reset({ observing: false });
    mock.dome.set({ parked: true });
    await page.waitForFunction(() => !document.getElementById("cmd-unpark").disabled);
    mock.dome.set(c.set);
    // A reason for all is said once above the controls, and in each tooltip.
    const off = c.off || Object.fromEntries(BUTTONS.map((b) => [b, new RegExp("^Not now: " + c.all + "$")]));
    const [first] = Object.keys(off);
    await page.waitForFunction((b) => document.getElementById("cmd-" + b).disabled, first);
    if (c.all) assert.equal(await page.locator("#controls-why").textContent(), "Not now: " + c.all + ".");
    else assert.equal(await page.locator("#controls-why").isHidden(), true);
    for (const b of BUTTONS) {
      const button = page.locator("#cmd-" + b);
      const why = await page.locator("#why-" + b).textContent();
      if (off[b]) {
        assert.equal(await button.isDisabled(), true, JSON.stringify(c.set) + ": " + b);
        assert.match(why, c.all ? /^$/ : off[b], b);
        assert.match(await button.getAttribute("title"), off[b], b + "'s tooltip");
      } else {
        assert.equal(await button.isEnabled(), true, JSON.stringify(c.set) + ": " + b + " (" + why + ")");
      }
    }
    assert.equal(await page.locator("#abort").isEnabled(), true, "Abort is never off");
  }
  // While the setup page holds the dialog the page says what that pauses.
  assert.match(await page.locator("#dialog-holder").textContent(),
    /held by the setup page since \d\d:\d\d:\d\d\. While it is held, following and every client's commands/);
  // Following: a goto from the dial is refused in the page, with why.
  mock.reset({ observing: false });
  mock.dome.set({ follow: { on: true } });
  await page.waitForFunction(() => document.getElementById("cmd-follow").textContent === "Stop following");
  const p = await dialPoint(page, 200);
  await page.mouse.click(p.x, p.y);
  assert.equal(await page.locator("#confirm").isHidden(), true);
  assert.match(await page.locator("#result").textContent(), /Goto: not now, the dome follows the telescope/);
  assert.equal(mock.dome.commands.length, 0);
  await closePage(page);
});

test("a safety change appears with its time, its reason and what was done", async () => {
  const page = await openPage();
  mock.dome.set({ shutter: "open" });
  await page.waitForFunction(() => document.getElementById("shutter-text").textContent === "open");
  assert.equal(await page.locator("#safety-state").textContent(), "safe");
  mock.dome.setSafety("unsafe", "rain on the sensor");
  const since = new Date(mock.dome.safety.since).toLocaleTimeString([], { hourCycle: "h23" });
  await page.waitForFunction(() => document.getElementById("safety-state").textContent === "unsafe");
  assert.equal(await page.locator("#safety-reason").textContent(), "Why: rain on the sensor");
  assert.equal(await page.locator("#safety-since").textContent(), "since " + since);
  assert.match(await page.locator("#safety-action").textContent(), /^Done: closed the shutter at /);
  assert.match(await page.locator("#shutter-text").textContent(), /^closing/);
  assert.equal(await page.locator("#cmd-open").isDisabled(), true);
  assert.equal(await page.locator("#why-open").textContent(), "unsafe: rain on the sensor");
  await page.locator("#events li.level-warning", { hasText: "unsafe: rain on the sensor" }).waitFor();
  mock.dome.setSafety("unreadable", "no answer from the weather station");
  await page.waitForFunction(() => /^not known/.test(document.getElementById("safety-state").textContent));
  mock.dome.setSafety(null);
  await page.waitForFunction(() => document.getElementById("safety-state").textContent === "no safety monitor configured");
  await closePage(page);
});

test("a value the server could not read is shown as not known, with why and since when, never as a number", async () => {
  const page = await openPage();
  const why = "no answer from the controller (timeout after 2 s)";
  const cases = [
    { fault: "azimuth", text: "#azimuth-text", noNumber: true },
    { fault: "telescope", text: "#telescope-text", noNumber: true },
    { fault: "shutter", text: "#shutter-text" },
    { fault: "atHome", text: "#home-text" },
    { fault: "slewing", text: "#motion-text" },
  ];
  for (const c of cases) {
    mock.dome.setFault(c.fault, why);
    const since = new Date(mock.dome.faults[c.fault].since).toLocaleTimeString([], { hourCycle: "h23" });
    await page.waitForFunction((sel) => /not known/.test(document.querySelector(sel).textContent), c.text);
    const text = await page.locator(c.text).textContent();
    assert.ok(text.includes("not known: " + why + " (since " + since + ")"), c.fault + ": " + text);
    if (c.noNumber) assert.doesNotMatch(text, /\d+\.\d+\u00b0/, c.fault);
    if (c.fault === "azimuth") {
      // The dial neither turns the slit to an old azimuth nor writes one.
      assert.equal(await page.locator("#rotor").getAttribute("data-known"), "false");
      assert.equal(await page.locator("#rotor").getAttribute("transform"), null);
      assert.equal(await page.locator("#rotor").getAttribute("visibility"), "hidden");
      assert.equal(await page.locator("#dial-centre").textContent(), "?");
      assert.equal(await page.locator("#dial-sub").textContent(), "azimuth not known");
    }
    if (c.fault === "telescope") assert.equal(await page.locator("#scope").getAttribute("visibility"), "hidden");
    mock.dome.setFault(c.fault, null);
    await page.waitForFunction((sel) => !/not known/.test(document.querySelector(sel).textContent), c.text);
  }
  await page.waitForFunction(() => document.getElementById("rotor").dataset.known === "true");
  await closePage(page);
});

test("a lost event stream is shown, greys the dial and the controls but Abort, and reconnecting clears it", async () => {
  const page = await openPage();
  const historyBefore = mock.stats.historyRequests;
  mock.refuseEvents(true);
  await page.locator("#connection.lost").waitFor();
  assert.match(await page.locator("#connection").textContent(), /^Connection lost \u2014 reconnecting\u2026/);
  assert.equal(await page.evaluate(() => document.body.classList.contains("offline")), true);
  assert.ok(Number(await page.locator("#dial").evaluate((e) => getComputedStyle(e).opacity)) < 1, "the dial is greyed");
  assert.equal(await page.locator("#controls-why").textContent(), "Not now: no connection to the server.");
  for (const b of BUTTONS) {
    assert.equal(await page.locator("#cmd-" + b).isDisabled(), true, b);
    assert.equal(await page.locator("#cmd-" + b).getAttribute("title"), "Not now: no connection to the server", b);
  }
  assert.equal(await page.locator("#abort").isEnabled(), true);
  assert.match(await page.locator("#abort-note").textContent(), /an abort cannot be sent/);
  assert.match(await page.locator("#as-of").textContent(), /the connection is lost; these are the last known values/);
  await shot(page, "live-connection-lost");
  // Pressing Abort still tries; what became of it is said either way.
  await page.locator("#abort").click();
  assert.equal((await waitForCommand(1)).action, "abort");
  await page.waitForFunction(() => /^Abort: stopped/.test(document.getElementById("result").textContent));
  await page.route("**/live/api/command", (route) => route.abort("connectionrefused"));
  await page.locator("#abort").click();
  await page.waitForFunction(() => document.getElementById("result").textContent ===
    "Abort: not sent, the server cannot be reached.");
  await page.unroute("**/live/api/command");
  mock.refuseEvents(false);
  await page.locator("#connection.live").waitFor({ timeout: 20000 });
  assert.equal(await page.locator("#abort-note").isHidden(), true);
  assert.equal(await page.locator("#cmd-park").isEnabled(), true);
  assert.ok(mock.stats.historyRequests > historyBefore, "the history is read again after the reconnect");
  // The log sent again on connecting is not shown twice.
  const texts = await page.locator("#events li").evaluateAll((items) => items.map((li) => li.textContent));
  assert.equal(new Set(texts).size, texts.length, "no event twice");
  await closePage(page);
});

test("events are listed newest first, coloured by level, with the client named", async () => {
  const page = await openPage();
  await page.locator("#cmd-park").click();
  await waitForCommand(1);
  mock.dome.log("error", "link", "the controller stopped answering (timeout after 2 s)");
  const top = page.locator("#events li").first();
  await page.waitForFunction(() => /stopped answering/.test(document.querySelector("#events li").textContent));
  assert.equal(await top.getAttribute("data-level"), "error");
  const colours = await top.evaluate((li) => ({
    border: getComputedStyle(li).borderLeftColor,
    bad: getComputedStyle(document.querySelector(".abort")).backgroundColor,
  }));
  assert.equal(colours.border, colours.bad, "an error is marked in the error colour");
  const command = page.locator("#events li[data-kind='command']", { hasText: "park" }).first();
  assert.equal(await command.locator(".event-client").textContent(), "127.0.0.1 (the live page)");
  assert.match(await command.locator(".event-detail").textContent(), /^park \u00b7 ok \u00b7 \d+ ms$/);
  const times = await page.locator("#events li time").evaluateAll((ts) => ts.map((t) => Date.parse(t.dateTime)));
  assert.ok(times.length > 10, "the seeded log and the new records");
  for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] >= times[i], "newest first at " + i);
  await closePage(page);
});

const LINES_HEIGHT = 170;     // the page draws the azimuth lines 170 px high

test("the plot draws the last hours: lines that wrap at north without crossing the plot, bands beneath", async () => {
  const page = await openPage();
  for (const [label, minutes] of [["12 h", 720], ["3 h", 180], ["1 h", 60]]) {
    await page.locator("#ranges button", { hasText: label }).click();
    await page.waitForFunction((m) => document.querySelector(`#ranges button[data-minutes="${m}"]`)
      .getAttribute("aria-pressed") === "true", minutes);
    await page.waitForFunction(() => document.querySelector("#plot path[data-series=azimuth]").getAttribute("d").length > 0);
    assert.equal(mock.stats.historyMinutes, minutes, label + ": the history asked for");
    const series = await page.locator("#plot path.series").evaluateAll((ps) =>
      ps.map((p) => ({ key: p.dataset.series, d: p.getAttribute("d") })));
    let seams = 0;
    for (const { key, d } of series) {
      for (const sub of d.split("M").filter(Boolean)) {
        const pts = sub.split("L").map((xy) => xy.trim().split(/\s+/).map(Number));
        for (let i = 1; i < pts.length; i++)
          assert.ok(Math.abs(pts[i][1] - pts[i - 1][1]) < LINES_HEIGHT / 2,
            `${label} ${key}: a jump across the plot at ${pts[i - 1]} -> ${pts[i]}`);
      }
      seams += d.split("M").length - 2;
    }
    // The mock's telescope crossed north about three hours before it began.
    if (minutes === 720) assert.ok(seams >= 2, "the lines were cut at north: " + seams);
    for (const band of ["shutter", "safety"]) {
      const states = await page.locator(`#plot g[data-band=${band}] rect[data-state]`).evaluateAll((rs) =>
        rs.map((r) => r.dataset.state));
      assert.ok(states.length > 0, label + ": " + band + " band drawn");
      if (minutes === 720 && band === "safety") assert.ok(states.includes("unsafe") && states.includes("safe"), states.join());
      if (minutes === 720 && band === "shutter") assert.ok(states.includes("closed") && states.includes("open"), states.join());
    }
  }
  await closePage(page);
});

// Every colour a visible element is painted with, as computed.
async function paintedColours(page) {
  return page.evaluate(() => {
    const out = [];
    const props = ["color", "background-color", "fill", "stroke", "outline-color", "box-shadow", "caret-color"];
    const sides = ["top", "right", "bottom", "left"];
    for (const e of document.querySelectorAll("body *")) {
      const box = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      if (box.width === 0 || box.height === 0 || s.visibility === "hidden" || s.display === "none") continue;
      for (const p of props) {
        if (p === "outline-color" && s.outlineStyle === "none") continue;
        out.push([e.id || e.tagName, p, s.getPropertyValue(p)]);
      }
      for (const side of sides) {
        if (parseFloat(s.getPropertyValue(`border-${side}-width`)) > 0)
          out.push([e.id || e.tagName, "border-" + side, s.getPropertyValue(`border-${side}-color`)]);
      }
    }
    out.push(["html", "background-color", getComputedStyle(document.documentElement).backgroundColor]);
    return out;
  });
}

function nonRed(colours) {
  const bad = [];
  for (const [who, prop, value] of colours) {
    for (const m of value.matchAll(/rgba?\(([^)]*)\)/g)) {
      const [, g, b, alpha = 1] = m[1].split(",").map((x) => Number(x.trim()));
      if (alpha > 0 && (g > 0 || b > 0)) bad.push(`${who} ${prop}: ${value}`);
    }
  }
  return bad;
}

// Pixels of a screenshot with any green or blue in them, counted by the
// browser's own PNG decoder.
async function nonRedPixels(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 6 || d[i + 2] > 6) n++;
    return { n, total: d.length / 4 };
  }, png.toString("base64"));
}

test("night mode is red on black only, is remembered, and a dark system theme alone does not make it red", async () => {
  const page = await openPage();
  mock.dome.set({ shutter: "open", follow: { on: true }, telescope: { azimuth: 140, altitude: 35 } });
  mock.dome.setSafety("unsafe", "gusts above 15 m/s");
  mock.dome.setFault("command", "error 0x401: a refusal to colour");
  await page.locator("#cmd-home").click();
  await page.locator("#result .result-error").waitFor();
  assert.equal(await page.locator("#night").getAttribute("aria-pressed"), "false");
  await page.locator("#night").click();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("night")), true);
  assert.equal(await page.locator("#night").getAttribute("aria-pressed"), "true");
  // A goto being chosen, and the focus ring, are red too.
  const p = await dialPoint(page, 250);
  mock.dome.set({ follow: { on: false } });
  await page.waitForFunction(() => !document.getElementById("dial").classList.contains("locked"));
  await page.mouse.click(p.x, p.y);
  await page.locator("#confirm").waitFor({ state: "visible" });
  assert.deepEqual(nonRed(await paintedColours(page)), [], "colours with green or blue in night mode");
  const png = await page.screenshot({ fullPage: true });
  const pixels = await nonRedPixels(page, png);
  assert.equal(pixels.n, 0, `${pixels.n} of ${pixels.total} pixels have green or blue in night mode`);
  await page.keyboard.press("Escape");

  // Remembered: a new page of the same browser starts in night mode.
  await page.reload();
  await page.locator("#connection.live").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("night")), true);
  assert.deepEqual(nonRed(await paintedColours(page)), []);
  await page.locator("#night").click();
  assert.equal(await page.evaluate(() => localStorage.getItem("rotunda.live.night")), "0");
  await closePage(page);

  // A dark system theme gives the normal dark theme, not night red.
  const dark = await openPage({ colorScheme: "dark" });
  assert.equal(await dark.evaluate(() => document.documentElement.classList.contains("night")), false);
  const bg = await dark.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const [r, g, b] = bg.match(/\d+/g).map(Number);
  assert.ok(r < 60 && g < 60 && b < 60, "dark background: " + bg);
  assert.ok(nonRed(await paintedColours(dark)).length > 0, "the dark theme has other colours than red");
  await closePage(dark);
});

test("on a phone the dial comes first and Abort stays in view; on a desktop the dial and the plot sit side by side", async () => {
  const phone = await openPage({ width: 360, height: 740 });
  const inView = async () => {
    const box = await phone.locator("#abort").boundingBox();
    return box.y >= 0 && box.y + box.height <= 740 && box.x >= 0 && box.x + box.width <= 360;
  };
  assert.ok(await inView(), "Abort in view at the top");
  const dial = await phone.locator("#dial").boundingBox();
  const controls = await phone.locator("#controls-panel").boundingBox();
  assert.ok(dial.y < controls.y, "the dial above the controls");
  assert.ok(dial.y + dial.height <= 740, "the whole dial on the first screen");
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= 360), "nothing wider than the phone");
  for (const where of ["#controls-panel", "#plot-panel", "#events-panel"]) {
    await phone.locator(where).scrollIntoViewIfNeeded();
    assert.ok(await inView(), "Abort in view beside " + where);
  }
  await phone.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  assert.ok(await inView(), "Abort in view at the bottom");
  await closePage(phone);

  const desk = await openPage({ width: 1280, height: 900 });
  const d = await desk.locator("#dial").boundingBox();
  const p = await desk.locator("#plot").boundingBox();
  assert.ok(p.x >= d.x + d.width, "the plot right of the dial");
  assert.ok(p.y < d.y + d.height && d.y < p.y + p.height, "at the same height");
  await closePage(desk);
});

test("screenshots: day, night and phone", async () => {
  mock.reset({ observing: true });
  mock.dome.command({ action: "follow", on: false }, "192.168.1.20 (ClientID 7)");
  mock.dome.set({ telescope: { azimuth: 118, altitude: 48 } });
  mock.dome.command({ action: "goto", azimuth: 112 }, "192.168.1.20 (ClientID 7)");
  mock.dome.command({ action: "follow", on: true }, "192.168.1.20 (ClientID 7)");
  const day = await openPage({ width: 1280, height: 900 });
  await day.waitForFunction(() => document.getElementById("follow-mark").getAttribute("visibility") === "visible");
  await day.locator("#ranges button", { hasText: "12 h" }).click();
  await day.waitForFunction(() => /last 12 h/.test(document.getElementById("plot-summary").textContent));
  await shot(day, "live-day", "live-day");
  await day.locator("#night").click();
  await shot(day, "live-night", "live-night");
  await closePage(day);
  const phone = await openPage({ width: 360, height: 740 });
  await shot(phone, "live-phone", "live-phone");
  await closePage(phone);
});
