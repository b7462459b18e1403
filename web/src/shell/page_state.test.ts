import { afterEach, describe, expect, it, vi } from "vitest";
import {
  WRITE_DELAY_MS,
  flush_page_state_for_testing,
  keep_page_state,
  read_page_state,
  restored_page_state,
} from "./page_state";

afterEach(() => {
  flush_page_state_for_testing();
  sessionStorage.clear();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const board = { platform: "douyin", capture: "all", type: "all", viral: "", sort: "likes" };
const kept = () => JSON.parse(sessionStorage.getItem("vantrel") ?? "null");

describe("page_state", () => {
  it("reads only well-formed members of the kept state", () => {
    const cases: [unknown, object][] = [
      [null, {}],
      ["text", {}],
      [{ other: 1 }, {}],
      [{ vantrel: { view: "library", currentId: "a", selection: ["a", 2, "b"] } }, { view: "library", currentId: "a", selection: ["a", "b"] }],
      [{ vantrel: { view: 3, selection: "a", board: { ...board, sort: 1 }, library: { mode: "creators" } } }, {}],
      [{ vantrel: { board, library: { mode: "creators", collectionId: "", creatorKey: "douyin:1" } } }, { board, library: { mode: "creators", collectionId: "", creatorKey: "douyin:1" } }],
    ];
    for (const [entry, state] of cases) expect(read_page_state(entry)).toEqual(state);
  });

  it("gathers changes into one write and forgets members set to undefined", () => {
    vi.useFakeTimers();
    const write = vi.spyOn(Storage.prototype, "setItem");
    keep_page_state({ view: "library", board });
    keep_page_state({ selection: ["a"] });
    keep_page_state({ board: undefined });
    expect(write).not.toHaveBeenCalled();
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(write).toHaveBeenCalledTimes(1);
    expect(kept()).toEqual({ view: "library", selection: ["a"] });
    keep_page_state({ currentId: "x" });
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(kept()).toEqual({ view: "library", selection: ["a"], currentId: "x" });
  });

  it("drops what it kept when a write is refused, rather than come back to an old screen", () => {
    sessionStorage.setItem("vantrel", JSON.stringify({ view: "library" }));
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    keep_page_state({ selection: ["a"] });
    flush_page_state_for_testing();
    expect(sessionStorage.getItem("vantrel")).toBeNull();
  });

  it("comes back to what was kept, read once per page, and ignores text that is not JSON", () => {
    sessionStorage.setItem("vantrel", JSON.stringify({ view: "library" }));
    expect(restored_page_state()).toEqual({ view: "library" });
    sessionStorage.setItem("vantrel", JSON.stringify({ view: "publish" }));
    expect(restored_page_state()).toEqual({ view: "library" });
    flush_page_state_for_testing();
    sessionStorage.setItem("vantrel", "{not json");
    expect(restored_page_state()).toEqual({});
  });
});
