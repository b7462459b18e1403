// The shipped extension in Debian's headless Chromium against the real
// program in its window: paired through the program's pair operation and the
// extension's options page, an author page's intercepted API reply becomes
// works in the program's library, the side panel shows how many the program
// took in (its receipt), and the creator centre's bind button adds an account.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/extension.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { html, startSites } from "../browser/sites.mjs";
import { openProgram, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-extension-"));
const dialogs = join(work, "dialogs.txt");
// The capture fixture the desktop's normaliser reads: an author's work list
// of six cells, two of them not works and one repeated, so three works.
const LIST = JSON.parse(
  readFileSync(new URL("../../web/src/engines/fixtures/douyin_l1_list.json", import.meta.url), "utf8"),
).rawPayload;
const WORKS = ["7301234567890123456", "7301234567890123457", "7301234567890123458"];
const AUTHOR_PAGE = "https://www.douyin.com/user/MS4wLjABAAAA_creator";

const routes = {
  "www.douyin.com /user/MS4wLjABAAAA_creator": html(
    '<main id="list"></main>',
    "fetch('/aweme/v1/web/aweme/post/?sec_user_id=MS4wLjABAAAA_creator&count=18').then((r) => r.json());",
  ),
  "www.douyin.com /aweme/v1/web/aweme/post/": { type: "application/json; charset=utf-8", body: JSON.stringify(LIST) },
  "creator.douyin.com /creator-micro/home": html(`
    <div class="header"><img class="avatar" src="https://p3-sign.douyinpic.com/avatar-7.jpeg">
    <span class="account-name">街角咖啡</span><span class="unique-id">抖音号：corner_cafe</span></div>`),
};

let plane;
let program;
let sites;
let chromium;

before(async () => {
  writeFileSync(dialogs, "");
  plane = await startPlane();
  // The extension may reach only the program's own five ports.
  program = await openProgram({
    plane,
    dataHome: join(work, "data"),
    dialogs,
    extraEnv: { VANTREL_BRIDGE_PORTS: "17865,17866,17867,17868,17869" },
  });
  sites = await startSites(routes);
  chromium = await launchChromium({ args: sites.chromiumArgs });
  const token = await program.op("pair", { extensionId: chromium.extensionId });
  const { port } = await program.op("snapshot");
  assert.equal(await chromium.setBridgeToken(token), `已连接 Vantrel（端口 ${port}）`);
});

after(async () => {
  await chromium?.close().catch(() => {});
  await sites?.close();
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("the extension with the program", () => {
  it("turns an author page's API reply into works in the library, and shows the program's receipt", async () => {
    const page = await chromium.browser.newPage();
    try {
      await page.goto(AUTHOR_PAGE, { waitUntil: "load" });
      const assets = await until(async () => {
        const { assets: list } = await program.op("snapshot");
        return list.length === WORKS.length ? list : null;
      }, "the captured works in the library");
      assert.deepEqual(assets.map((asset) => asset.workId).sort(), WORKS);
      assert.ok(assets.every((asset) => asset.platform === "douyin"));

      const panel = await chromium.extensionPage("sidepanel/sidepanel.html");
      try {
        await panel.waitForFunction(
          () => [...document.querySelectorAll("#recent li")].some((li) => li.textContent.includes("已入库 3 个作品")),
          { timeout: 45000 },
        );
        const line = await panel.$eval("#recent li", (li) => li.textContent);
        assert.match(line, /抖音 · 作者主页（接口数据）：已入库 3 个作品/);
      } finally {
        await panel.close();
      }
    } finally {
      await page.close();
    }
  });

  it("binds the creator-centre account shown on the page", async () => {
    const page = await chromium.browser.newPage();
    try {
      await page.goto("https://creator.douyin.com/creator-micro/home", { waitUntil: "load" });
      await page.waitForSelector("#vantrel-bind");
      await page.click("#vantrel-bind");
      await page.waitForFunction(() => document.getElementById("vantrel-creator-status").textContent.includes("已绑定"));
      const { creatorAccounts } = await program.op("snapshot");
      assert.deepEqual(
        creatorAccounts.map(({ platform, nickname, handle, avatarUrl }) => ({ platform, nickname, handle, avatarUrl })),
        [{ platform: "douyin", nickname: "街角咖啡", handle: "corner_cafe",
           avatarUrl: "https://p3-sign.douyinpic.com/avatar-7.jpeg" }],
      );
    } finally {
      await page.close();
    }
  });
});
