import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call_op, forget_snapshot } from "./ipc";
import { FakeBackend } from "./testing/fake_backend";
import type { TaggedReply, WorkspaceSnapshot } from "./contract";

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
          expect(payload).toEqual({ op: "snapshot", args: {} });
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
});
