import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import { FULL_LIST_ROWS, SentenceRows, type RowActions } from "./SentenceRows";
import type { TranscriptSegment } from "../../lib/contract";
import { FakeObserver } from "../../lib/testing/fake_observer";

const sentences = (count: number): TranscriptSegment[] =>
  Array.from({ length: count }, (_, seq) => ({ seq, startMs: seq * 3600, endMs: (seq + 1) * 3600, text: `第${seq + 1}句` }));

function actions(): RowActions {
  return { seek: vi.fn(), showPicture: vi.fn(), startEdit: vi.fn(), changeEdit: vi.fn(), commit: vi.fn(), cancel: vi.fn() };
}

function show(rows: TranscriptSegment[], extra: Partial<Parameters<typeof SentenceRows>[0]> = {}) {
  const handlers = actions();
  const view = render(
    <ol className="transcript">
      <SentenceRows
        sentences={rows}
        tab="raw"
        pictureBlocks={null}
        ocr={[]}
        parentText={() => ""}
        current={null}
        edit={null}
        running={false}
        actions={handlers}
        {...extra}
      />
    </ol>,
  );
  return { ...view, handlers };
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  FakeObserver.forget();
});

describe("transcript rows", () => {
  it("renders a short list in full", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const { container } = show(sentences(FULL_LIST_ROWS));
    expect(container.querySelectorAll(".segment .seg-main")).toHaveLength(FULL_LIST_ROWS);
    expect(FakeObserver.last).toBeNull();
  });

  it("keeps every row of a long list in place and builds the far ones as they come near", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const rows = sentences(2000);
    const { container, handlers } = show(rows);
    const all = [...container.querySelectorAll<HTMLElement>(".transcript > li.segment")];
    expect(all.map((li) => li.dataset.seq)).toEqual(rows.map((row) => String(row.seq)));
    expect(container.querySelectorAll(".segment .seg-main")).toHaveLength(40);
    expect(all[1500].textContent).toBe("");
    expect(all[1500].getAttribute("aria-hidden")).toBe("true");

    // Scrolled near rows 1500 and 1501: they are built, with their stamps and edit buttons.
    await FakeObserver.last?.reach([all[1500], all[1501]]);
    const row = container.querySelector<HTMLElement>('.segment[data-seq="1500"]') as HTMLElement;
    expect(row.querySelector(".seg-main p")?.textContent).toBe("第1501句");
    expect(row.querySelector('[aria-label="校订第 1501 句"]')).not.toBeNull();
    fireEvent.click(row.querySelector(".stamp") as HTMLElement);
    expect(handlers.seek).toHaveBeenCalledWith(1500 * 3600);
    expect(container.querySelectorAll(".segment .seg-main")).toHaveLength(42);
  });

  it("builds the row being edited wherever it is, with its edit text", () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const { container } = show(sentences(500), { edit: { seq: 300, text: "改过的句子" } });
    expect((container.querySelector('.segment[data-seq="300"] textarea') as HTMLTextAreaElement).value).toBe("改过的句子");
    expect(container.querySelector(".edit-line")).toBeNull();
  });

  it("stamps a timed row with its clock, a picture note's row with its picture, and an untimed row with a disabled dash", () => {
    const rows = [
      { seq: 0, startMs: 65_000, endMs: 66_000, text: "有时间" },
      { seq: 1, startMs: 0, endMs: 0, text: "无时间" },
    ];
    const { container, handlers } = show(rows);
    const stamps = [...container.querySelectorAll<HTMLButtonElement>(".stamp")];
    expect(stamps.map((b) => [b.textContent, b.disabled])).toEqual([["01:05", false], ["—", true]]);
    fireEvent.click(stamps[0]);
    fireEvent.click(stamps[1]);
    expect(handlers.seek).toHaveBeenCalledTimes(1);
    expect(handlers.seek).toHaveBeenCalledWith(65_000);
    cleanup();

    const blocks = [2, 4].map((frameIndex) => ({ frameIndex, timestampMs: null, imagePath: "", text: `第${frameIndex + 1}张的字` }));
    const note = show(rows, { pictureBlocks: blocks });
    const pictures = [...note.container.querySelectorAll<HTMLButtonElement>(".stamp")];
    expect(pictures.map((b) => [b.textContent, b.disabled])).toEqual([["图 3", false], ["图 5", false]]);
    fireEvent.click(pictures[1]);
    expect(note.handlers.showPicture).toHaveBeenCalledTimes(1);
    expect(note.handlers.showPicture).toHaveBeenCalledWith(4);
    expect(note.handlers.seek).not.toHaveBeenCalled();
  });

  it("renders every row without an observer", () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    const { container } = show(sentences(400));
    expect(container.querySelectorAll(".segment .seg-main")).toHaveLength(400);
  });
});
