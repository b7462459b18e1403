// A library that lives through SIGKILL at random moments under a mixed load:
// after the next start, no file of the program's naming that no row names is
// left in the media cache (once older than the start-up sweep's age), no
// acknowledged import is lost, and the database passes its integrity check.
// A short run here; bench/kill_cycles.mjs runs a long one by hand.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/kill_cycles.test.mjs
import { after, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { runKillCycles } from "./kill_cycles.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-kill-"));
after(() => rmSync(work, { recursive: true, force: true }));

it("leaves no unnamed file in the cache after kills at random moments", async (t) => {
  const result = await runKillCycles({ binary, work, cycles: 10 });
  const { unnamed, temporary, frameFolders } = result.before;
  t.diagnostic(`before the last start: ${unnamed.length} unnamed files, ${temporary.length} temporary files, ` +
    `${frameFolders.length} frame folders; operations ${JSON.stringify(result.counts)}`);
  assert.deepEqual(result.integrity, ["ok"]);
  assert.deepEqual(result.lost, []);
  assert.deepEqual(result.after.unnamed, [], JSON.stringify(result.after));
  assert.deepEqual(result.after.temporary, []);
  assert.deepEqual(result.after.frameFolders, []);
  // The load did reach the cache: something was imported and kept.
  assert.ok(result.after.named > 0, JSON.stringify(result));
});
