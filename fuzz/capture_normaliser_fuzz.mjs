// Mutation fuzzing of the front end's capture normaliser (the page reads every
// capture the extension posts with it), run by hand:
//
//   node fuzz/capture_normaliser_fuzz.mjs [SECONDS] [SEED]
//
// Seeds are the engines' capture fixtures (web/src/engines/fixtures), page
// markup included. Each round mutates a seed (replaces, removes or duplicates
// members, swaps in values from other seeds, cuts and splices texts) and
// checks what must hold for any capture: normalize_capture fails only with the
// refusal, every asset has a work id, no work id twice, links absolute;
// extract_capture_comments never fails and gives no comment without id,
// work id or content. A failing input is written to capture_normaliser_crash.json.
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { WEB_DIR, withEngineModules } from "../tests/web/engine_modules.mjs";

const seconds = Number(process.argv[2] ?? 60);
let state = Number(process.argv[3] ?? Date.now()) >>> 0 || 1;
const random = () => {
  // xorshift32: reproducible runs from the printed seed.
  state ^= state << 13;
  state ^= state >>> 17;
  state ^= state << 5;
  return (state >>> 0) / 0x1_0000_0000;
};
const pick = (list) => list[Math.floor(random() * list.length)];

const { JSDOM } = createRequire(join(WEB_DIR, "package.json"))("jsdom");
globalThis.DOMParser = new JSDOM("").window.DOMParser;

const fixtures = join(WEB_DIR, "src/engines/fixtures");
const rules = JSON.parse(readFileSync(join(fixtures, "built_in_rules.json"), "utf8"));
const seeds = readdirSync(fixtures)
  .filter((name) => name.endsWith(".json") && !name.includes("rules") && !name.includes(".cards."))
  .map((name) => JSON.parse(readFileSync(join(fixtures, name), "utf8")));
for (const page of ["l2_douyin.html", "l2_xiaohongshu.html"]) {
  const base = seeds.find((seed) => seed.captureLayer === "L2_DOM_FALLBACK");
  seeds.push({ ...base, platform: page.includes("douyin") ? "douyin" : "xiaohongshu", rawPayload: { html: readFileSync(join(fixtures, page), "utf8") } });
  seeds.at(-1).pageUrl = page.includes("douyin") ? "https://www.douyin.com/user/x" : "https://www.xiaohongshu.com/explore/abc?xsec_token=ABCDEFGH";
}

// Every value found in the seeds, to splice in elsewhere.
const pool = [];
const gather = (value) => {
  pool.push(value);
  if (value && typeof value === "object") for (const inner of Object.values(value)) gather(inner);
};
seeds.forEach(gather);
const odd = [null, true, 0, -1, 1.5, 2 ** 53, "", " ", "1.2万", "http://p3.douyinpic.com/x.jpg", "https://u@www.douyin.com/video/1",
  "javascript:alert(1)", "__proto__", "constructor", "2024-05-01T08:30:00Z", "9".repeat(40), [], {}, [[[[[[[[[["https://a.xhscdn.com/deep"]]]]]]]]]]];

function mutate_text(text) {
  const at = Math.floor(random() * (text.length + 1));
  switch (Math.floor(random() * 4)) {
    case 0: return text.slice(0, at);
    case 1: return text.slice(at);
    case 2: return text.slice(0, at) + pick(["<", ">", "\"", "'", "#", "[话题]#", "%", "\ud800", "\u0000", "/../", "?modal_id=1"]) + text.slice(at);
    default: return text + text.slice(0, at);
  }
}

function mutate(value, depth = 0) {
  if (random() < 0.15 || depth > 12) {
    const r = random();
    if (r < 0.4) return structuredClone(pick(pool));
    if (r < 0.7) return pick(odd);
    if (typeof value === "string") return mutate_text(value);
    return value;
  }
  if (Array.isArray(value)) {
    const copy = value.map((element) => (random() < 0.5 ? mutate(element, depth + 1) : element));
    if (random() < 0.2 && copy.length > 0) copy.push(copy[0]);
    if (random() < 0.1) copy.splice(Math.floor(random() * copy.length), 1);
    return copy;
  }
  if (value && typeof value === "object") {
    const copy = {};
    for (const [key, inner] of Object.entries(value)) {
      if (random() < 0.05) continue;
      copy[key] = random() < 0.5 ? mutate(inner, depth + 1) : inner;
    }
    if (random() < 0.05) copy[pick(["__proto__", "constructor", "comments", "data", "note", "cards", "domComments"])] = structuredClone(pick(pool));
    return copy;
  }
  return typeof value === "string" && random() < 0.3 ? mutate_text(value) : value;
}

function check(E, capture) {
  let result;
  try {
    result = E.normalize_capture(capture, rules, "c");
  } catch (error) {
    if (!(error instanceof Error) || error.message !== E.CAPTURE_REFUSED) throw error;
  }
  if (result) {
    const ids = new Set();
    for (const asset of result.assets) {
      if (asset.workId === "" || ids.has(asset.workId)) throw new Error(`bad work id ${asset.workId}`);
      ids.add(asset.workId);
      new URL(asset.url);
      for (const candidate of asset.mediaCandidates) if (!/^https?:\/\//.test(candidate.url)) throw new Error("bad media link");
    }
    if (!(result.emptyRate >= 0 && result.emptyRate <= 1)) throw new Error(`bad empty rate ${result.emptyRate}`);
  }
  const comments = E.extract_capture_comments(capture);
  for (const comment of comments.comments) {
    if (comment.id === "" || comment.workId === "" || comment.content === "") throw new Error("bad comment");
  }
  return result ? 1 : 0;
}

await withEngineModules(async (load) => {
  const E = await load("/src/engines/capture.ts");
  console.log(`seed ${state}, ${seeds.length} seed captures, ${seconds} s`);
  const end = Date.now() + seconds * 1000;
  let rounds = 0;
  let accepted = 0;
  while (Date.now() < end) {
    const capture = mutate(pick(seeds));
    try {
      accepted += check(E, capture);
    } catch (error) {
      writeFileSync("capture_normaliser_crash.json", JSON.stringify(capture));
      console.error(`round ${rounds}: ${error.stack}\ninput written to capture_normaliser_crash.json`);
      process.exitCode = 1;
      return;
    }
    rounds += 1;
  }
  console.log(`${rounds} rounds, ${accepted} captures normalised, no failure`);
});
