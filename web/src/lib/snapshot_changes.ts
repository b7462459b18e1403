// The page's reader of a snapshot that carries only what changed since the
// one the page holds: it rebuilds the whole document from the held one, so
// that everything above the reader sees exactly what a whole reply gives.
import type { AssetDocument, SnapshotChanges, WorkspaceSnapshot } from "./contract";
import { same_json } from "./share_unchanged";

/** Whether a `snapshot` reply carries only what changed (member `delta`). */
export function is_changes(value: unknown): value is SnapshotChanges {
  return typeof value === "object" && value !== null && "delta" in value;
}

function is_index_list(value: unknown): value is number[] {
  return Array.isArray(value) && value.every((n) => Number.isInteger(n) && n >= 0);
}

/**
 * The whole snapshot that `reply` describes as changes to `held` (the
 * snapshot of tag `heldTag`), or null when the reply does not fit it (the
 * caller then asks for the whole document). What did not change keeps its
 * object from `held`, a changed work too when its document is the same, and
 * an unchanged workspace is `held` itself.
 */
export function merge_changes(held: WorkspaceSnapshot, heldTag: string, reply: SnapshotChanges): WorkspaceSnapshot | null {
  const { delta, assets: sent, ...members } = reply;
  if (typeof delta !== "object" || delta === null || delta.base !== heldTag) return null;
  if (!Array.isArray(sent) || !is_index_list(delta.at) || delta.at.length !== sent.length) return null;
  if (!Array.isArray(delta.removed) || !Number.isInteger(delta.count)) return null;
  const drop = new Set<string>(delta.removed);
  for (const work of sent) drop.add(work.id);

  const before = held.assets ?? [];
  const old = new Map<string, AssetDocument>();
  let kept = before;
  if (delta.from !== undefined) {
    // Where the held list has the works to drop: no work is looked up by id.
    if (!is_index_list(delta.from)) return null;
    kept = [];
    let start = 0;
    for (const index of delta.from) {
      if (index < start || index >= before.length || !drop.has(before[index].id)) return null;
      old.set(before[index].id, before[index]);
      for (let i = start; i < index; i += 1) kept.push(before[i]);
      start = index + 1;
    }
    for (let i = start; i < before.length; i += 1) kept.push(before[i]);
  } else if (drop.size > 0) {
    kept = [];
    for (const work of before) {
      if (drop.has(work.id)) old.set(work.id, work);
      else kept.push(work);
    }
  }
  if (kept.length + sent.length !== delta.count) return null;
  // The sent works at their indices, the kept ones in their order between.
  const assets: AssetDocument[] = new Array<AssetDocument>(delta.count);
  let next = 0;
  let k = 0;
  for (let i = 0; i < delta.count; i += 1) {
    if (next < sent.length && delta.at[next] === i) {
      const work = sent[next];
      const previous = old.get(work.id);
      assets[i] = previous && same_json(previous, work) ? previous : work;
      next += 1;
    } else {
      assets[i] = kept[k];
      k += 1;
    }
  }
  if (next !== sent.length) return null;

  let assetsSame = assets.length === before.length;
  for (let i = 0; assetsSame && i < assets.length; i += 1) assetsSame = assets[i] === before[i];
  // Members in the order of the whole reply (assets first).
  const merged = { assets: assetsSame ? before : assets, ...members } as WorkspaceSnapshot;
  const record = merged as unknown as Record<string, unknown>;
  const previous = held as unknown as Record<string, unknown>;
  for (const key of Object.keys(record)) {
    if (key !== "assets" && same_json(previous[key], record[key])) record[key] = previous[key];
  }
  const keys = new Set([...Object.keys(previous), ...Object.keys(record)]);
  for (const key of keys) if (previous[key] !== record[key]) return merged;
  return held;
}
