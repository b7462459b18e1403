// Feishu and the update check in the real window: the fake `lark-cli` first
// on PATH signs in and creates the base from the settings page's buttons; the
// works chosen on the board are written as records through it and updated in
// place the next time; a release feed on loopback offers a newer version whose
// "下载" button opens its page through the desktop's launcher (a handler in
// this run's own XDG folders that only writes the link down). The UI is
// driven by its class and accessible names; __VANTREL_IPC__ only sets up and
// reads back.
//
//   VANTREL_BINARY=<build>/vantrel VANTREL_FAKE_LARK_CLI=<build>/tests/fakes/fake_lark_cli \
//     node --test tests/e2e/feishu.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { SETTINGS_GROUP, installRecordingHandler, makeClip, settingsFinders } from "./fixtures.mjs";
import { endSession, openWindow } from "./webdriver.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");
const fakeLarkCli = process.env.VANTREL_FAKE_LARK_CLI;
if (!fakeLarkCli) throw new Error("VANTREL_FAKE_LARK_CLI must name the built fake lark-cli");

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-feishu-"));
const dataHome = join(work, "data");
const configHome = join(work, "config");
const bin = join(work, "bin");
const dialogs = join(work, "dialogs.txt");
const opened = join(work, "opened.txt");

const BASE = "bascnE2eBase0001";
const ASSET_TABLE = "tblE2eAsset01";
const COMMENT_TABLE = "tblE2eComms01";
const RECORDS = `/open-apis/bitable/v1/apps/${BASE}/tables/${ASSET_TABLE}/records`;
const VERIFY_LINK = "https://accounts.feishu.cn/oauth/v1/device/verify?user_code=WXYZ-1234";
const RELEASE_PAGE = "https://github.com/vantrel/vantrel-desktop/releases/tag/v9.1.0";
const FEED_PATH = "/repos/vantrel/vantrel-desktop/releases/latest";

// --- the fake lark-cli --------------------------------------------------------

// Replies as the tool gives them: wrapped as {"ok":true,"data":{...}} where
// the tool wraps, bare where it does not.
const reply = (value) => JSON.stringify(value);
const VERSION = { argv: ["--version"], stdout: "lark-cli version 1.0.4\n" };
const statusRule = (ready) => ({
  argv: ["auth", "status", "--json"],
  stdout: reply({
    brand: "feishu",
    identities: { user: ready ? { available: true, status: "ready", userName: "张三" } : { available: false } },
  }),
});
// Record creates hand out recE2e1, recE2e2, ... in the order they come.
const recordIds = Array.from({ length: 8 }, (_, i) => `recE2e${i + 1}`);
const SIGNED_IN_RULES = [
  VERSION,
  statusRule(true),
  {
    argv: ["auth", "login", "--domain", "base", "--no-wait", "--json"],
    stdout: reply({
      ok: true,
      data: { verification_uri_complete: VERIFY_LINK, device_code: "dev-e2e-0001", user_code: "WXYZ-1234", expires_in: 600 },
    }),
  },
  { argv: ["auth", "login", "--device-code", "dev-e2e-0001", "--json"], stdout: reply({ ok: true }) },
  {
    argv: ["base", "+base-create"],
    stdout: reply({
      ok: true,
      data: { base: { base_token: BASE, url: `https://e2e.feishu.cn/base/${BASE}` }, table_id: ASSET_TABLE },
    }),
  },
  { argv: ["base", "+table-create"], stdout: reply({ ok: true, data: { table: { id: COMMENT_TABLE } } }) },
  {
    argv: ["api", "POST", RECORDS],
    replies: recordIds.map((id) => reply({ code: 0, msg: "success", data: { record: { record_id: id, fields: {} } } })),
  },
  { argv: ["api", "PUT"], stdout: reply({ code: 0, msg: "success", data: { record: { fields: {} } } }) },
];

function scenario(rules) {
  writeFileSync(join(bin, "lark-cli.scenario.json"), JSON.stringify({ rules }));
}

// Every run of the tool so far: {argv, entry, noProxy, stdinEof}.
function toolRuns() {
  const log = join(bin, "lark-cli.log.jsonl");
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

// --- the launcher and the release feed ----------------------------------------

const openedLinks = () => readFileSync(opened, "utf8").split("\n").filter(Boolean);

async function waitForOpened(link) {
  for (const start = Date.now(); Date.now() - start < 10000; await new Promise((r) => setTimeout(r, 100))) {
    if (openedLinks().includes(link)) return;
  }
  assert.fail(`the launcher never opened ${link}; opened: ${JSON.stringify(openedLinks())}`);
}

// The latest-release feed as the release host answers it, on loopback.
const feedRequests = [];
const feed = createServer((req, res) => {
  feedRequests.push({ method: req.method, url: req.url, headers: req.headers });
  if (req.method === "GET" && req.url === FEED_PATH) {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ tag_name: "v9.1.0", html_url: RELEASE_PAGE, body: "修复同步问题\n提升稳定性", draft: false }));
  } else {
    res.writeHead(404).end();
  }
});

// --- driving the page ----------------------------------------------------------

let driver;
const { element, button } = settingsFinders(() => driver, { enabledOnly: true });
const op = (name, args) => driver.op(name, args);

const FEISHU = "飞书多维表格同步";

const click = (id) => driver.session("POST", `/element/${id}/click`, {});

async function waitForRow(group, label, expected) {
  try {
    await driver.waitFor(
      `${SETTINGS_GROUP} const [group, label, expected] = ${JSON.stringify([group, label, expected])};
       const row = [...(groupOf(group)?.querySelectorAll(".setting-row") ?? [])]
         .find((r) => r.firstElementChild?.textContent.trim() === label);
       return row?.lastElementChild.textContent.trim() === expected;`,
    );
  } catch (error) {
    const rows = await driver.execute(
      `${SETTINGS_GROUP} return [...(groupOf(${JSON.stringify(group)})?.querySelectorAll(".setting-row") ?? [])].map((r) => r.textContent);`,
    );
    throw new Error(`${error.message}; rows: ${JSON.stringify(rows)}`);
  }
}

// The values of the Feishu group's advanced fields, by their labels.
function feishuFields() {
  return driver.execute(
    `${SETTINGS_GROUP} const fields = {};
     for (const label of groupOf(${JSON.stringify(FEISHU)})?.querySelectorAll("label.field") ?? []) {
       const control = label.querySelector("input, select");
       if (control) fields[label.firstChild.textContent.trim()] = control.value;
     }
     return fields;`,
  );
}

const waitForToast = (text) => driver.toast(text);

async function goTo(label, heading) {
  await click(await button(label === "设置与诊断" ? ".rail-foot" : ".rail nav", label));
  await driver.waitFor(`return document.querySelector(".screen-head h1")?.textContent === ${JSON.stringify(heading)};`);
}

before(async () => {
  mkdirSync(bin, { recursive: true });
  copyFileSync(fakeLarkCli, join(bin, "lark-cli"));
  chmodSync(join(bin, "lark-cli"), 0o755);
  scenario([VERSION, statusRule(false)]);
  installRecordingHandler({ work, dataHome, configHome, opened });
  writeFileSync(dialogs, "");
  await new Promise((resolve) => feed.listen(0, "127.0.0.1", resolve));

  driver = await openWindow(binary, {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: configHome,
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
    VANTREL_TEST_RELEASE_FEED_URL: `http://127.0.0.1:${feed.address().port}${FEED_PATH}`,
  }, { rect: { width: 1280, height: 900 } });
});

after(async () => {
  await endSession(driver);
  feed.closeAllConnections?.();
  await new Promise((resolve) => feed.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

describe("feishu", () => {
  it("signs in through lark-cli and creates the base from the settings page, which then shows it bound", async () => {
    await goTo("设置与诊断", "设置与诊断");
    await waitForRow(FEISHU, "飞书登录状态", "待一键授权");
    await waitForRow(FEISHU, "表格同步状态", "尚未绑定多维表格");

    // The user confirms in the browser: from now on the tool reports a ready user.
    scenario(SIGNED_IN_RULES);
    await click(await button(`group:${FEISHU}`, "一键授权飞书"));
    await waitForToast("飞书授权成功");
    await waitForRow(FEISHU, "飞书登录状态", "已授权 · 张三");
    await waitForOpened(VERIFY_LINK);

    await click(await button(`group:${FEISHU}`, "一键自动建表并开启同步"));
    await waitForToast("已自动创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步");
    await waitForRow(FEISHU, "表格同步状态", "已绑定 · 自动同步已开");

    const argvs = toolRuns().map((run) => run.argv);
    const login = argvs.findIndex((a) => a.join(" ") === "auth login --domain base --no-wait --json");
    assert.ok(login >= 0, JSON.stringify(argvs));
    assert.deepEqual(argvs[login + 1], ["auth", "login", "--device-code", "dev-e2e-0001", "--json"]);
    const create = argvs.find((a) => a[1] === "+base-create");
    assert.deepEqual(create.slice(0, 6), ["base", "+base-create", "--as", "user", "--name", "Vantrel 内容资产库"]);
    const table = argvs.find((a) => a[1] === "+table-create");
    assert.deepEqual(table.slice(0, 8), ["base", "+table-create", "--as", "user", "--base-token", BASE, "--name", "笔记评论库"]);
    assert.ok(toolRuns().every((run) => run.noProxy === "1" && run.stdinEof), "every run without proxy and with stdin closed");

    // What is stored, as a fresh page draws it: away and back rebuilds the form from the snapshot.
    const { feishu } = await op("snapshot");
    assert.deepEqual(
      [feishu.mode, feishu.baseToken, feishu.assetTableId, feishu.commentTableId, feishu.autoSync],
      ["cli", BASE, ASSET_TABLE, COMMENT_TABLE, true],
    );
    await goTo("爆款选品台", "爆款选品台");
    await goTo("设置与诊断", "设置与诊断");
    await waitForRow(FEISHU, "表格同步状态", "已绑定 · 自动同步已开");
    const fields = await feishuFields();
    assert.equal(fields["App Token"], BASE);
    assert.equal(fields["作品主表 ID（必填）"], ASSET_TABLE);
    assert.equal(fields["评论子表 ID（选填）"], COMMENT_TABLE);
    assert.equal(fields["同步通道"], "cli");
  });

  it("writes the works chosen on the board as records, and updates them in place the next time", async () => {
    const assets = [];
    for (const name of ["探店一", "探店二", "探店三"]) {
      const clip = join(work, `${name}.mp4`);
      makeClip(clip, { size: "160x120", seconds: 1 });
      appendFileSync(dialogs, `${JSON.stringify(clip)}\n`);
      assets.push(await op("import"));
    }
    const [first, , third] = assets;
    const key = (asset) => `local:${asset.id}`;
    const before = toolRuns().length;

    await goTo("爆款选品台", "爆款选品台");
    // The works were imported behind the page's back: aim once the board shows
    // all three (a card that arrives later moves the others).
    await driver.waitFor(`return ${JSON.stringify(assets.map((a) => a.title))}
      .every((t) => document.querySelector(\`input[aria-label="选择 \${t}"]\`));`);
    for (const asset of [first, third]) {
      await driver.clickUncovered(`document.querySelector(${JSON.stringify(`input[aria-label="选择 ${asset.title}"]`)})`);
    }
    await driver.waitFor(`return document.querySelector('[aria-label="批量操作"] b')?.textContent === "已选 2 项";`);
    await click(await button('[aria-label="批量操作"]', "同步飞书"));
    await waitForToast("飞书同步完成：新增 2 条、更新 0 条");
    await driver.waitFor(`return !document.querySelector('[aria-label="批量操作"]');`);

    const writes = toolRuns().slice(before).filter((run) => run.argv[0] === "api");
    assert.deepEqual(
      writes.map((run) => run.argv.slice(0, 5)),
      [["api", "POST", RECORDS, "--as", "user"], ["api", "POST", RECORDS, "--as", "user"]],
    );
    const sent = writes.map((run) => {
      assert.equal(run.argv[5], "--data");
      return JSON.parse(run.argv[6]).fields;
    });
    assert.deepEqual(sent.map((fields) => fields["唯一键"]).sort(), [key(first), key(third)].sort());
    assert.deepEqual(sent.map((fields) => fields["作品标题"]).sort(), [first.title, third.title].sort());

    // The second time the logged record is updated, not created again.
    const againFrom = toolRuns().length;
    await click(await element(`return document.querySelector(${JSON.stringify(`input[aria-label="选择 ${third.title}"]`)});`));
    await click(await button('[aria-label="批量操作"]', "同步飞书"));
    await waitForToast("飞书同步完成：新增 0 条、更新 1 条");
    const again = toolRuns().slice(againFrom).filter((run) => run.argv[0] === "api");
    const thirdRecord = recordIds[sent.findIndex((fields) => fields["唯一键"] === key(third))];
    assert.deepEqual(again.map((run) => run.argv.slice(0, 3)), [["api", "PUT", `${RECORDS}/${thirdRecord}`]]);
    assert.equal(JSON.parse(again[0].argv[6]).fields["唯一键"], key(third));
  });

  it("shows a newer release from the feed and opens its page through the launcher", async () => {
    await goTo("设置与诊断", "设置与诊断");
    await click(await button("group:版本与诊断", "检查更新"));
    await waitForToast("发现新版本 v9.1.0");
    await driver.waitFor(
      `${SETTINGS_GROUP} return groupOf("版本与诊断")?.querySelector(".release-notes")?.textContent === "修复同步问题\\n提升稳定性";`,
    );
    const request = feedRequests.at(-1);
    assert.equal(request.url, FEED_PATH);
    assert.equal(request.headers["user-agent"], `Vantrel/${(await op("snapshot")).appVersion}`);
    assert.equal(request.headers.accept, "application/vnd.github+json");

    await click(await button("group:版本与诊断", "下载 v9.1.0"));
    await waitForOpened(RELEASE_PAGE);
    assert.deepEqual(openedLinks(), [VERIFY_LINK, RELEASE_PAGE]);
  });
});
