// Benchmarks of the front end's engines, run by hand:
//
//   node bench/engines_bench.mjs                      # Node (V8) only
//   xvfb-run -a node bench/engines_bench.mjs build/test/vantrel   # plus the real window (WebKit)
//
// 1. write_stored_zip of 200 MiB of entries (CRC included) against copying the
//    same bytes into one new array (the writer too fills a new array), into an
//    array already allocated, and crc32 alone.
// 2. export_batch_summary of 10,000 sources to XLSX.
// 3. match_compliance over a 15,000-character text, all five fields.
// 4. normalize_capture of a 4 MiB intercepted Douyin list of about 200 works
//    against JSON.parse of the same text: in Node, and with a binary given, in
//    the program's window (WebKit's JavaScript engine).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { WEB_DIR, bundleEnginesForBrowser, withEngineModules } from "../tests/web/engine_modules.mjs";
import { startDriver } from "../tests/e2e/webdriver.mjs";

const binary = process.argv[2];
const RUNS = Number(process.env.RUNS ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const MiB = 1024 * 1024;
const rules = JSON.parse(readFileSync(join(WEB_DIR, "src/engines/fixtures/built_in_rules.json"), "utf8"));

function timed(fn, runs = RUNS) {
  const times = [];
  let result;
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    result = fn();
    times.push(performance.now() - start);
  }
  return { ms: median(times), result };
}

// About 200 works and 4 MiB, shaped like the platform's list replies: signed
// media links of about 350 characters, and the many members the normaliser
// does not read (music, author details, text marks, flags).
function douyin_capture() {
  const works = [];
  const link = (host, tag, id, k) =>
    `https://v${k}-${host}/${tag}${id.slice(-8)}/6650a1b2/video/tos/cn/tos-cn-ve-15c001-alinc2/oAbCdEfGhIjKlMnOpQrStUvWx${k}/` +
    `?a=6383&ch=26&cr=3&dr=0&lr=all&cd=0%7C0%7C0%7C3&cv=1&br=1234&bt=1234&cs=0&ds=4&ft=abcDEFghIJ&mime_type=video_mp4&qs=0` +
    `&rc=ZGQ6aDs0ZmVlOzg1ZDpoZUBpM3A5cjw6ZnBkbjMzNGkzM0A0&btag=80000e00028000&dy_q=1700000000&l=20231114221320${id.slice(-6)}`;
  const urls = (host, tag, id) => Array.from({ length: 3 }, (_, k) => link(host, tag, id, k));
  for (let i = 0; works.length < 200; i++) {
    const id = String(7300000000000000000n + BigInt(i));
    works.push({
      aweme_id: id,
      desc: `作品 ${i} #咖啡[话题]# ${"描述文字".repeat(20)}`,
      create_time: 1700000000 + i,
      author: {
        uid: "1", sec_uid: "MS4wLjABAAAA", nickname: "咖啡小店", follower_count: 20000, signature: "签名".repeat(30),
        avatar_thumb: { uri: "avatar", url_list: urls("p3-pc.douyinpic.com", "avatar", id) },
        cover_url: [{ uri: "c", url_list: urls("p3-pc.douyinpic.com", "usercover", id) }],
      },
      music: { id: 1, title: "原声".repeat(5), author: "咖啡小店", play_url: { url_list: urls("sf3-cdn-tos.douyinstatic.com", "music", id) }, cover_hd: { url_list: urls("p3-pc.douyinpic.com", "musiccover", id) } },
      statistics: { digg_count: 1000 + i, comment_count: 5, collect_count: 30, share_count: 2, play_count: 0, admire_count: 0 },
      video: {
        duration: 15000, width: 1080, height: 1920, ratio: "1080p", is_h265: 0,
        cover: { uri: "cover", url_list: urls("p3-sign.douyinpic.com", "cover", id) },
        origin_cover: { uri: "origin", url_list: urls("p3-sign.douyinpic.com", "origin", id) },
        dynamic_cover: { uri: "dyn", url_list: urls("p3-sign.douyinpic.com", "dynamic", id) },
        play_addr: { uri: "play", url_list: urls("web.douyinvod.com", "play", id), width: 1080, height: 1920, data_size: 4000000 },
        download_addr: { uri: "dl", url_list: urls("web.douyinvod.com", "download", id) },
        bit_rate: Array.from({ length: 3 }, (_, g) => ({
          gear_name: `normal_${720 + g * 180}_0`, quality_type: g, bit_rate: 1e6 * (g + 1), is_h265: g % 2, is_bytevc1: g % 2, FPS: 30,
          play_addr: { uri: `g${g}`, url_list: urls("web.douyinvod.com", `gear${g}`, id), width: 720, height: 1280, data_size: 3000000, file_hash: "f".repeat(32) },
        })),
      },
      text_extra: Array.from({ length: 8 }, (_, t) => ({ hashtag_name: `话题${t}`, hashtag_id: String(1e15 + t), start: t, end: t + 2, type: 1, is_commerce: false })),
      risk_infos: { vote: false, warn: false, risk_sink: false, type: 0, content: "" },
      status: { is_delete: false, allow_share: true, private_status: 0, in_reviewing: false, reviewed: 1 },
      share_info: { share_url: `https://www.iesdouyin.com/share/video/${id}/`, share_link_desc: "复制此链接，打开抖音搜索，直接观看视频！".repeat(2) },
      video_tag: [{ tag_id: 1, tag_name: "美食", level: 1 }, { tag_id: 2, tag_name: "饮品", level: 2 }],
      suggest_words: { suggest_words: [{ words: Array.from({ length: 5 }, (_, w) => ({ word: `相关搜索${w}`, word_id: String(w), info: "{}" })) }] },
      comment_list: Array.from({ length: 3 }, (_, c) => ({ cid: String(c), text: "精选评论的文字内容".repeat(8), user: { nickname: `评论者${c}`, avatar_thumb: { url_list: urls("p3-pc.douyinpic.com", "commenter", id) } } })),
    });
  }
  return {
    protocolVersion: 1,
    platform: "douyin",
    scene: "creator",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    pageUrl: "https://www.douyin.com/user/MS4wLjABAAAA",
    ruleVersion: "2026.12.11.1",
    capturedAt: "2026-12-17T10:00:00.000Z",
    rawPayload: { status_code: 0, aweme_list: works },
  };
}

function compliance_text() {
  const sentence = "今天给大家分享一款咖啡机，口感不错，操作简单，适合新手在家使用。欢迎评论区交流心得体会。";
  let text = "";
  while (text.length < 15_000) text += sentence;
  return text.slice(0, 14_950) + "全网最低价，最佳选择，vx: abc12345，电话13812345678";
}

const report = [];
await withEngineModules(async (load) => {
  const E = await load("/src/engines/index.ts");

  // 1. ZIP of 200 MiB.
  const entries = Array.from({ length: 200 }, (_, i) => {
    const bytes = new Uint8Array(MiB);
    for (let k = 0; k < bytes.length; k += 4096) bytes[k] = (i + k) & 0xff;
    return { name: `part-${i}.bin`, bytes };
  });
  const total = 200 * MiB;
  const copy = timed(() => {
    const out = new Uint8Array(total + 200 * 100);
    let at = 0;
    for (const entry of entries) {
      out.set(entry.bytes, at);
      at += entry.bytes.length;
    }
    return out.length;
  });
  const reused = new Uint8Array(total);
  const warm_copy = timed(() => {
    let at = 0;
    for (const entry of entries) {
      reused.set(entry.bytes, at);
      at += entry.bytes.length;
    }
    return at;
  });
  const crc = timed(() => entries.reduce((acc, entry) => acc ^ E.crc32(entry.bytes), 0));
  const zip = timed(() => E.write_stored_zip(entries).length);
  const speed = (ms) => `${(total / MiB / (ms / 1000)).toFixed(0)} MiB/s`;
  report.push(`write_stored_zip 200 MiB: ${zip.ms.toFixed(0)} ms (${speed(zip.ms)}); memory copy ${copy.ms.toFixed(0)} ms (${speed(copy.ms)}); ratio ${(copy.ms / zip.ms).toFixed(2)}x of copy speed; copy into an allocated array ${speed(warm_copy.ms)}; crc32 alone ${speed(crc.ms)}`);

  // 2. Batch summary of 10k sources.
  const sources = Array.from({ length: 10_000 }, (_, i) => ({
    title: `作品标题 ${i}`,
    fullText: `第一段正文 ${i}\n${"这是一段转写的文字。".repeat(30)}`,
    segments: [],
    ocr: [{ frameIndex: 0, timestampMs: 1000, text: `画面文字 ${i}` }],
    meta: { platform: "抖音", author: "作者", url: `https://www.douyin.com/video/${i}`, publishedAt: "2024-05-01T08:30:00.000Z", likes: i, comments: 3, collects: 2, shares: 1, likeToFansRatio: 0.1, collectToLikeRatio: i ? 2 / i : null },
  }));
  const summary = timed(() => E.export_batch_summary("xlsx", sources).bytes.length, 3);
  report.push(`export_batch_summary 10,000 sources to XLSX: ${summary.ms.toFixed(0)} ms (${(summary.result / MiB).toFixed(1)} MiB)`);

  // 3. Compliance over 15,000 characters.
  const text = compliance_text();
  const input = { title: text.slice(0, 40), descText: text.slice(0, 1000), transcriptText: text, ocrText: text.slice(0, 2000), polishedText: text };
  for (const platform of ["douyin", "xiaohongshu", "wechat_channels"]) {
    const match = timed(() => E.match_compliance({ transcriptText: text }, platform).hits.length, 50);
    const all = timed(() => E.match_compliance(input, platform).hits.length, 50);
    report.push(`match_compliance ${platform}, 15,000 characters: ${match.ms.toFixed(2)} ms (${match.result} hits); five fields: ${all.ms.toFixed(2)} ms`);
  }

  // 4. normalize_capture in Node.
  const capture_text = JSON.stringify(douyin_capture());
  const parse = timed(() => JSON.parse(capture_text), 9);
  const normalise = timed(() => E.normalize_capture(JSON.parse(capture_text), rules, "c").assets.length, 9);
  const only = timed(() => E.normalize_capture(parse.result, rules, "c").assets.length, 9);
  report.push(
    `normalize_capture Node, ${(Buffer.byteLength(capture_text) / MiB).toFixed(2)} MiB, ${only.result} works: JSON.parse ${parse.ms.toFixed(1)} ms, ` +
      `normalise ${only.ms.toFixed(1)} ms (${(only.ms / parse.ms).toFixed(2)}x of JSON.parse; parse + normalise ${normalise.ms.toFixed(1)} ms)`,
  );

  // 4b. The same in the program's window.
  if (binary) {
    const work = mkdtempSync(join(tmpdir(), "vantrel-bench-engines-"));
    const dialogs = join(work, "dialogs.txt");
    writeFileSync(dialogs, "");
    const driver = await startDriver({ ...process.env, XDG_DATA_HOME: join(work, "data"), VANTREL_TEST_DIALOGS: dialogs, VANTREL_BRIDGE_PORTS: "0" });
    try {
      await driver.newSession(binary, ["--automation"]);
      await driver.setTimeouts({ script: 120000 });
      await driver.waitFor("return document.readyState === 'complete' && !!window.__VANTREL_IPC__");
      await driver.execute(`${await bundleEnginesForBrowser()}\nwindow.VantrelEngines = VantrelEngines; return true;`);
      const figures = await driver.execute(
        `const [text, rules, runs] = arguments;
         const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
         const parse = [], normalise = [];
         let count = 0;
         for (let i = 0; i < runs; i++) {
           let t = performance.now();
           const envelope = JSON.parse(text);
           parse.push(performance.now() - t);
           t = performance.now();
           count = window.VantrelEngines.normalize_capture(envelope, rules, "c").assets.length;
           normalise.push(performance.now() - t);
         }
         return { parse: median(parse), normalise: median(normalise), count };`,
        [capture_text, rules, 9],
      );
      report.push(
        `normalize_capture WebKit, ${figures.count} works: JSON.parse ${figures.parse.toFixed(1)} ms, normalise ${figures.normalise.toFixed(1)} ms ` +
          `(${(figures.normalise / figures.parse).toFixed(2)}x of JSON.parse)`,
      );
    } finally {
      await driver.deleteSession().catch(() => {});
      driver.stop();
      rmSync(work, { recursive: true, force: true });
    }
  }
});
for (const line of report) console.log(line);
