// The shipped extension in Debian's headless Chromium against the real
// program in its window: paired through the program's pair operation and the
// extension's options page, an author page's intercepted API reply becomes
// works in the program's library, the side panel shows how many the program
// took in (its receipt), and the creator centre's bind button adds an account.
// Also: the bridge token out of reach of the scripts on the platforms' pages,
// a title cut in the middle of an emoji, a large original that goes through
// the browser without being held in its memory (measured from outside the
// browser), captures that arrive together, the panel's notices, and a publish
// page reached inside the creator centre's single-page app.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/extension.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createHash } from "node:crypto";
import { createReadStream } from "node:fs";
import { launchPaired } from "../browser/chromium.mjs";
import { html, json } from "../browser/sites.mjs";
import { bigOriginal } from "../browser/big_original.mjs";
import { MiB, sampleMemory, treeMemory } from "../browser/memory.mjs";
import { openProgram, startPlane, until } from "./cloud_support.mjs";
import { installRecordingHandler } from "./fixtures.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-extension-"));
const dialogs = join(work, "dialogs.txt");
// The capture fixture the desktop's normaliser reads: an author's work list
// of six cells, two of them not works and one repeated, so three works.
const LIST = JSON.parse(
  readFileSync(new URL("../../web/src/engines/fixtures/douyin_l1_list.json", import.meta.url), "utf8"),
).rawPayload;
const WORKS = ["7301234567890123456", "7301234567890123457", "7301234567890123458"];
const AUTHOR_PAGE = "https://www.douyin.com/user/MS4wLjABAAAA_creator";
// A work whose title was cut in the middle of an emoji (a lone surrogate in
// the reply), with a large original on the platform's media host.
const CUT_WORK = "7301234567890123999";
const CUT_TITLE = "深夜食堂第三集\ud83d";
const ORIGINAL = bigOriginal(200 * 1000 * 1000);
const FAILING_WORK = "7301234567890124001";
const detail = (id, desc, video) => json({ status_code: 0, aweme_detail: {
  aweme_id: id, desc, create_time: 1765900000, author: { uid: "u1", nickname: "作者" },
  statistics: { digg_count: 1, comment_count: 0, collect_count: 0, share_count: 0 },
  video: { duration: 15000, play_addr: { url_list: [video] } } } });

const routes = {
  "www.douyin.com /user/MS4wLjABAAAA_creator": html(
    '<main id="list"></main>',
    "fetch('/aweme/v1/web/aweme/post/?sec_user_id=MS4wLjABAAAA_creator&count=18').then((r) => r.json());",
  ),
  "www.douyin.com /aweme/v1/web/aweme/post/": { type: "application/json; charset=utf-8", body: JSON.stringify(LIST) },
  // The creator centre as a single-page app: its publish page is drawn
  // without loading a document.
  "creator.douyin.com /creator-micro/home": html(`
    <div class="header"><img class="avatar" src="https://p3-sign.douyinpic.com/avatar-7.jpeg">
    <span class="account-name">街角咖啡</span><span class="unique-id">抖音号：corner_cafe</span></div>
    <main id="app"></main>`, `
    window.goPublish = () => {
      history.pushState({}, '', '/creator-micro/content/upload');
      setTimeout(() => { document.getElementById('app').innerHTML =
        '<input placeholder="填写作品标题"><textarea placeholder="添加作品描述"></textarea>'; }, 50);
    };`),
  [`www.douyin.com /video/${CUT_WORK}`]: html("<video></video>",
    `fetch('/aweme/v1/web/aweme/detail/?aweme_id=${CUT_WORK}').then((r) => r.json());`),
  [`www.douyin.com /video/${FAILING_WORK}`]: html("<video></video>", `
    fetch('/aweme/v1/web/aweme/detail/?aweme_id=${FAILING_WORK}').then((r) => r.json());
    window.more = () => fetch('/aweme/v1/web/aweme/detail/?aweme_id=${FAILING_WORK}&again=1').then((r) => r.json());`),
  "www.douyin.com /aweme/v1/web/aweme/detail/": (req, res, url) => {
    const id = url.searchParams.get("aweme_id");
    const reply = id === CUT_WORK ? detail(id, CUT_TITLE, "https://v3-web.douyinvod.com/big.mp4")
      : detail(id, "原片已失效的作品", "https://v3-web.douyinvod.com/gone.mp4");
    res.writeHead(200, { "content-type": reply.type });
    res.end(reply.body);
  },
  "v3-web.douyinvod.com /big.mp4": ORIGINAL.route,
  // Six replies at once.
  "www.douyin.com /user/MS4wLjABAAAA_burst": html("<main></main>", `
    Promise.all([1, 2, 3, 4, 5, 6].map((n) => fetch('/aweme/v1/web/aweme/post/?count=18&n=' + n)));`),
};

let plane;
let program;
let paired;
let chromium;

before(async () => {
  writeFileSync(dialogs, "");
  plane = await startPlane();
  // The extension may reach only the program's own five ports.
  // Links the program opens are only written down.
  const dataHome = join(work, "data");
  const configHome = join(work, "config");
  installRecordingHandler({ work, dataHome, configHome, opened: join(work, "opened.txt") });
  program = await openProgram({
    plane,
    dataHome,
    dialogs,
    extraEnv: { VANTREL_BRIDGE_PORTS: "17865,17866,17867,17868,17869", XDG_CONFIG_HOME: configHome },
  });
  paired = await launchPaired(program, routes);
  chromium = paired.chromium;
});

after(async () => {
  await paired?.close();
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

// The side panel in a tab beside `page`, whose buttons act on the tab in front.
// It is then a background tab, where animation frames do not run: waits in it
// watch its DOM instead.
async function panelBeside(page) {
  const panel = await chromium.extensionPage("sidepanel/sidepanel.html");
  await page.bringToFront();
  return panel;
}

async function stored(key) {
  const worker = await chromium.serviceWorker();
  return worker.evaluate(async (k) => (await chrome.storage.local.get(k))[k], key);
}

const sha256 = (path) => new Promise((resolve, reject) => {
  const hash = createHash("sha256");
  createReadStream(path).on("data", (chunk) => hash.update(chunk)).on("end", () => resolve(hash.digest("hex")))
    .on("error", reject);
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

  it("keeps the bridge token out of reach of its scripts on the platforms' pages", async () => {
    const page = await chromium.browser.newPage();
    try {
      const session = await page.createCDPSession();
      const contexts = [];
      session.on("Runtime.executionContextCreated", ({ context }) => contexts.push(context));
      await session.send("Runtime.enable");
      await page.goto(AUTHOR_PAGE, { waitUntil: "load" });
      const own = `chrome-extension://${chromium.extensionId}`;
      const isolated = await until(() => contexts.find((c) => c.origin === own && c.auxData?.frameId
        && c.auxData.type === "isolated"), "the extension's script on the page");
      const read = async (expression) => (await session.send("Runtime.evaluate",
        { contextId: isolated.id, expression, awaitPromise: true, returnByValue: true })).result.value;
      assert.equal(await read("typeof chrome.runtime.sendMessage"), "function");
      assert.match(await read(`chrome.storage.local.get(null).then((all) => JSON.stringify(all), (e) => "refused: " + e.message)`),
        /^refused: /);
      // What the page's script needs, the rules, came by message: this page was captured.
      await until(async () => (await stored("recentCaptures"))?.some((e) => e.pageUrl === AUTHOR_PAGE), "a capture");
      await session.detach();
    } finally {
      await page.close();
    }
  });

  it("takes a work whose title ends in half an emoji with its large original, without holding it in memory", async () => {
    const url = `https://www.douyin.com/video/${CUT_WORK}`;
    const page = await chromium.browser.newPage();
    try {
      await page.goto(url, { waitUntil: "load" });
      // The capture is stored and applied: the cut character is U+FFFD.
      const asset = await until(async () => (await program.op("snapshot")).assets.find((a) => a.workId === CUT_WORK),
        "the work with the cut title in the library");
      assert.equal(asset.title, "深夜食堂第三集\ufffd");

      const panel = await panelBeside(page);
      const browser = chromium.browser.process().pid;
      const before = treeMemory(browser);
      const sampler = sampleMemory(browser);
      await panel.$eval("#capture-work", (button) => button.click());
      const path = await until(async () => (await program.op("snapshot")).assets
        .find((a) => a.workId === CUT_WORK)?.mediaLocalPath, "the stored original", 240000);
      const peak = sampler.stop();
      assert.equal(await sha256(path), ORIGINAL.sha256, "the original arrives byte for byte");
      // Held whole, the original raised the browser's memory by about twice its
      // size. The streamed copy's own figure (a few MiB, against a 64 MiB goal)
      // is measured by bench/extension_original_bench.mjs on a quiet machine;
      // here, with every core busy, the bound only tells streaming from holding:
      // a browser that holds the file rises by at least its size.
      const raised = peak.pss - before.pss;
      const byKind = {};
      for (const { kind, pss } of Object.values(peak.byProcess)) byKind[kind] = (byKind[kind] ?? 0) + pss;
      assert.ok(raised < ORIGINAL.size,
        `the browser's memory rose by ${(raised / MiB).toFixed(1)} MiB; peak by kind (MiB): ${JSON.stringify(
          Object.fromEntries(Object.entries(byKind).map(([k, v]) => [k, Math.round(v / MiB)])))}`);
      await panel.waitForFunction(() => document.getElementById("action-message").textContent.startsWith("已采集"),
        { polling: "mutation" });
      assert.equal(await panel.$eval("#action-message", (p) => p.textContent),
        "已采集当前作品的数据，原片已交给 Vantrel（1 个文件）");
      await panel.close();
    } finally {
      await page.close();
    }
  });

  it("lists every one of captures that arrive together", async () => {
    const url = "https://www.douyin.com/user/MS4wLjABAAAA_burst";
    const page = await chromium.browser.newPage();
    try {
      await page.goto(url, { waitUntil: "load" });
      await until(async () => (await stored("recentCaptures")).filter((e) => e.pageUrl === url).length === 6,
        "six captures in the recent list", 30000);
    } finally {
      await page.close();
    }
  });

  it("shows an old failure with its time and page, and drops it once that page succeeds", async () => {
    const url = `https://www.douyin.com/video/${FAILING_WORK}`;
    const page = await chromium.browser.newPage();
    try {
      await page.goto(url, { waitUntil: "load" });
      await until(async () => (await stored("recentCaptures")).some((e) => e.pageUrl === url), "the work's capture");
      const panel = await panelBeside(page);
      // Nothing scrolls: 「停止自动滚动」 is not shown.
      assert.equal(await panel.$eval("#stop-scroll", (b) => getComputedStyle(b).display), "none");
      await panel.$eval("#capture-work", (button) => button.click());
      await until(async () => (await stored("lastError"))?.pageUrl === url, "the stored failure");
      await panel.close();

      // A panel opened later shows the failure as what it is: when and where.
      const later = await panelBeside(page);
      await later.waitForFunction(() => document.querySelector("#error .notice-meta"), { polling: "mutation" });
      const shown = await later.evaluate(() => ["error", "progress"].map((id) => ({
        meta: document.querySelector(`#${id} .notice-meta`)?.textContent,
        text: document.getElementById(id).textContent })));
      for (const { meta, text } of shown) {
        assert.match(meta, new RegExp(`^\\d{2}:\\d{2}:\\d{2} · www\\.douyin\\.com/video/${FAILING_WORK}$`));
        assert.ok(text.includes("下载原片失败：请确认已在页面登录，并刷新作品页后再试"), text);
      }
      // The page's next capture succeeds: the failure is gone.
      await page.evaluate(() => window.more());
      await later.waitForFunction(() => document.getElementById("error").textContent === ""
        && document.getElementById("progress").textContent === "", { timeout: 30000, polling: "mutation" });
      assert.equal(await stored("lastError"), undefined);
      await later.close();
    } finally {
      await page.close();
    }
  });

  it("fills a publish page reached inside the creator centre without a page load", async () => {
    const reply = await program.op("prepareCreatorDraft", {
      platform: "douyin", title: "街角咖啡的新品", body: "今天上新", tags: ["咖啡"], aiDeclared: false, revealMedia: false,
    });
    assert.deepEqual(reply, { revealed: false });
    const page = await chromium.browser.newPage();
    try {
      await page.goto("https://creator.douyin.com/creator-micro/home", { waitUntil: "load" });
      await page.waitForSelector("#vantrel-bind");
      assert.equal(await page.$("#vantrel-fill"), null);
      await page.evaluate(() => window.goPublish());
      await page.waitForFunction(() => document.querySelector("input[placeholder*='标题']")?.value === "街角咖啡的新品",
        { timeout: 30000 });
      assert.equal(await page.$eval("textarea", (t) => t.value), "今天上新\n#咖啡");
      assert.ok(await page.$("#vantrel-fill"));
    } finally {
      await page.close();
    }
  });
});
