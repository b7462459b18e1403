import { describe, expect, it } from "vitest";
import type { AssetDocument, SnapshotChanges, WorkspaceSnapshot } from "./contract";
import { is_changes, merge_changes } from "./snapshot_changes";
import { FakeBackend } from "./testing/fake_backend";

// What the back end sends after a change: every member of the new snapshot,
// the works that differ from the held ones (or are new) at their indices, the
// ids of those gone.
function changes_between(before: WorkspaceSnapshot, after: WorkspaceSnapshot, base: string, withFrom = false): SnapshotChanges {
  const held = new Map(before.assets.map((a) => [a.id, JSON.stringify(a)]));
  const at: number[] = [];
  const sent: AssetDocument[] = [];
  after.assets.forEach((work, i) => {
    if (held.get(work.id) !== JSON.stringify(work)) {
      at.push(i);
      sent.push(structuredClone(work));
    }
  });
  const now = new Set(after.assets.map((a) => a.id));
  const removed = before.assets.filter((a) => !now.has(a.id)).map((a) => a.id);
  const drop = new Set([...removed, ...sent.map((a) => a.id)]);
  const from = before.assets.flatMap((a, i) => (drop.has(a.id) ? [i] : []));
  const delta = { base, count: after.assets.length, at, removed, ...(withFrom ? { from } : {}) };
  return { ...structuredClone(after), assets: sent, delta };
}

function library(titles: string[]): { fake: FakeBackend; works: AssetDocument[] } {
  const fake = new FakeBackend();
  return { fake, works: titles.map((title) => fake.addAsset({ title })) };
}

// The whole list newest first, as the back end orders it.
function whole(fake: FakeBackend, order: AssetDocument[]): WorkspaceSnapshot {
  const snapshot = structuredClone(fake.snapshot());
  const byId = new Map(snapshot.assets.map((a) => [a.id, a]));
  return { ...snapshot, assets: order.map((w) => byId.get(w.id)!).filter(Boolean) };
}

describe("merge_changes", () => {
  it.each([
    ["an edited work", (w: AssetDocument[]) => ((w[1].title = "改"), [w[0], w[1], w[2], w[3]])],
    // A work moves only when its document changes (its date).
    ["a work moved to the front", (w: AssetDocument[]) => ((w[2].updatedAt = "2099"), [w[2], w[0], w[1], w[3]])],
    ["a work moved to the back", (w: AssetDocument[]) => ((w[0].updatedAt = "2000"), [w[1], w[2], w[3], w[0]])],
    [
      "two works swapped",
      (w: AssetDocument[]) => ((w[3].updatedAt = "2099"), (w[0].updatedAt = "2000"), [w[3], w[1], w[2], w[0]]),
    ],
    ["a work removed", (w: AssetDocument[]) => [w[0], w[2], w[3]]],
    ["every work removed", () => []],
    ["a new work first and one last", (w: AssetDocument[], fake: FakeBackend) => [fake.addAsset({ title: "新" }), ...w, fake.addAsset({ title: "尾" })]],
    ["one removed, one added in its place", (w: AssetDocument[], fake: FakeBackend) => [w[0], fake.addAsset({ title: "换" }), w[2], w[3]]],
    ["only other members changed", (w: AssetDocument[], fake: FakeBackend) => ((fake.settings.autoDelete = true), [...w])],
  ].flatMap(([name, change]) => [
    [name, change, false],
    [`${name}, told where the held list has them`, change, true],
  ]))("rebuilds the whole document after %s", (_, change, withFrom) => {
    const { fake, works } = library(["甲", "乙", "丙", "丁"]);
    const held = whole(fake, works);
    const order = (change as (w: AssetDocument[], f: FakeBackend) => AssetDocument[])(works, fake);
    const after = whole(fake, order);
    const reply = changes_between(held, after, "t1", withFrom as boolean);
    expect(is_changes(reply)).toBe(true);
    const merged = merge_changes(held, "t1", reply);
    expect(merged).toEqual(after);
    expect(JSON.stringify(merged)).toBe(JSON.stringify(after));
    // What did not change keeps its object.
    const kept = new Map(held.assets.map((a) => [a.id, a]));
    for (const work of merged!.assets) {
      const old = kept.get(work.id);
      if (old && JSON.stringify(old) === JSON.stringify(work)) expect(work).toBe(old);
    }
    if (JSON.stringify(held.rules) === JSON.stringify(after.rules)) expect(merged!.rules).toBe(held.rules);
  });

  it("gives the held snapshot itself when a work was sent again unchanged", () => {
    const { fake, works } = library(["甲", "乙"]);
    const held = whole(fake, works);
    const reply: SnapshotChanges = {
      ...structuredClone(held),
      assets: [structuredClone(held.assets[1])],
      delta: { base: "t1", count: 2, at: [1], removed: [] },
    };
    expect(merge_changes(held, "t1", reply)).toBe(held);
  });

  it.each([
    ["another base", { base: "t0" }],
    ["a held index of a work it keeps", { from: [0, 2] }],
    ["held indices out of order", { from: [1, 0] }],
    ["a held index past the end", { from: [0, 3] }],
    ["a count that does not add up", { count: 4 }],
    ["indices out of order", { at: [1, 0] }],
    ["an index past the end", { at: [0, 5] }],
    ["fewer indices than works", { at: [0] }],
    ["an index that is not a whole number", { at: [0, 1.5] }],
    ["no list of removed works", { removed: undefined }],
  ])("refuses changes with %s", (_, wrong) => {
    const { fake, works } = library(["甲", "乙", "丙"]);
    const held = whole(fake, works);
    works[0].title = "一";
    works[1].title = "二";
    const good = changes_between(held, whole(fake, works), "t1", true);
    expect(merge_changes(held, "t1", good)).not.toBeNull();
    const bad = { ...good, delta: { ...good.delta, ...wrong } } as SnapshotChanges;
    expect(merge_changes(held, "t1", bad)).toBeNull();
  });
});
