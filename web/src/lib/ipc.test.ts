import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call_op, forget_snapshot, read_media } from "./ipc";
import { FakeBackend } from "./testing/fake_backend";
import type { TaggedReply, WorkspaceSnapshot } from "./contract";

// read_media: the back end's checks through the command, the bytes from the
// local-asset server at the URL of the checked path.
describe("read_media", () => {
  let invoked: [string, unknown][];
  let link: unknown;
  let fetched: string[];
  let served: { status: number; bytes: Uint8Array<ArrayBuffer> };

  beforeEach(() => {
    invoked = [];
    fetched = [];
    link = { path: "/cache/a b.m4a", size: 3 };
    served = { status: 200, bytes: new Uint8Array([1, 2, 3]) };
    Object.defineProperty(window, "__VANTREL_IPC__", {
      value: {
        invoke: async (command: string, payload: unknown) => {
          invoked.push([command, payload]);
          if (link instanceof Error) throw link.message;
          return link;
        },
        assetUrl: (path: string) => `http://127.0.0.1:9/p/${encodeURIComponent(path)}`,
        controlPlaneBase: "",
      },
      configurable: true,
      writable: true,
    });
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      return new Response(served.bytes, { status: served.status });
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete window.__VANTREL_IPC__;
  });

  it("fetches the checked file's bytes from its local-asset URL", async () => {
    const bytes = await read_media("/cache/a b.m4a");
    expect([...new Uint8Array(bytes)]).toEqual([1, 2, 3]);
    expect(invoked).toEqual([["read_media_link", { path: "/cache/a b.m4a" }]]);
    expect(fetched).toEqual(["http://127.0.0.1:9/p/%2Fcache%2Fa%20b.m4a"]);
  });

  it.each([
    ["a refusal of the back end, as sent", () => (link = new Error("File exceeds IPC limit")), "File exceeds IPC limit"],
    ["a file the server no longer serves", () => (served = { status: 404, bytes: new Uint8Array() }), "Outside cache"],
    ["another status of the server", () => (served = { status: 500, bytes: new Uint8Array() }), "Media read failed 500"],
    // A file that changed after the check (it may have grown past the limit).
    ["bytes other than the checked size", () => (served.bytes = new Uint8Array(4)), "File changed while read"],
  ])("fails on %s", async (_, change, message) => {
    change();
    await expect(read_media("/cache/a b.m4a")).rejects.toBe(message);
  });

  it("fails outside the window", async () => {
    delete window.__VANTREL_IPC__;
    await expect(read_media("/cache/a.m4a")).rejects.toMatch("桌面应用");
  });
});

// The window's bridge with invokeTagged: the back end answers "unchanged"
// while the text is the one the page holds.
describe("call_op snapshot through tagged replies", () => {
  let fake: FakeBackend;
  let sent: string[];
  let replies: (TaggedReply | string)[];
  beforeEach(() => {
    forget_snapshot();
    fake = new FakeBackend();
    sent = [];
    replies = [];
    Object.defineProperty(window, "__VANTREL_IPC__", {
      value: {
        invoke: vi.fn(),
        invokeTagged: (_command: string, payload: unknown, tag: string) => {
          // The page names the snapshot it holds as the one to merge changes into.
          expect(payload).toEqual({ op: "snapshot", args: tag ? { since: tag } : {} });
          sent.push(tag);
          const reply = replies.shift();
          return typeof reply === "string" ? Promise.reject(reply) : Promise.resolve(reply);
        },
        assetUrl: (path: string) => path,
      },
      configurable: true,
      writable: true,
    });
  });
  afterEach(() => {
    delete window.__VANTREL_IPC__;
    forget_snapshot();
  });

  it("keeps the object of an unchanged snapshot and one copy of what did not change", async () => {
    const a = fake.addAsset({ title: "甲" });
    fake.addAsset({ title: "乙" });
    const first = fake.snapshot();
    replies.push({ tag: "t1", unchanged: false, value: first });
    replies.push({ tag: "t1", unchanged: true, value: undefined });
    expect(await call_op("snapshot")).toBe(first);
    expect(await call_op("snapshot")).toBe(first);

    fake.asset(a.id).title = "甲改";
    replies.push({ tag: "t2", unchanged: false, value: structuredClone(fake.snapshot()) });
    const second = (await call_op("snapshot")) as WorkspaceSnapshot;
    expect(second.assets.find((x) => x.id === a.id)?.title).toBe("甲改");
    const other = second.assets.find((x) => x.id !== a.id);
    expect(other).toBe(first.assets.find((x) => x.id === other?.id));

    replies.push("Database unavailable");
    await expect(call_op("snapshot")).rejects.toBe("Database unavailable");
    replies.push({ tag: "t2", unchanged: true, value: undefined });
    expect(await call_op("snapshot")).toBe(second);
    // A reply without a tag is not kept.
    replies.push({ tag: "", unchanged: false, value: first });
    replies.push({ tag: "t3", unchanged: false, value: first });
    await call_op("snapshot");
    await call_op("snapshot");
    expect(sent).toEqual(["", "t1", "t1", "t2", "t2", "t2", ""]);
  });

  it("merges a reply of changes into the snapshot it holds", async () => {
    const a = fake.addAsset({ title: "甲" });
    const b = fake.addAsset({ title: "乙" });
    const first = structuredClone(fake.snapshot());
    replies.push({ tag: "t1", unchanged: false, value: first });
    await call_op("snapshot");
    fake.asset(a.id).title = "甲改";
    fake.asset(a.id).updatedAt = "2099-01-01T00:00:00Z";
    const whole = structuredClone(fake.snapshot());
    const changes = {
      ...structuredClone(whole),
      assets: [structuredClone(whole.assets[0])],
      delta: { base: "t1", count: 2, at: [0], removed: [] },
    };
    replies.push({ tag: "t2", unchanged: false, value: changes });
    const merged = (await call_op("snapshot")) as WorkspaceSnapshot;
    expect(merged).toEqual(whole);
    expect(merged.assets[1]).toBe(first.assets.find((x) => x.id === b.id));
    replies.push({ tag: "t2", unchanged: true, value: undefined });
    expect(await call_op("snapshot")).toBe(merged);
    expect(sent).toEqual(["", "t1", "t2"]);
  });

  it("reads the whole snapshot again when changes do not fit the one it holds", async () => {
    fake.addAsset({ title: "甲" });
    const first = structuredClone(fake.snapshot());
    replies.push({ tag: "t1", unchanged: false, value: first });
    await call_op("snapshot");
    fake.addAsset({ title: "乙" });
    const whole = structuredClone(fake.snapshot());
    // Counted against a list the page does not hold.
    const changes = { ...structuredClone(whole), assets: [], delta: { base: "t1", count: 5, at: [], removed: [] } };
    replies.push({ tag: "t2", unchanged: false, value: changes });
    replies.push({ tag: "t2", unchanged: false, value: whole });
    expect(await call_op("snapshot")).toEqual(whole);
    expect(sent).toEqual(["", "t1", ""]);
    replies.push({ tag: "t2", unchanged: true, value: undefined });
    await call_op("snapshot");
    expect(sent).toEqual(["", "t1", "", "t2"]);
  });
});
