// Kill cycles: the program is started in its window, given a mixed load
// through its page (local imports, audio and frame extraction with the real
// ffmpeg, transcript versions naming the frames, deletions, hot-folder drops
// taken by its poller) and killed with SIGKILL at a random moment, again and
// again on one library. Then every file in the media cache is made older than
// the start-up sweep's age and the program started once more: after that
// start the cache must hold no file of the program's own naming that no row
// names, and the database must pass its integrity check.
//
// Shared by tests/e2e/kill_cycles.test.mjs (a short run) and
// bench/kill_cycles.mjs (a long run by hand, with figures).
import { execFileSync } from "node:child_process";
import { copyFileSync, appendFileSync, mkdirSync, readdirSync, lstatSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { childProcesses, endSession, openWindow } from "./webdriver.mjs";
import { makeClip } from "./fixtures.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pick = (list) => list[Math.floor(Math.random() * list.length)];

// The start-up sweep's age (STALE_TEMP_AGE) and a margin.
const SWEEP_AGE_SECONDS = 600;

// Lists, with the real SQLite of python3, what the check needs: the integrity
// check, every path a row names, and the asset ids.
const INSPECT = String.raw`
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
named = [r[0] for r in db.execute("""
SELECT path FROM asset_files UNION SELECT path FROM cached_covers UNION SELECT path FROM pending_file_cleanup
UNION SELECT f.value FROM checkpoints c, json_each(iif(json_valid(c.data), c.data, '{}'), '$.frames') f
WHERE f.type='text'""")]
assets = [r[0] for r in db.execute("SELECT id FROM assets")]
print(json.dumps({"integrity": integrity, "named": named, "assets": assets}))
`;

export function inspectLibrary(dataRoot) {
  const out = execFileSync("python3", ["-c", INSPECT, join(dataRoot, "vantrel.sqlite3")], { encoding: "utf8" });
  return JSON.parse(out);
}

const MANAGED = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.(mp4|mov|m4v|mkv|mp3|wav|m4a|jpg|png|jpeg|webm|webp)$/;
const TEMP = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.part$/;
const FRAMES = /^\.frames-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// What the cache holds: files of the program's own naming that no row
// names, temporary files and frame folders, and all other entries.
export function surveyCache(cache, named) {
  const namedSet = new Set(named.map((p) => p.toLowerCase()));
  const survey = { unnamed: [], temporary: [], frameFolders: [], named: 0, other: [], bytesUnnamed: 0 };
  for (const name of readdirSync(cache)) {
    const path = join(cache, name);
    const st = lstatSync(path);
    if (MANAGED.test(name) && st.isFile()) {
      if (namedSet.has(path.toLowerCase())) {
        survey.named += 1;
      } else {
        survey.unnamed.push(name);
        survey.bytesUnnamed += st.size;
      }
    } else if (TEMP.test(name)) {
      survey.temporary.push(name);
    } else if (FRAMES.test(name)) {
      survey.frameFolders.push(name);
    } else {
      survey.other.push(name);
    }
  }
  return survey;
}

// Moves every entry of the cache (and of its frame folders) back in time by
// more than the sweep's age, as if the next start came much later.
function ageCache(cache) {
  const then = new Date(Date.now() - (SWEEP_AGE_SECONDS + 120) * 1000);
  const age = (path) => {
    const st = lstatSync(path);
    if (st.isSymbolicLink()) return;
    if (st.isDirectory()) for (const name of readdirSync(path)) age(join(path, name));
    utimesSync(path, then, then);
  };
  for (const name of readdirSync(cache)) age(join(cache, name));
}

function programPid(driver) {
  const programs = childProcesses(driver.child.pid).filter((p) => p.name === "vantrel");
  if (programs.length !== 1) throw new Error(`expected one program, found ${JSON.stringify(programs)}`);
  return programs[0].pid;
}

// Page operations of the load, each a promise that never rejects.
function loadOps(driver, state, clips, hot) {
  const op = (name, args) =>
    driver.invoke("vantrel", { op: name, args }).then(
      (reply) => {
        state.counts[name] = (state.counts[name] ?? 0) + 1;
        return reply;
      },
      () => ({ ok: false }),
    );
  return {
    async importClip() {
      const reply = await op("import", {});
      if (reply.ok && reply.value?.id) state.acknowledged.add(reply.value.id);
    },
    async audio() {
      if (state.acknowledged.size === 0) return;
      await op("media", { assetId: pick([...state.acknowledged]), kind: "audio" });
    },
    async framesAndVersion() {
      if (state.acknowledged.size === 0) return;
      const assetId = pick([...state.acknowledged]);
      const frames = await op("media", { assetId, kind: "frames" });
      if (!frames.ok) return;
      const paths = frames.value?.paths ?? [];
      await op("saveVersion", {
        assetId, kind: "machine_raw", engineName: "kill-cycles", fullText: "第一句",
        segments: [{ seq: 0, startMs: 0, endMs: 1000, text: "第一句" }],
        ocr: paths.map((imagePath, frameIndex) => ({ frameIndex, imagePath, text: "字幕", timestampMs: frameIndex * 1000 })),
      });
    },
    async remove() {
      if (state.acknowledged.size < 4) return;
      // Out of the acknowledged set before the call: a kill after its commit
      // and before its reply must not count the asset as lost.
      const assetId = pick([...state.acknowledged]);
      state.acknowledged.delete(assetId);
      await op("deleteAsset", { assetId });
    },
    async drop() {
      // A new clip in the hot folder: copied, then made unique, so each is a
      // new import for the poller.
      const name = `drop-${randomBytes(6).toString("hex")}.mp4`;
      copyFileSync(pick(clips), join(hot, name));
      appendFileSync(join(hot, name), randomBytes(64));
      state.counts.drop = (state.counts.drop ?? 0) + 1;
    },
  };
}

// Runs `cycles` kill cycles in `work` with the program `binary` and returns
// the figures of the final check.
export async function runKillCycles({ binary, work, cycles, log = () => {} }) {
  const dataHome = join(work, "data");
  const dataRoot = join(dataHome, "Vantrel");
  const hot = join(work, "hot");
  const dialogs = join(work, "dialogs.txt");
  mkdirSync(hot, { recursive: true });
  const clips = [0, 1, 2].map((i) => {
    const path = join(work, `clip-${i}.mp4`);
    makeClip(path, { seconds: 4 + i, tone: true, size: "160x120" });
    return path;
  });
  const env = { ...process.env, XDG_DATA_HOME: dataHome, VANTREL_TEST_DIALOGS: dialogs, VANTREL_BRIDGE_PORTS: "0" };
  const state = { acknowledged: new Set(), counts: {}, kills: 0 };

  // The hot folder is chosen once; its setting outlives the kills.
  writeFileSync(dialogs, JSON.stringify(hot) + "\n");
  {
    const driver = await openWindow(binary, env);
    const reply = await driver.invoke("vantrel", { op: "hotFolderPick", args: {} });
    if (!reply.ok) throw new Error(`hotFolderPick: ${reply.error}`);
    await endSession(driver);
  }

  const started = Date.now();
  for (let cycle = 0; cycle < cycles; cycle += 1) {
    // Every file dialog of this run picks a clip to import.
    writeFileSync(dialogs, Array.from({ length: 200 }, () => JSON.stringify(pick(clips))).join("\n") + "\n");
    const driver = await openWindow(binary, env);
    const pid = programPid(driver);
    const ops = loadOps(driver, state, clips, hot);
    const kinds = [ops.importClip, ops.importClip, ops.audio, ops.framesAndVersion, ops.remove, ops.drop];
    let running = true;
    const workers = Array.from({ length: 4 }, async () => {
      while (running) await pick(kinds)();
    });
    // The kill lands anywhere from the first operations to well into the load.
    await sleep(300 + Math.random() * 3500);
    process.kill(pid, "SIGKILL");
    state.kills += 1;
    running = false;
    await Promise.race([Promise.allSettled(workers), sleep(5000)]);
    await endSession(driver);
    log(`cycle ${cycle + 1}/${cycles}: ${state.acknowledged.size} acknowledged assets`);
  }
  const cyclesMs = Date.now() - started;

  const cache = join(dataRoot, "media");
  const before = surveyCache(cache, inspectLibrary(dataRoot).named);
  ageCache(cache);

  // The next start, much later: its sweep runs before the window is ready.
  const startedAt = Date.now();
  const driver = await openWindow(binary, env);
  const startMs = Date.now() - startedAt;
  const snapshot = await driver.invoke("vantrel", { op: "snapshot", args: {} });
  await endSession(driver);
  if (!snapshot.ok) throw new Error(`snapshot after the last start: ${snapshot.error}`);

  const library = inspectLibrary(dataRoot);
  const after = surveyCache(cache, library.named);
  const present = new Set(library.assets);
  const lost = [...state.acknowledged].filter((id) => !present.has(id));
  return { kills: state.kills, counts: state.counts, cyclesMs, startMs, before, after, integrity: library.integrity, lost };
}
