// A new workspace snapshot that reuses every part of the previous one that
// did not change, so that what the page shows is drawn again only where
// something changed, and the page holds one copy of what did not.
import type { WorkspaceSnapshot } from "./contract";

/** Whether two values parsed from JSON are equal, member by member. */
export function same_json(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const key of ka) {
    if (!same_json((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key])) return false;
  }
  return true;
}

/**
 * The new snapshot, reusing every part of the previous one that did not
 * change: unchanged assets keep their objects (their cards are not drawn
 * again), and an unchanged workspace is the previous snapshot itself, which
 * React does not render at all.
 */
export function share_unchanged(previous: WorkspaceSnapshot, next: WorkspaceSnapshot): WorkspaceSnapshot {
  if (previous === next) return previous;
  const before = new Map((previous.assets ?? []).map((asset) => [asset.id, asset]));
  let assetsSame = (previous.assets ?? []).length === (next.assets ?? []).length;
  const assets = (next.assets ?? []).map((asset, i) => {
    const old = before.get(asset.id);
    const kept = old && same_json(old, asset) ? old : asset;
    if (kept !== previous.assets[i]) assetsSame = false;
    return kept;
  });
  const merged: WorkspaceSnapshot = { ...next, assets: assetsSame ? previous.assets : assets };
  for (const key of Object.keys(merged) as (keyof WorkspaceSnapshot)[]) {
    if (key !== "assets" && same_json(previous[key], merged[key])) {
      (merged as unknown as Record<string, unknown>)[key] = previous[key];
    }
  }
  const keys = new Set([...Object.keys(previous), ...Object.keys(merged)]) as Set<keyof WorkspaceSnapshot>;
  for (const key of keys) if (previous[key] !== merged[key]) return merged;
  return previous;
}
