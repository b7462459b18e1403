// The page's side of a poll after one work changed, run by hand:
//
//   node bench/snapshot_merge_bench.mjs
//
// At 10,000 and 100,000 works (documents shaped as the back end sends them,
// about 1.3 KB each, and one job per ten works): JSON.parse of the whole
// snapshot (what the page did on every poll after a change) against
// JSON.parse of the reply that carries one changed work plus merge_changes
// into the held snapshot (what it does now; the reply says where the held
// list has the work, as the window does for a page holding its last reply).
// Node (V8); medians of RUNS runs.
import { performance } from "node:perf_hooks";
import { withEngineModules } from "../tests/web/engine_modules.mjs";

const RUNS = Number(process.env.RUNS ?? 7);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function work(i) {
  const date = new Date(Date.UTC(2024, 0, 1) + i * 60000).toISOString();
  return {
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    collectionId: "c1",
    platform: "douyin",
    workId: String(7300000000000000000n + BigInt(i)),
    isPublicWork: true,
    contentType: "video",
    sourceScene: "search",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    url: `https://www.douyin.com/video/${i}`,
    authorId: `MS4wLjABAAAA${i}`,
    authorName: "作者" + (i % 500),
    title: "火锅探店 招牌毛肚真不错 ".repeat(2) + i,
    descText: "今天去了一家很火的火锅店，排队两个小时，味道确实不错。".repeat(3),
    tags: ["美食", "探店", "火锅"],
    coverUrl: `https://p3-sign.douyinpic.com/tos-cn-i-0813/${i}~tplv-dy-resize-origshort-autoq-75:330.jpeg`,
    publishedAt: date,
    durationMs: 35000 + i,
    metrics: { likes: i * 3, comments: i, collects: i * 2, shares: i, authorFans: 10000, likeToFansRatio: 0.3, collectToLikeRatio: 0.6 },
    originalDetached: false,
    mediaCandidates: [{ index: 0, url: `https://v3-web.douyinvod.com/${i}/video/tos/cn/mp4`, width: 1080, height: 1920 }],
    contentHash: null,
    mediaLocalPath: i % 2 ? `/home/u/.local/share/Vantrel/media/${i}.mp4` : null,
    localImages: [],
    capturedComments: i % 7,
    audioLocalPath: null,
    status: "ready",
    errorCode: null,
    errorMessage: null,
    createdAt: date,
    updatedAt: date,
  };
}

function snapshot(n) {
  const assets = [];
  for (let i = n - 1; i >= 0; i -= 1) assets.push(work(i));
  const jobs = [];
  for (let i = 0; i < n; i += 10) {
    jobs.push({ id: `j${i}`, assetId: assets[i].id, type: "asr_cloud", key: `k${i}`, status: "completed", checkpoint: {} });
  }
  return {
    assets,
    rules: { ruleVersion: "builtin", platforms: {} },
    port: 47321,
    appVersion: "1.5.3",
    settings: { cache: "/c", autoDelete: false, hotFolder: null },
    feishu: { mode: "cli" },
    collections: [{ id: "c1", name: "合集" }],
    glossary: [],
    creatorAccounts: [],
    publishDrafts: [],
    pairings: [],
    captures: [],
    personas: [],
    jobs,
  };
}

await withEngineModules(async (load) => {
  const { merge_changes } = await load("/src/lib/snapshot_changes.ts");
  for (const n of [10000, 100000]) {
    const before = snapshot(n);
    const wholeText = JSON.stringify(before);
    const held = JSON.parse(wholeText);
    // One work edited: it moves to the front.
    const changed = { ...work(Math.floor(n / 2)), title: "改过的标题", updatedAt: "2099-01-01T00:00:00.000Z" };
    const after = { ...before, assets: [changed, ...before.assets.filter((a) => a.id !== changed.id)] };
    const afterText = JSON.stringify(after);
    const from = [before.assets.findIndex((a) => a.id === changed.id)];
    const changesText = JSON.stringify({ ...after, assets: [changed], delta: { base: "t1", count: n, at: [0], from, removed: [] } });
    const whole = [];
    const changes = [];
    let merged;
    for (let r = 0; r < RUNS; r += 1) {
      let t = performance.now();
      JSON.parse(afterText);
      whole.push(performance.now() - t);
      t = performance.now();
      merged = merge_changes(held, "t1", JSON.parse(changesText));
      changes.push(performance.now() - t);
    }
    if (JSON.stringify(merged) !== afterText) throw new Error("merged snapshot differs from the whole one");
    console.log(
      `${n} works: whole reply ${(afterText.length / 1e6).toFixed(1)} MB parsed in ${median(whole).toFixed(1)} ms; ` +
        `changes ${(changesText.length / 1e6).toFixed(2)} MB parsed and merged in ${median(changes).toFixed(1)} ms`,
    );
  }
});
