// Whether a transcript version descends from an AI polish.
import type { TranscriptVersion } from "./contract";

type Lineage = Pick<TranscriptVersion, "id" | "kind" | "parentVersionId">;

export function version_lineage(versions: readonly Lineage[], version: Lineage): "ai" | "raw" {
  const by_id = new Map(versions.map((v) => [v.id, v]));
  const seen = new Set<string>();
  let current: Lineage | undefined = version;
  while (current && !seen.has(current.id)) {
    if (current.kind === "ai_polished") return "ai";
    if (current.kind === "machine_raw") return "raw";
    seen.add(current.id);
    current = current.parentVersionId ? by_id.get(current.parentVersionId) : undefined;
  }
  return "raw";
}
