// Capture rules kept fresh by the page's poll against the loopback control
// plane: a newer signed package is installed, a tampered one is refused and
// the package in force stays. The test window trusts the stand-in's signing
// key (a key pair the stand-in made at start) instead of the release key.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud_rules.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openProgram, sleep, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-rules-"));
const dialogs = join(work, "dialogs.txt");
let plane;
let program;

const rulesRequests = async () => (await plane.requests()).filter((entry) => entry.path === "/v1/rules/latest");

before(async () => {
  plane = await startPlane();
  // The first package the page sees is newer than the built-in one.
  await plane.scenario({ rules: { ruleVersion: "2027.01.01", publishedAt: "2027-01-01T00:00:00+00:00" } });
  const key = await plane.key();
  writeFileSync(dialogs, "");
  program = await openProgram({
    plane,
    dataHome: join(work, "data"),
    dialogs,
    extraEnv: { VANTREL_TEST_RULES_KEY: `${key.keyId}:${key.publicKeyBase64}` },
  });
});

after(async () => {
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("capture rules from the control plane", () => {
  it("installs a newer signed package at the first poll", async () => {
    const rules = await until(async () => {
      const snapshot = await program.op("snapshot");
      return snapshot.rules?.ruleVersion === "2027.01.01" ? snapshot.rules : null;
    }, "the newer package in force");
    assert.equal(rules.publishedAt, "2027-01-01T00:00:00+00:00");
    const [first] = await rulesRequests();
    assert.equal(first.status, 200);
    assert.equal(first.headers["if-none-match"], undefined);
  });

  it("refuses a tampered package and keeps the one in force", async () => {
    await plane.scenario({
      rules: { ruleVersion: "2027.02.01", publishedAt: "2027-02-01T00:00:00+00:00", badSignature: true },
    });
    const before = (await rulesRequests()).length;
    // A new page has no remembered ETag and asks again at once.
    await program.driver.execute("window.__oldPage = true; location.reload();");
    await program.driver.waitFor("return !window.__oldPage && document.readyState === 'complete' && !!window.__VANTREL_IPC__");
    await until(async () => (await rulesRequests()).length > before, "the page's next rules request");
    // The page hands the envelope to the back end, which refuses it; give it time to.
    await sleep(2000);
    assert.equal((await program.op("snapshot")).rules.ruleVersion, "2027.01.01");

    // The same envelope handed over directly: refused for its signature.
    const envelope = await (await fetch(`${plane.base}/v1/rules/latest`)).json();
    const reply = await program.driver.invoke("vantrel", { op: "acceptRules", args: { envelope } });
    assert.deepEqual(reply, { ok: false, error: "Ed25519 signature verification failed" });

    // Signed again, the same package is installed.
    await plane.scenario({ rules: { badSignature: false } });
    const good = await (await fetch(`${plane.base}/v1/rules/latest`)).json();
    await program.op("acceptRules", { envelope: good });
    assert.equal((await program.op("snapshot")).rules.ruleVersion, "2027.02.01");
  });
});
