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
  history.replaceState(null, "");
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const board = { platform: "douyin", capture: "all", type: "all", viral: "", sort: "likes" };

describe("page_state", () => {
  it("reads only well-formed members of the kept entry", () => {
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

  it("gathers changes into one history write and forgets members set to undefined", () => {
    vi.useFakeTimers();
    const replace = vi.spyOn(history, "replaceState");
    keep_page_state({ view: "library", board });
    keep_page_state({ selection: ["a"] });
    keep_page_state({ board: undefined });
    expect(replace).not.toHaveBeenCalled();
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(replace).toHaveBeenCalledTimes(1);
    expect(history.state).toEqual({ vantrel: { view: "library", selection: ["a"] } });
    keep_page_state({ currentId: "x" });
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(history.state).toEqual({ vantrel: { view: "library", selection: ["a"], currentId: "x" } });
  });

  it("restores the entry only for a reloaded page", () => {
    history.replaceState({ vantrel: { view: "library" } }, "");
    flush_page_state_for_testing();
    expect(restored_page_state()).toEqual({});
    flush_page_state_for_testing();
    vi.spyOn(performance, "getEntriesByType").mockReturnValue([{ type: "reload" } as PerformanceEntry]);
    expect(restored_page_state()).toEqual({ view: "library" });
  });
});
