// Publishing in the real program: a JianYing draft written through the
// scripted folder dialog, and a publish draft prepared in the window that a
// paired extension then receives from the bridge, once. Links go through the
// desktop's real launcher, whose https handler in this run's own XDG folders
// only writes the link down.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/publishing.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeGet, installRecordingHandler, makeClip, openedWhen } from "./fixtures.mjs";
import { endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-publishing-"));
const dataHome = join(work, "data");
const configHome = join(work, "config");
const dialogs = join(work, "dialogs.txt");
const opened = join(work, "opened.txt");
const EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";

let driver;
const op = async (name, args = {}) => {
  const reply = await driver.invoke("vantrel", { op: name, args });
  assert.equal(reply.ok, true, `${name}: ${reply.error}`);
  return reply.value;
};

before(async () => {
  installRecordingHandler({ work, dataHome, configHome, opened });
  writeFileSync(dialogs, "");
  driver = await openWindow(binary, {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: configHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

describe("publishing", () => {
  it("writes a JianYing draft whose content names the copied original", async () => {
    const clip = join(work, "clip.mp4");
    makeClip(clip, { size: "160x120", seconds: 1 });
    // Scripted dialog answers are taken in order, one a line.
    appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
    const asset = await op("import");
    const drafts = join(work, "drafts");
    mkdirSync(drafts);
    appendFileSync(dialogs, `${JSON.stringify(drafts)}\n`);
    const reply = await op("saveJianyingDraft", {
      folderName: "探店草稿",
      contentJson: JSON.stringify({ materials: { videos: [{ id: "m1" }] }, tracks: [{ type: "video" }] }),
      metaJson: "{}",
      assetId: asset.id,
      reportMedia: true,
    });
    assert.equal(reply.hasVideo, true);
    const content = JSON.parse(readFileSync(join(reply.path, "draft_content.json"), "utf8"));
    const copied = content.materials.videos[0].path;
    assert.ok(copied.startsWith(join(reply.path, "media")), copied);
    assert.ok(existsSync(copied));
    assert.deepEqual(readdirSync(reply.path).sort(), ["draft_content.json", "draft_meta_info.json", "media"]);
  });

  it("hands a prepared draft to a paired extension once", async () => {
    const token = await op("pair", { extensionId: EXTENSION_ID });
    const { port } = await op("snapshot");
    const reply = await op("prepareCreatorDraft", {
      platform: "douyin",
      title: "周末探店",
      body: "正文",
      tags: ["#美食", "探店"],
      aiDeclared: true,
      revealMedia: false,
    });
    assert.deepEqual(reply, { revealed: false });
    assert.deepEqual(await openedWhen(opened), ["https://creator.douyin.com/creator-micro/content/upload"]);

    const headers = { Origin: `chrome-extension://${EXTENSION_ID}`, "X-Bridge-Token": token, "X-Platform": "douyin" };
    const first = await bridgeGet(port, "/bridge/v1/draft/pending", headers);
    assert.equal(first.status, 200);
    const { draft } = JSON.parse(first.body);
    assert.equal(draft.title, "周末探店");
    assert.deepEqual(draft.tags, ["美食", "探店"]);
    assert.equal(Object.keys(draft).join(","), "aiDeclared,body,createdAt,id,tags,title");
    const second = await bridgeGet(port, "/bridge/v1/draft/pending", headers);
    assert.equal(second.body, '{"draft":null}');
    const manual = await bridgeGet(port, "/bridge/v1/draft/pending", { ...headers, "X-Draft-Manual": "1" });
    assert.equal(JSON.parse(manual.body).draft.id, draft.id);

    const { publishDrafts } = await op("snapshot");
    assert.equal(publishDrafts.length, 1);
    assert.equal(publishDrafts[0].status, "ready");
  });
});
