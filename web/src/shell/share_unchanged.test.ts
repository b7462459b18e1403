import { describe, expect, it } from "vitest";
import { share_unchanged } from "../lib/share_unchanged";
import { FakeBackend } from "../lib/testing/fake_backend";

describe("share_unchanged", () => {
  it("keeps an unchanged workspace as the previous object", () => {
    const fake = new FakeBackend();
    fake.addAsset({ title: "甲" });
    fake.addAsset({ title: "乙" });
    const first = fake.snapshot();
    expect(share_unchanged(first, structuredClone(first))).toBe(first);
  });

  it("reuses unchanged assets and lists, and takes every change", () => {
    const fake = new FakeBackend();
    const a = fake.addAsset({ title: "甲" });
    const b = fake.addAsset({ title: "乙" });
    const first = fake.snapshot();
    fake.asset(a.id).capturedComments = 0;
    fake.comments.push({ id: "c", authorName: "x", content: "y", likes: 1, createdAt: null, platform: a.platform, workId: a.workId });
    const next = share_unchanged(first, fake.snapshot());
    expect(next).not.toBe(first);
    expect(next.assets).not.toBe(first.assets);
    const byId = (s: typeof first, id: string) => s.assets.find((x) => x.id === id);
    expect(byId(next, b.id)).toBe(byId(first, b.id));
    expect(byId(next, a.id)).not.toBe(byId(first, a.id));
    expect(byId(next, a.id)?.capturedComments).toBe(1);
    expect(next.collections).toBe(first.collections);

    fake.pairings.push("p".repeat(32));
    const third = share_unchanged(next, fake.snapshot());
    expect(third.assets).toBe(next.assets);
    expect(third.pairings).toEqual(["p".repeat(32)]);
  });

  it("notices a new order of the same assets", () => {
    const fake = new FakeBackend();
    const a = fake.addAsset({ title: "甲" });
    fake.addAsset({ title: "乙" });
    const first = fake.snapshot();
    fake.touchAsset(a.id);
    const next = share_unchanged(first, fake.snapshot());
    expect(next.assets.map((x) => x.title)).toEqual(["甲", "乙"]);
    expect(first.assets.map((x) => x.title)).toEqual(["乙", "甲"]);
  });
});
