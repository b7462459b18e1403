// The page's requests never go through the desktop's proxy settings: with
// the desktop set to a manual proxy on a loopback listener, a picture the page
// asks for on the Internet never reaches that listener (the network is closed
// here, so the request itself fails; what matters is where it went).
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/desktop_proxy.test.mjs
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-proxy-"));
const proxied = [];
const proxy = createServer((socket) => {
  socket.once("data", (chunk) => proxied.push(chunk.toString("latin1").split("\r\n")[0]));
  socket.on("error", () => {});
  setTimeout(() => socket.destroy(), 200);
});
let driver;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  const port = await new Promise((resolve) => proxy.listen(0, "127.0.0.1", () => resolve(proxy.address().port)));
  // The desktop's proxy settings, as GNOME keeps them, in a settings file of
  // this test's own.
  const config = join(work, "config");
  mkdirSync(join(config, "glib-2.0", "settings"), { recursive: true });
  writeFileSync(
    join(config, "glib-2.0", "settings", "keyfile"),
    ["[system/proxy]", "mode='manual'", ""]
      .concat(["http", "https"].flatMap((scheme) => [`[system/proxy/${scheme}]`, "host='127.0.0.1'", `port=${port}`, ""]))
      .join("\n"),
  );
  driver = await openWindow(binary, {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    XDG_CONFIG_HOME: config,
    GSETTINGS_BACKEND: "keyfile",
    XDG_CURRENT_DESKTOP: "GNOME",
    VANTREL_BRIDGE_PORTS: "0",
  });
});

after(async () => {
  try {
    await driver?.deleteSession();
  } catch {
    // The window may already be gone.
  }
  driver?.stop();
  proxy.close();
  rmSync(work, { recursive: true, force: true });
});

it("sends the page's requests past the desktop's proxy", async () => {
  const outcome = await driver.executeAsync(`const done = arguments[0];
    const picture = new Image();
    picture.onload = () => done("loaded");
    picture.onerror = () => done("failed");
    picture.src = "https://www.example.com/proxy-probe.png";`);
  assert.equal(outcome, "failed");
  await sleep(500);
  assert.deepEqual(proxied, []);
});
