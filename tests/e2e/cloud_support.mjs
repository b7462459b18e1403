// What the cloud end-to-end tests share: the loopback control plane stand-in
// (tests/fakes/control_plane.mjs) as a child process, the program in its
// window pointed at it, and small waits.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { request } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { childProcesses, endSession, openWindow } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function programBinary() {
  const binary = process.env.VANTREL_BINARY;
  if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");
  return binary;
}

// Starts the stand-in, its control plane and its object storage each on an
// origin of its own; resolves to {base, storageBase, requests(),
// scenario(patch), expire(key), key(), stop()}.
export async function startPlane() {
  const child = spawn(process.execPath, [join(here, "..", "fakes", "control_plane.mjs"), "--idle-ms", "300000"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const [port, storagePort] = await new Promise((resolve, reject) => {
    child.stdout.once("data", (chunk) => {
      const match = /^PORT (\d+) STORAGE (\d+)/.exec(String(chunk));
      if (match) resolve([Number(match[1]), Number(match[2])]);
      else reject(new Error(`control plane said ${chunk}`));
    });
    child.once("exit", (code) => reject(new Error(`control plane exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const json = async (path, body) => {
    const response = await fetch(base + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
    return response.json();
  };
  return {
    base,
    storageBase: `http://127.0.0.1:${storagePort}`,
    requests: () => json("/__requests"),
    scenario: (patch) => json("/__scenario", patch),
    expire: (idempotencyKey) => json("/__expire", { idempotencyKey }),
    key: () => json("/__key"),
    stop: () => child.kill(),
  };
}

// One PUT with exactly the signed headers (fetch would add its own, which
// the stand-in refuses as unsigned); resolves to the status.
export function put(url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: "PUT", headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// The program in its window, talking to `plane`; `extraEnv` adds settings.
// Resolves to {driver, op(name, args)}.
export async function openProgram({ plane, dataHome, dialogs, extraEnv = {} }) {
  const driver = await openWindow(programBinary(), {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_CONTROL_PLANE_ORIGIN: plane.base,
    VANTREL_TEST_OBJECT_STORAGE_ORIGIN: plane.storageBase,
    ...extraEnv,
  });
  return { driver, op: (name, args) => driver.op(name, args), close: () => endSession(driver) };
}

// Kills the program of `driver` at once (no clean shut-down), then ends the
// driver.
export async function killProgram(driver) {
  const program = childProcesses(driver.child.pid).find((child) => child.name === "vantrel");
  assert.ok(program, "the program is not running under the driver");
  process.kill(program.pid, "SIGKILL");
  for (let i = 0; i < 100 && childProcesses(driver.child.pid).some((child) => child.pid === program.pid); i += 1) {
    await sleep(50);
  }
  await endSession(driver);
}

// Polls `probe` every 250 ms until it returns something truthy.
export async function until(probe, what, timeoutMs = 60000) {
  const start = Date.now();
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

// A short clip made with ffmpeg: a test picture, with speech-like sound
// unless `silent` (a voiced tone whose pitch glides like an intonation and
// whose loudness rises and falls four times a second, like syllables).
export function makeClip(path, { seconds = 3, silent = false } = {}) {
  const voice = "0.4*(0.55+0.45*sin(2*PI*4*t))*(sin(2*PI*(140+30*sin(2*PI*0.7*t))*t)+0.5*sin(4*PI*(140+30*sin(2*PI*0.7*t))*t))";
  const audio = silent ? [] : ["-f", "lavfi", "-i", `aevalsrc=${voice}:s=16000:d=${seconds}`];
  execFileSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `testsrc=size=640x360:rate=10:duration=${seconds}`,
    ...audio,
    "-c:v", "libx264", "-pix_fmt", "yuv420p",
    ...(silent ? [] : ["-c:a", "aac", "-shortest"]),
    path,
  ]);
}

// Clicks, through WebDriver, the element that `script` evaluates to, once it
// is there and not covered.
export const click = (driver, script) => driver.clickUncovered(script);

export const byText = (selector, text) =>
  `[...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)})`;
export const byLabel = (label) => `document.querySelector(${JSON.stringify(`[aria-label="${label}"]`)})`;
