import { describe, expect, it } from "vitest";
import { media_slots } from "./media_slots";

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
});
