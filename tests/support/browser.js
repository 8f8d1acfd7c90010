// Drives headless Chromium through the DevTools protocol over a pipe, as a
// person would use a page: it opens the page, then runs a list of steps
// (wait for a condition, evaluate, move, click, drag, press a key, take a
// screenshot) and prints one JSON object: each step's result, and every
// console error, uncaught exception and failed request of the page.
//
//   node browser.js CHROMIUM URL WIDTHxHEIGHT STEPS.json
//
// Steps: {"wait": EXPR} (until true, at most "tries" polls), {"eval": EXPR},
// {"move": [x, y]}, {"click": [x, y]}, {"drag": [[x0, y0], [x1, y1], moves]},
// {"key": "n"}, {"screenshot": FILE}, {"settle": N} (N animation frames).
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [chromium, url, windowSize, stepsFile] = process.argv.slice(2);
const [width, height] = windowSize.split("x").map(Number);
const steps = JSON.parse(fs.readFileSync(stepsFile, "utf8"));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "cylmosaic-cdp-"));
const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-quic", "--hide-scrollbars",
              "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=" + width + "," + height,
              "about:blank"];
if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
const browser = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
browser.stderr.on("data", function () {});
const toBrowser = browser.stdio[3], fromBrowser = browser.stdio[4];

let nextId = 1;
const waiting = new Map();
const problems = [];
let loaded = null;
let buffer = Buffer.alloc(0);
fromBrowser.on("data", function (chunk) {
  buffer = Buffer.concat([buffer, chunk]);
  for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
    const message = JSON.parse(buffer.slice(0, end).toString("utf8"));
    buffer = buffer.slice(end + 1);
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else {
      event(message);
    }
  }
});
function event(message) {
  const p = message.params || {};
  if (message.method === "Runtime.consoleAPICalled" && (p.type === "error" || p.type === "assert")) {
    problems.push("console " + p.type + ": " + p.args.map(function (a) { return a.value || a.description; }).join(" "));
  } else if (message.method === "Runtime.exceptionThrown") {
    problems.push("exception: " + (p.exceptionDetails.exception ? p.exceptionDetails.exception.description
                                                                 : p.exceptionDetails.text));
  } else if (message.method === "Log.entryAdded" && p.entry.level === "error") {
    problems.push("log: " + p.entry.text + (p.entry.url ? " " + p.entry.url : ""));
  } else if (message.method === "Network.loadingFailed") {
    problems.push("request failed: " + p.errorText + " " + (requests.get(p.requestId) || ""));
  } else if (message.method === "Network.requestWillBeSent") {
    requests.set(p.requestId, p.request.url);
  } else if (message.method === "Page.loadEventFired" && loaded) {
    loaded();
  }
}
const requests = new Map();
let session = null;
function send(method, params, withoutSession) {
  const id = nextId++;
  const message = { id: id, method: method, params: params || {} };
  if (session && !withoutSession) message.sessionId = session;
  toBrowser.write(JSON.stringify(message) + "\0");
  return new Promise(function (resolve, reject) { waiting.set(id, { resolve: resolve, reject: reject }); });
}
async function evaluate(expression) {
  const r = await send("Runtime.evaluate", { expression: expression, returnByValue: true, awaitPromise: true });
  if (r.exceptionDetails) throw new Error("evaluation of " + expression + " threw: " + JSON.stringify(r.exceptionDetails));
  return r.result.value;
}
function pause(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
async function mouse(type, x, y, buttons) {
  await send("Input.dispatchMouseEvent", { type: type, x: x, y: y, button: buttons ? "left" : "none",
                                           buttons: buttons ? 1 : 0, clickCount: buttons ? 1 : 0 });
}
async function settle(frames) {
  await evaluate("new Promise(function (r) { let n = " + frames + "; (function f() { if (n-- <= 0) r(true); " +
                 "else requestAnimationFrame(f); })(); })");
}

async function main() {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" }, true);
  session = (await send("Target.attachToTarget", { targetId: targetId, flatten: true }, true)).sessionId;
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Log.enable");
  await send("Network.enable");
  await send("Emulation.setDeviceMetricsOverride", { width: width, height: height, deviceScaleFactor: 1, mobile: false });
  const page = new Promise(function (resolve) { loaded = resolve; });
  await send("Page.navigate", { url: url });
  await page;
  const results = [];
  for (const s of steps) {
    if (s.wait !== undefined) {
      let ok = false;
      for (let i = 0; i < (s.tries || 200) && !ok; ++i) {
        ok = !!(await evaluate(s.wait));
        if (!ok) await pause(50);
      }
      results.push(ok);
    } else if (s.eval !== undefined) {
      results.push(await evaluate(s.eval));
    } else if (s.move) {
      await mouse("mouseMoved", s.move[0], s.move[1], false);
      results.push(true);
    } else if (s.click) {
      await mouse("mouseMoved", s.click[0], s.click[1], false);
      await mouse("mousePressed", s.click[0], s.click[1], true);
      await mouse("mouseReleased", s.click[0], s.click[1], true);
      results.push(true);
    } else if (s.drag) {
      const [[x0, y0], [x1, y1], moves] = s.drag;
      await mouse("mouseMoved", x0, y0, false);
      await mouse("mousePressed", x0, y0, true);
      const n = moves || 10;
      for (let i = 1; i <= n; ++i) {
        await mouse("mouseMoved", x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * i / n, true);
      }
      await mouse("mouseReleased", x1, y1, true);
      results.push(true);
    } else if (s.key) {
      await send("Input.dispatchKeyEvent", { type: "keyDown", key: s.key, text: s.key });
      await send("Input.dispatchKeyEvent", { type: "keyUp", key: s.key });
      results.push(true);
    } else if (s.screenshot) {
      await settle(2);
      const shot = await send("Page.captureScreenshot", { format: "png" });
      fs.writeFileSync(s.screenshot, Buffer.from(shot.data, "base64"));
      results.push(true);
    } else if (s.settle) {
      await settle(s.settle);
      results.push(true);
    }
  }
  process.stdout.write(JSON.stringify({ results: results, problems: problems }) + "\n");
}
main().catch(function (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack || e), problems: problems }) + "\n");
  process.exitCode = 1;
}).finally(function () {
  browser.kill();
  try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* still in use */ }
});
