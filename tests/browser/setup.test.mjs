// The setup page of `domectl serve --sim` in headless Chromium: the real
// domectl, its real plug-in and the simulated controller, driven through
// the page as a person would. Screenshots of the page's main states land in
// $BROWSER_ARTIFACTS (default: build/browser-artifacts).
//
// Needs DOMECTL (the domectl binary; default build/bin/domectl) and a
// Chromium on PATH (chromium, chromium-browser or google-chrome).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { root, findChromium, chromiumArgs, startServer } from "./serve.mjs";

const artifacts = process.env.BROWSER_ARTIFACTS || path.join(root, "build/browser-artifacts");
mkdirSync(artifacts, { recursive: true });

const pageErrors = [];  // script errors of any page, none expected
let browser;   // a persistent context on a fresh profile folder
let profile;
let main;      // firmware 5
let old;       // firmware 3

before(async () => {
  profile = mkdtempSync(path.join(tmpdir(), "rotunda-chromium-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    args: chromiumArgs,
    viewport: { width: 820, height: 1000 },
  });
  main = await startServer({
    settings: "[RotundaII]\nNbTicksPerRev = 360\nHomeAzimuth = 15.5\nParkAzimuth = 200\nDebounceTime = 120\n",
  });
  old = await startServer({ firmware: 3, speed: 720, settings: "[RotundaII]\nNbTicksPerRev = 1000\n" });
});

after(async () => {
  assert.deepEqual(pageErrors, [], "the page's script ran without errors");
  if (browser) await browser.close();
  for (const server of [main, old]) {
    if (server) assert.equal(await server.stop(), 0, "serve stopped cleanly: " + server.errors());
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// The setup page shows the stored settings first; Edit opens the dialog.
async function openSetup(server, where = "/setup") {
  const page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(server.base + where);
  await page.locator("#stored").waitFor({ state: "visible" });
  await page.locator("#edit").click();
  await page.locator("#dialog").waitFor({ state: "visible" });
  return page;
}

// The dialog's timer events, kept on the form for tests (never shown).
async function timerCount(page) {
  return Number(await page.locator("#dialog").getAttribute("data-timer-events"));
}

// What the page shows names controls as the dialog does: never by a
// control's name or class.
const INTERNAL_NAMES = /\bQ[A-Z][A-Za-z]+\b|homePosition|parkPosition|ticksPerRev|comboBox|pushButton|hasShutterCtrl|groupBox/;
async function expectUsersWords(page) {
  const text = await page.locator("body").innerText();
  assert.doesNotMatch(text, INTERNAL_NAMES, "the page shows internal names: " + text);
  assert.doesNotMatch(text, /Timer events/, "no debug footer");
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
}

// Leaves the dialog with the given button and waits for the result view.
async function leave(page, button) {
  await page.locator("#" + button).click();
  await page.locator("#result").waitFor({ state: "visible" });
  return page.locator("#result-text").textContent();
}

test("the page shows the driver's values; OK stores edited home and park azimuths", async () => {
  const page = await openSetup(main);
  // The driver fills the dialog from the stored settings.
  await assert.doesNotReject(page.locator("#homePosition").waitFor());
  assert.equal(await page.locator("#ticksPerRev").inputValue(), "360");
  assert.equal(await page.locator("#homePosition").inputValue(), "15.50");
  assert.equal(await page.locator("#parkPosition").inputValue(), "200.00");
  assert.equal(await page.locator("#comboBox").inputValue(), "10");  // 120 ms
  assert.equal(await page.locator("#hasShutterCtrl").isChecked(), true);
  assert.equal(await page.locator("#pushButton").isEnabled(), true);  // linked
  assert.equal(await page.title(), "Rotunda II Settings");
  await expectUsersWords(page);
  await shot(page, "01-dialog-open");

  await page.locator("#homePosition").fill("42.5");
  await page.locator("#parkPosition").fill("180.25");
  await page.locator("#parkPosition").press("Tab");
  const text = await leave(page, "pushButtonOK");
  assert.match(text, /stored/);
  await shot(page, "02-stored");
  assert.equal(main.setting("HomeAzimuth"), "42.5");
  assert.equal(main.setting("ParkAzimuth"), "180.25");

  // Opened again, the dialog shows what was stored.
  await page.locator("#reopen").click();
  await page.locator("#dialog").waitFor({ state: "visible" });
  await page.waitForFunction(() => document.getElementById("homePosition").value === "42.50");
  assert.equal(await page.locator("#parkPosition").inputValue(), "180.25");
  await leave(page, "pushButtonCancel");
  await page.close();
});

test("unchecking the shutter box disables the shutter options at the next timer event; Cancel stores nothing", async () => {
  const before = main.settingsText();
  const page = await openSetup(main, "/setup/v1/dome/0/setup");
  for (const id of ["openUpperShutterOnly", "isRoolOffRoof", "radioButtonShutterAnyAz"])
    assert.equal(await page.locator("#" + id).isEnabled(), true, id);
  await page.locator("#homePosition").fill("99");
  await page.locator("#homePosition").press("Tab");
  const ticksBefore = await timerCount(page);
  await page.locator("#hasShutterCtrl").uncheck();
  for (const id of ["openUpperShutterOnly", "isRoolOffRoof", "radioButtonShutterAnyAz", "radioButtonShutterPark"])
    await page.waitForFunction((x) => document.getElementById(x).matches(":disabled"), id);
  assert.equal(await page.locator("#groupBoxShutter").evaluate((e) => e.disabled), true);
  assert.ok(await timerCount(page) > ticksBefore, "the driver acted on a timer event");
  await shot(page, "03-shutter-control-off");

  const text = await leave(page, "pushButtonCancel");
  assert.match(text, /Cancelled/);
  await shot(page, "04-cancelled");
  assert.equal(main.settingsText(), before, "Cancel wrote nothing");
  await page.close();
});

test("a calibration started from the page shows its progress and ends with the measured count", async () => {
  // Away from home first, so that the first homing has a way to go.
  const slew = await main.alpaca("PUT", "slewtoazimuth", { Azimuth: "200" });
  assert.equal(slew.ErrorNumber, 0, "slew: " + slew.ErrorMessage);
  for (let i = 0; i < 300 && (await main.alpaca("GET", "slewing")).Value; i++)
    await new Promise((r) => setTimeout(r, 100));
  assert.equal((await main.alpaca("GET", "slewing")).Value, false, "the slew ended");
  const page = await openSetup(main);
  assert.equal(await page.locator("#ticksPerRev").inputValue(), "360");
  // Every step and position text the page shows, in order, as it changes.
  await page.evaluate(() => {
    window.seenSteps = [];
    window.seenWhere = [];
    window.seenTexts = [];
    const step = document.getElementById("calibration-step");
    const where = document.getElementById("calibration-where");
    new MutationObserver(() => {
      const s = step.dataset.step;
      if (s && window.seenSteps[window.seenSteps.length - 1] !== s) window.seenSteps.push(s);
      if (step.textContent && window.seenTexts[window.seenTexts.length - 1] !== step.textContent)
        window.seenTexts.push(step.textContent);
      if (where.textContent && window.seenWhere[window.seenWhere.length - 1] !== where.textContent)
        window.seenWhere.push(where.textContent);
    }).observe(document.getElementById("calibration-progress"),
      { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.locator("#pushButton").click();
  await page.locator("#calibration.running").waitFor();
  assert.match(await page.locator("#calibration").textContent(), /Calibrating/);
  assert.equal(await page.locator("#pushButtonOK").isDisabled(), true);
  // A moment into the sequence, for the picture (or its end, should it be quick).
  await page.waitForFunction(() => {
    const t = document.getElementById("calibration").textContent;
    return /finished|failed/.test(t) || !/ 0\.[0-4] s/.test(t);
  });
  await shot(page, "05-calibrating");
  // The second homing turns a whole revolution: long enough to be seen.
  await page.waitForFunction(() => document.getElementById("calibration-step").dataset.step === "second-homing" ||
    /finished/.test(document.getElementById("calibration").textContent), null, { timeout: 90000 });
  await shot(page, "05b-calibrating-second-homing");
  await page.waitForFunction(() => /Calibration finished/.test(document.getElementById("calibration").textContent),
    null, { timeout: 90000 });
  // The simulator's true count of one revolution (its default).
  assert.equal(await page.locator("#ticksPerRev").inputValue(), "1000");
  assert.match(await page.locator("#calibration").textContent(), /1000 ticks per revolution/);
  // The step changed live, in the sequence's order, and every step was
  // told from the line.
  const seen = await page.evaluate(() => window.seenSteps);
  const order = ["starting", "first-homing", "moving", "second-homing", "finishing"];
  assert.ok(seen.includes("first-homing") && seen.includes("second-homing"), "steps seen live: " + seen.join(", "));
  for (let i = 1; i < seen.length; i++)
    assert.ok(order.indexOf(seen[i]) > order.indexOf(seen[i - 1]), "steps in order: " + seen.join(", "));
  assert.equal(await page.locator("#calibration-progress").getAttribute("data-steps"), order.join(" "));
  assert.equal(await page.locator("#calibration-steps li").count(), 4, "four steps listed");
  assert.equal(await page.locator("#calibration-steps li.done").count(), 4);
  assert.match(await page.locator("#calibration-step").textContent(), /Done: 1000 ticks per revolution/);
  // Each step is counted out of the four the list shows.
  const texts = await page.evaluate(() => window.seenTexts);
  for (const t of texts)
    assert.match(t, /^(Starting\u2026|Step [1-4] of 4: .+|Done: .+)$/, "step texts: " + texts.join(" | "));
  assert.ok(texts.some((t) => t.startsWith("Step 3 of 4: homing again")), "step texts: " + texts.join(" | "));
  await expectUsersWords(page);
  const where = await page.evaluate(() => window.seenWhere);
  assert.ok(where.some((w) => /not known until the dome reaches the home sensor/.test(w)),
    "the first homing gives no azimuth: " + where.join(" | "));
  assert.ok(where.some((w) => /controller position \d+ ticks, estimated azimuth \d+\.\d\u00b0 \(with 360 ticks per revolution\)/.test(w)),
    "the position and an estimated azimuth were shown: " + where.join(" | "));
  assert.equal(await page.locator("#pushButtonOK").isEnabled(), true);
  await shot(page, "06-calibrated");
  // Stored through OK, as any edited value.
  await leave(page, "pushButtonOK");
  assert.equal(main.setting("NbTicksPerRev"), "1000");
  await page.close();
});

test("a second page is told the dialog is open elsewhere and can take it over", async () => {
  const first = await openSetup(main);
  const second = await browser.newPage();
  await second.goto(main.base + "/setup");
  // Its stored view says who holds the dialog; Edit offers to take it over.
  await second.locator("#stored").waitFor({ state: "visible" });
  await second.locator("#holder-note").waitFor({ state: "visible" });
  assert.match(await second.locator("#holder-note").textContent(), /held by the setup page since/);
  await second.locator("#edit").click();
  await second.locator("#busy").waitFor({ state: "visible" });
  assert.match(await second.locator("#busy-text").textContent(), /open in another page/);
  await shot(second, "07-busy");
  await second.locator("#busy-takeover").click();
  await second.locator("#dialog").waitFor({ state: "visible" });
  await first.locator("#notice").waitFor({ state: "visible" });
  assert.match(await first.locator("#notice-text").textContent(), /took over/);
  await leave(second, "pushButtonCancel");
  await first.close();
  await second.close();
});

test("a debounce change on firmware 3 shows the firmware's message", async () => {
  const page = await openSetup(old);
  await page.locator("#comboBox").selectOption({ label: "70 ms" });
  await page.locator("#pushButton_2").click();
  const box = page.locator(".message");
  await box.waitFor({ state: "visible" });
  assert.equal(await box.locator("h2").textContent(), "Rotunda II debounce time change");
  assert.equal(await box.locator(".message-text").textContent(), "This is not supported by this version of the firmware");
  await shot(page, "08-firmware-message");
  await box.locator(".message-ok").click();
  await box.waitFor({ state: "detached" });
  await leave(page, "pushButtonCancel");
  assert.equal(old.setting("DebounceTime"), undefined, "a refused debounce time is not stored");
  await page.close();
});

test("an entry out of range is refused in the dialog's words: the field's label, its range and unit", async () => {
  const page = await openSetup(main);
  const toast = page.locator(".toast");
  const ticks = await page.locator("#ticksPerRev").inputValue();
  const home = await page.locator("#homePosition").inputValue();
  // An empty field is checked in the page, in the words the server uses.
  await page.locator("#ticksPerRev").fill("");
  await page.locator("#ticksPerRev").press("Tab");
  await toast.first().waitFor();
  assert.equal(await toast.first().textContent(),
    'Not applied: "Encoder ticks per revolution" takes whole numbers from 1 to 65535');
  await page.locator("#homePosition").fill("400");
  await page.locator("#homePosition").press("Tab");
  await page.waitForFunction(() => document.querySelectorAll(".toast").length >= 2);
  assert.equal(await toast.nth(1).textContent(), 'Not applied: "Home position" takes 0.00 to 359.99 degrees');
  await page.locator("#parkPosition").fill("-5");
  await page.locator("#parkPosition").press("Tab");
  await page.waitForFunction(() => document.querySelectorAll(".toast").length >= 3);
  assert.equal(await toast.nth(2).textContent(),
    'Not applied: "Park position" takes -1.00 to 359.99 degrees; -1.00 means "Not set"');
  // The refused entries give way to the driver's values again.
  await page.waitForFunction(([t, h]) => document.getElementById("ticksPerRev").value === t &&
    document.getElementById("homePosition").value === h, [ticks, home]);
  await shot(page, "09-out-of-range");
  await expectUsersWords(page);
  const text = await leave(page, "pushButtonCancel");
  assert.match(text, /Cancelled/);
  await page.close();
});

test("the server's page links the live page, the settings and the APIs; the server has an icon", async () => {
  const page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const response = await page.goto(main.base + "/server");
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), "Dome server");
  for (const [id, href] of [["#link-live", "/"], ["#link-setup", "/setup"], ["#link-api", "/api/v1/dome/0/"],
    ["#link-management", "/management/v1/description"]])
    assert.equal(await page.locator(id).getAttribute("href"), href, id);
  await shot(page, "10-index");
  const icon = await fetch(main.base + "/favicon.ico");
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get("content-type"), "image/x-icon");
  // The browser takes it for an image.
  const size = await page.evaluate(async () => {
    const img = new Image();
    img.src = "/favicon.ico";
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(size, [32, 32]);
  // The management link answers with the server's description.
  await page.locator("#link-management").click();
  await page.waitForURL(/\/management\/v1\/description$/);
  assert.match(await page.locator("body").innerText(), /"ServerName"/);
  await page.goto(main.base + "/server");
  await page.locator("#link-setup").click();
  await page.locator("#stored").waitFor({ state: "visible" });
  await page.locator("#link-live").click();
  await page.waitForURL(main.base + "/");
  await page.locator("#dial").waitFor();
  await page.close();
});

test("the stored settings are shown in the dialog's words without taking the dialog", async () => {
  const page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(main.base + "/setup");
  await page.locator("#stored").waitFor({ state: "visible" });
  const value = (key) => page.locator(`#stored-list [data-key="${key}"] dd`).textContent();
  assert.match(await value("NbTicksPerRev"), /^\d+$/);
  assert.match(await value("DebounceTime"), /^\d+ ms/);
  assert.match(await page.locator('#stored-list [data-key="HomeAzimuth"] dt').textContent(), /^Home position$/);
  assert.match(await value("PortName"), /for this run only/);
  assert.equal(await page.locator("#dialog").isVisible(), false);
  assert.equal(await page.locator("#held").isVisible(), false);
  // What the dialog would pause is said before it is opened.
  assert.match(await page.locator("#pauses").innerText(), /Following the telescope cannot turn the dome/);
  await expectUsersWords(page);
  await shot(page, "00-stored");
  // Nothing holds the driver: a client's slew goes through.
  const slew = await main.alpaca("PUT", "slewtoazimuth", { Azimuth: "30" });
  assert.equal(slew.ErrorNumber, 0, "slew: " + slew.ErrorMessage);
  // Edit opens it, and the page says what it holds up while it is open.
  await page.locator("#edit").click();
  await page.locator("#dialog").waitFor({ state: "visible" });
  await page.locator("#held").waitFor({ state: "visible" });
  assert.match(await page.locator("#held").innerText(), /This page holds the driver's settings dialog/);
  const refused = await main.alpaca("PUT", "slewtoazimuth", { Azimuth: "60" });
  assert.equal(refused.ErrorNumber, 0x40B, "refused while held: " + refused.ErrorMessage);
  await leave(page, "pushButtonCancel");
  await page.locator("#result-back").click();
  await page.locator("#stored").waitFor({ state: "visible" });
  assert.equal(await page.locator("#held").isVisible(), false);
  await page.close();
});

test("Calibrate on the stored view opens the dialog and starts the calibration", async () => {
  const page = await browser.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(main.base + "/setup");
  await page.locator("#stored").waitFor({ state: "visible" });
  assert.equal(await page.locator("#calibrate").isEnabled(), true, "the dome is connected");
  await page.locator("#calibrate").click();
  await page.locator("#dialog").waitFor({ state: "visible" });
  await page.locator("#calibration.running").waitFor();
  assert.equal(await page.locator("#pushButtonOK").isDisabled(), true);
  // Cancel stops the dome and stores nothing.
  await leave(page, "pushButtonCancel");
  await page.close();
});

test("after OK, what the controller did not take is shown beside what was stored, never stored alone", async () => {
  const page = await openSetup(old);
  await page.locator("#ParkedCharging").check();
  const text = await leave(page, "pushButtonOK");
  assert.match(text, /^OK: the settings were stored, but the controller did not take all of them: Parked charging is not supported by this version of the firmware\.$/);
  assert.equal(await page.locator("#result").getAttribute("class"), "panel partial");
  assert.deepEqual(await page.locator("#result-refused li").allTextContents(),
    ["Parked charging is not supported by this version of the firmware"]);
  assert.match(await page.locator("#status").textContent(), /did not take all of them/);
  // The driver's own message box, as it showed it.
  const box = page.locator(".message");
  await box.first().waitFor({ state: "visible" });
  assert.equal(await box.first().locator("h2").textContent(), "Rotunda II settings");
  await shot(page, "11-stored-not-all-taken");
  assert.equal(old.setting("ParkedCharging"), "1", "stored all the same");
  await page.close();
});
