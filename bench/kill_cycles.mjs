// Kill cycles by hand: many SIGKILLs at random moments under a mixed load on
// one library (see tests/e2e/kill_cycles.mjs), then the figures of what the
// cache held before and after the next start.
//
//   xvfb-run --auto-servernum node bench/kill_cycles.mjs build/test/vantrel [CYCLES]
//
// CYCLES defaults to 100. The work folder is kept when VANTREL_KEEP_WORK is set.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { runKillCycles } from "../tests/e2e/kill_cycles.mjs";

const binary = resolve(process.argv[2] ?? "build/test/vantrel");
const cycles = Number(process.argv[3] ?? 100);
const work = mkdtempSync(join(tmpdir(), "vantrel-kill-cycles-"));
try {
  const r = await runKillCycles({ binary, work, cycles, log: (line) => console.error(line) });
  const figures = {
    kills: r.kills,
    operations: r.counts,
    minutes: +(r.cyclesMs / 60000).toFixed(1),
    beforeNextStart: {
      unnamedFiles: r.before.unnamed.length,
      unnamedBytes: r.before.bytesUnnamed,
      temporaryFiles: r.before.temporary.length,
      frameFolders: r.before.frameFolders.length,
      namedFiles: r.before.named,
    },
    afterNextStart: {
      unnamedFiles: r.after.unnamed.length,
      temporaryFiles: r.after.temporary.length,
      frameFolders: r.after.frameFolders.length,
      namedFiles: r.after.named,
      otherEntries: r.after.other,
    },
    nextStartMs: r.startMs,
    integrity: r.integrity,
    lostAcknowledged: r.lost.length,
  };
  console.log(JSON.stringify(figures, null, 2));
  if (r.after.unnamed.length || r.after.temporary.length || r.after.frameFolders.length || r.lost.length ||
      r.integrity.join() !== "ok") {
    process.exitCode = 1;
  }
} finally {
  if (!process.env.VANTREL_KEEP_WORK) rmSync(work, { recursive: true, force: true });
}
