// Capture intake in the real program: a capture a paired extension posts to
// the real bridge is taken in by the page's next poll (normalised, applied),
// its works appear on the board with the toast that names how many arrived,
// and the bridge then reports the capture's work ids to the extension.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/cloud_capture.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openProgram, startPlane, until } from "./cloud_support.mjs";
import { bridgePost } from "./fixtures.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-cloud-capture-"));
const dialogs = join(work, "dialogs.txt");
const EXTENSION_ID = "bcdefghijklmnopabcdefghijklmnopa";
// A Douyin creator page's work list as the extension intercepts it: six
// cells, two of them not works, one work repeated: three works.
const CAPTURE = JSON.parse(
  readFileSync(new URL("../../web/src/engines/fixtures/douyin_l1_list.json", import.meta.url), "utf8"),
);

let plane;
let program;

before(async () => {
  plane = await startPlane();
  writeFileSync(dialogs, "");
  program = await openProgram({ plane, dataHome: join(work, "data"), dialogs });
});

after(async () => {
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("captures from the browser", () => {
  it("become works on the board, announced by a toast", async () => {
    const token = await program.op("pair", { extensionId: EXTENSION_ID });
    const { port } = await program.op("snapshot");
    const headers = { Origin: `chrome-extension://${EXTENSION_ID}`, "X-Bridge-Token": token };
    const envelope = { ...CAPTURE, capturedAt: new Date().toISOString() };
    const posted = await bridgePost(port, "/bridge/v1/capture", { ...headers, "Content-Type": "application/json" },
      JSON.stringify(envelope));
    assert.equal(posted.status, 200, posted.body);
    const captureId = JSON.parse(posted.body).id;

    const toast = await program.driver.toast("条素材");
    assert.equal(toast, "已从浏览器入库 3 条素材");
    const titles = await until(async () => {
      const texts = await program.driver.execute(
        "return [...document.querySelectorAll('.card-title')].map((e) => e.textContent);",
      );
      return texts.length === 3 ? texts : null;
    }, "three cards on the board");
    assert.ok(titles.some((title) => title.includes("春天的第一杯咖啡")), titles.join(" | "));

    const { assets, captures, collections } = await program.op("snapshot");
    assert.deepEqual(assets.map((asset) => asset.workId).sort(),
      ["7301234567890123456", "7301234567890123457", "7301234567890123458"]);
    // A creator page's works go to the author's collection (by author id, else name).
    const named = new Map(collections.map((entry) => [entry.id, entry.name]));
    for (const asset of assets) {
      assert.equal(asset.platform, "douyin");
      assert.equal(named.get(asset.collectionId), "抖音 · 咖啡小店", asset.collectionId);
    }
    assert.deepEqual(captures ?? [], []);

    const receipt = await bridgePost(port, "/bridge/v1/capture/receipt", { ...headers, "X-Capture-Id": captureId }, "");
    assert.equal(receipt.status, 200, receipt.body);
    assert.deepEqual(JSON.parse(receipt.body).workIds.sort(),
      ["7301234567890123456", "7301234567890123457", "7301234567890123458"]);
  });
});
