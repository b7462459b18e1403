// The diagnostics archive: counts only, never a path, a text of an asset, a
// key or a setting value beyond the ones listed.
import type { WorkspaceSnapshot } from "./contract";
import { write_stored_zip } from "../engines/zip";

const JOB_STATUSES = ["queued", "running", "completed", "failed", "cancelled"] as const;

export interface DiagnosticsReport {
  format: 1;
  createdAt: string;
  assets: number;
  collections: number;
  pairedBrowsers: number;
  bridgeOnline: boolean;
  autoDelete: boolean;
  jobs: Record<(typeof JOB_STATUSES)[number], number>;
}

export function diagnostics_report(snapshot: WorkspaceSnapshot, now: Date = new Date()): DiagnosticsReport {
  const jobs = { queued: 0, running: 0, completed: 0, failed: 0, cancelled: 0 };
  for (const job of snapshot.jobs ?? []) {
    if ((JOB_STATUSES as readonly string[]).includes(job.status)) jobs[job.status as keyof typeof jobs] += 1;
  }
  return {
    format: 1,
    createdAt: now.toISOString(),
    assets: (snapshot.assets ?? []).length,
    collections: (snapshot.collections ?? []).length,
    pairedBrowsers: (snapshot.pairings ?? []).length,
    bridgeOnline: (snapshot.port ?? 0) !== 0,
    autoDelete: snapshot.settings?.autoDelete === true,
    jobs,
  };
}

/** A stored ZIP with the one entry "diagnostics.json". */
export function build_diagnostics(snapshot: WorkspaceSnapshot, now: Date = new Date()): Uint8Array {
  const json = JSON.stringify(diagnostics_report(snapshot, now), null, 2);
  return write_stored_zip([{ name: "diagnostics.json", bytes: new TextEncoder().encode(json) }]);
}
