import { describe, expect, it, vi } from "vitest";
import { after_next_frame, media_slots } from "./media_slots";

describe("media_slots", () => {
  it("grants at most the limit at once, in the order asked, and hands a freed slot to the next", () => {
    const slots = media_slots(2);
    const granted: number[] = [];
    const releases = [0, 1, 2, 3].map((n) => slots.acquire(() => granted.push(n)));
    expect(granted).toEqual([0, 1]);
    expect([slots.busy, slots.waiting]).toEqual([2, 2]);

    // A request withdrawn while it waits never gets a slot.
    releases[2]();
    releases[0]();
    expect(granted).toEqual([0, 1, 3]);
    // Giving a slot back twice frees it once.
    releases[0]();
    expect([slots.busy, slots.waiting]).toEqual([2, 0]);
    releases[1]();
    releases[3]();
    expect(slots.busy).toBe(0);
    slots.acquire(() => granted.push(4));
    expect(granted).toEqual([0, 1, 3, 4]);
  });

  it("grants through its schedule: nothing before it runs, then as many as are free", () => {
    const runs: (() => void)[] = [];
    const slots = media_slots(2, (work) => runs.push(work));
    const granted: number[] = [];
    const releases = [0, 1, 2].map((n) => slots.acquire(() => granted.push(n)));
    // One scheduled grant for the three requests.
    expect([granted, runs.length]).toEqual([[], 1]);
    releases[1]();
    runs.shift()!();
    expect(granted).toEqual([0, 2]);
    // A freed slot goes to a waiting request at the next scheduled grant.
    slots.acquire(() => granted.push(3));
    expect(runs).toHaveLength(0);
    releases[0]();
    expect(granted).toEqual([0, 2]);
    runs.shift()!();
    expect(granted).toEqual([0, 2, 3]);
    expect([slots.busy, slots.waiting]).toEqual([2, 0]);
  });

  it("runs a grant after the next frame has been drawn", () => {
    vi.useFakeTimers();
    try {
      const order: string[] = [];
      after_next_frame(() => order.push("grant"));
      requestAnimationFrame(() => order.push("frame"));
      vi.advanceTimersToNextTimer();
      expect(order).toEqual(["frame"]);
      vi.advanceTimersToNextTimer();
      expect(order).toEqual(["frame", "grant"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
