// What the browser tests of the real server share: a `domectl --sim serve`
// of its own on a free loopback port, the fake Alpaca devices (the tests'
// fake-alpaca program: a telescope and a safety monitor steered by lines on
// its standard input), and the Chromium to run the pages in.
//
// DOMECTL names the domectl binary (default build/bin/domectl) and
// FAKE_ALPACA the fake devices' (default build/bin/fake-alpaca).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
export const domectl = process.env.DOMECTL || path.join(root, "build/bin/domectl");
export const fakeAlpacaProgram = process.env.FAKE_ALPACA || path.join(path.dirname(domectl), "fake-alpaca");

export function findChromium() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch { /* next */ }
  }
  throw new Error("no Chromium on PATH (install Debian's chromium package)");
}

export const chromiumArgs = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

// One `domectl serve --sim` with its own settings file, on a free loopback
// port (or the one asked for). Ready when it prints where it serves; linked
// unless `connect` is false.
export async function startServer({ firmware = 5, speed = 120, shutter = 0.5, settings, port = 0, connect = true,
  dir: givenDir } = {}) {
  const dir = givenDir || mkdtempSync(path.join(tmpdir(), "rotunda-browser-"));
  const settingsFile = path.join(dir, "settings.ini");
  if (settings !== undefined) writeFileSync(settingsFile, settings);
  const args = ["--settings", settingsFile, "--sim", "--sim-no-pacing", "--sim-speed", String(speed),
    "--sim-shutter", String(shutter), "--sim-firmware", String(firmware),
    "serve", "--listen", "127.0.0.1:" + port, "--no-discovery"];
  const child = spawn(domectl, args, { stdio: ["ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => { errors += d; });
  const base = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("serve did not start: " + errors)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${m[1]}`);
      }
    });
    child.on("exit", (code) => reject(new Error(`serve exited with ${code}: ${errors}`)));
  });
  const server = {
    base, dir, settingsFile, child,
    port: Number(new URL(base).port),
    errors: () => errors,
    settingsText: () => readFileSync(settingsFile, "utf8"),
    setting(key) {
      const m = readFileSync(settingsFile, "utf8").match(new RegExp(`^\\s*${key}\\s*=\\s*(.*?)\\s*$`, "m"));
      return m ? m[1] : undefined;
    },
    async alpaca(method, member, form = {}) {
      const body = new URLSearchParams({ ClientID: "7", ClientTransactionID: "1", ...form });
      const r = await fetch(`${base}/api/v1/dome/0/${member}`, method === "PUT"
        ? { method, body, headers: { "Content-Type": "application/x-www-form-urlencoded" } }
        : { method });
      return r.json();
    },
    // Stops serve as Ctrl-C would; its exit code (0 after a clean stop).
    // The folder stays when `keep` is set (a server started again on it).
    async stop({ keep = false } = {}) {
      let code = child.exitCode;
      if (code === null) {
        const done = new Promise((r) => child.on("exit", (c) => r(c)));
        child.kill("SIGTERM");
        code = await done;
      }
      if (!keep) rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
  if (connect) {
    const linked = await server.alpaca("PUT", "connected", { Connected: "true" });
    if (linked.ErrorNumber !== 0) throw new Error("connect: " + linked.ErrorMessage);
  }
  return server;
}

// The fake telescope and safety monitor. send() writes one command line and
// resolves with its answer ("ok ..."; an "error ..." answer rejects).
export async function startFakeAlpaca(args = []) {
  const child = spawn(fakeAlpacaProgram, args, { stdio: ["pipe", "pipe", "pipe"] });
  let buffer = "";
  const waiting = [];
  let onListening;
  const listening = new Promise((resolve, reject) => {
    onListening = resolve;
    child.on("exit", (code) => reject(new Error("fake-alpaca exited with " + code)));
    setTimeout(() => reject(new Error("fake-alpaca did not start")), 10000);
  });
  child.stdout.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const m = line.match(/^listening 127\.0\.0\.1:(\d+)$/);
      if (m) onListening(Number(m[1]));
      else if (waiting.length) waiting.shift()(line);
    }
  });
  const port = await listening;
  return {
    port,
    address: (n = 0) => `127.0.0.1:${port}/${n}`,
    send(line) {
      return new Promise((resolve, reject) => {
        waiting.push((answer) => (answer.startsWith("ok") ? resolve(answer) : reject(new Error(line + ": " + answer))));
        child.stdin.write(line + "\n");
      });
    },
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.on("exit", r));
      child.stdin.end("quit\n");
      await done;
    },
  };
}

// Polls `condition` (async) until it holds; throws after `ms`. It only
// bounds a wait that would otherwise hang.
export async function until(condition, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await condition();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("gave up waiting: " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}
