// A shell update draws again only what changed: the shell keeps the objects
// of unchanged works (share_unchanged), and the board's cards and the
// library's rows are drawn again only when their work, their selection or
// `busy` changed. Counted by the thumbnails drawn, one per card or row.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { FakeBackend } from "../lib/testing/fake_backend";
import { share_unchanged } from "../lib/share_unchanged";
import type { AssetDocument, WorkspaceSnapshot } from "../lib/contract";
import { BoardView } from "./board/BoardView";
import { LibraryView } from "./library/LibraryView";

const drawn = vi.hoisted(() => new Map<string, number>());
vi.mock("../shell/CoverImage", () => ({
  AssetThumb: ({ asset }: { asset: AssetDocument }) => {
    drawn.set(asset.id, (drawn.get(asset.id) ?? 0) + 1);
    return null;
  },
}));

let fake: FakeBackend;
beforeEach(() => {
  fake = new FakeBackend().install();
  drawn.clear();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

// Stable actions, as the shell hands them over.
const actions = {
  removeOne: vi.fn(),
  remove: vi.fn(),
  select: vi.fn(),
  batch: vi.fn(),
  open: vi.fn(),
  importFile: vi.fn(),
  settings: vi.fn(),
  notice: vi.fn(),
  search: vi.fn(),
};

const views: [string, (snapshot: WorkspaceSnapshot, selected: ReadonlySet<string>, busy: boolean) => ReactElement][] = [
  [
    "board",
    (snapshot, selected, busy) => (
      <BoardView {...actions} snapshot={snapshot} selectIds={selected} downloadingId="" busy={busy} />
    ),
  ],
  ["library", (snapshot, _selected, busy) => <LibraryView {...actions} snapshot={snapshot} busy={busy} />],
];

describe.each(views)("the %s view", (name, view) => {
  it("draws again only the works whose document changed", () => {
    const works = [1, 2, 3, 4].map((n) => fake.addAsset({ title: `作品${n}`, updatedAt: `2026-01-0${n}T00:00:00Z` }));
    const first = fake.snapshot();
    const { rerender } = render(view(first, new Set(), false));
    expect([...drawn.values()]).toEqual([1, 1, 1, 1]);

    // A poll that brings one changed work (its place in the list kept).
    fake.touchAsset(works[1].id, { title: "改名", updatedAt: works[1].updatedAt });
    const second = share_unchanged(first, fake.snapshot());
    expect(second).not.toBe(first);
    rerender(view(second, new Set(), false));
    expect(Object.fromEntries(drawn)).toEqual({ [works[0].id]: 1, [works[1].id]: 2, [works[2].id]: 1, [works[3].id]: 1 });

    // An unchanged poll draws nothing; the selection draws only the card it changes.
    rerender(view(share_unchanged(second, fake.snapshot()), new Set(), false));
    rerender(view(second, new Set([works[2].id]), false));
    const selected = name === "board" ? 2 : 1;
    expect(Object.fromEntries(drawn)).toEqual({ [works[0].id]: 1, [works[1].id]: 2, [works[2].id]: selected, [works[3].id]: 1 });
  });
});
