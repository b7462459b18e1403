// Which cards of a long board are drawn: the rows near the visible part of
// the page. The rows above and below are stood in for by the grid's own
// padding, so the page is as tall as with every card drawn and the scroll bar
// tells the truth; the grid and its cards stay what they are.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Boards with at most this many cards draw them all. */
export const WINDOW_FROM = 120;
/**
 * How far beyond the visible part rows are drawn, at least, in px: half a
 * card row. Every drawn card is laid out, styled and painted again whenever
 * the grid changes, so rows far out of sight cost each frame of a scroll.
 */
export const OVERSCAN_PX = 200;
/** The height of a row before any was measured, in px. */
export const ROW_ESTIMATE_PX = 380;
/**
 * The window starts and ends at multiples of this many rows. One row at a
 * time: a scroll then brings in a row's cards per change rather than a
 * larger batch in one frame, which cost more per frame on the whole.
 */
export const ROW_CHUNK = 1;

export interface GridLayout {
  columns: number;
  /** The gap between rows, in px. */
  gap: number;
  /** The height of a row not measured yet. */
  estimate: number;
  /** Measured row heights by row number. */
  heights: ReadonlyMap<number, number>;
}

/** Cards [start, end) are drawn; `before` and `after` stand in for the rest, in px. */
export interface GridWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

export const WHOLE = (count: number): GridWindow => ({ start: 0, end: count, before: 0, after: 0 });

/**
 * The window of `count` cards laid out in rows by `layout` whose rows touch
 * the band [top, bottom] (px from the top of the grid). At least one row is
 * drawn while there are cards: a band below the grid draws the last row, one
 * above it the first.
 */
export function grid_window(
  count: number,
  layout: GridLayout,
  top: number,
  bottom: number,
  chunk = 1,
): GridWindow {
  if (count <= 0) return WHOLE(0);
  const columns = Math.max(1, Math.floor(layout.columns));
  const rows = Math.ceil(count / columns);
  const height = (row: number) => layout.heights.get(row) ?? layout.estimate;
  let y = 0;
  let first = -1;
  let last = rows - 1;
  for (let row = 0; row < rows; row += 1) {
    const h = height(row);
    if (first < 0 && (y + h >= top || row === rows - 1)) first = row;
    if (first >= 0 && row > first && y > bottom) {
      last = row - 1;
      break;
    }
    y += h + layout.gap;
  }
  first -= first % chunk;
  last = Math.min(rows - 1, last + chunk - 1 - (last % chunk));
  let before = 0;
  for (let row = 0; row < first; row += 1) before += height(row) + layout.gap;
  let after = 0;
  for (let row = last + 1; row < rows; row += 1) after += layout.gap + height(row);
  return { start: first * columns, end: Math.min(count, (last + 1) * columns), before, after };
}

function same(a: GridWindow, b: GridWindow): boolean {
  return a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;
}

/**
 * The window of the grid element `grid` holding `count` cards (`list` names
 * the cards shown: a new list forgets the measured heights). Small boards,
 * and pages without layout (no ResizeObserver), draw every card. `columns`
 * is the number of columns assumed for the first render, before the grid
 * was measured: a list gives 1, or its first render draws six times the rows
 * it needs.
 */
export function useGridWindow(
  count: number,
  list: unknown,
  grid: RefObject<HTMLElement | null>,
  estimate = ROW_ESTIMATE_PX,
  columns = 6,
): GridWindow {
  const windowed = count > WINDOW_FROM && typeof ResizeObserver !== "undefined";
  const [win, setWin] = useState<GridWindow>(() =>
    windowed ? grid_window(count, initial_layout(estimate, columns), 0, 1000, ROW_CHUNK) : WHOLE(count),
  );
  const layout = useRef<GridLayout & { heights: Map<number, number> }>(initial_layout(estimate, columns));
  const shown = useRef(win);
  shown.current = win;
  // The cards whose rows were measured last, and whether the heights may be
  // out of date since (another list, other columns, a grid that changed size).
  const measured = useRef({ start: -1, end: -1 });
  const stale = useRef(true);
  const measuredFor = useRef<unknown>(list);
  if (measuredFor.current !== list) {
    measuredFor.current = list;
    layout.current = { ...layout.current, heights: new Map() };
    stale.current = true;
  }

  // The rows drawn now (every card of a grid row has the row's height).
  const measure = useCallback(() => {
    const element = grid.current;
    if (!element) return;
    const { columns, heights } = layout.current;
    const { start, end } = shown.current;
    const cards = element.children;
    for (let i = 0; i < cards.length; i += 1) {
      const h = (cards[i] as HTMLElement).getBoundingClientRect().height;
      if (h <= 0) continue;
      const row = Math.floor((start + i) / columns);
      heights.set(row, Math.max(h, heights.get(row) ?? 0));
    }
    if (heights.size > 0) {
      let sum = 0;
      for (const h of heights.values()) sum += h;
      layout.current.estimate = sum / heights.size;
    }
    measured.current = { start, end };
    stale.current = false;
  }, [grid]);

  const update = useCallback(() => {
    const element = grid.current;
    if (!windowed || !element) return;
    const style = getComputedStyle(element);
    const columns = style.gridTemplateColumns.split(" ").filter((track) => track && track !== "none").length || 1;
    if (columns !== layout.current.columns) {
      layout.current = { ...layout.current, columns, heights: new Map() };
      stale.current = true;
    }
    layout.current.gap = parseFloat(style.rowGap) || 0;
    const top = element.getBoundingClientRect().top;
    const next = grid_window(
      count,
      layout.current,
      -top - OVERSCAN_PX,
      window.innerHeight - top + OVERSCAN_PX,
      ROW_CHUNK,
    );
    if (!same(next, shown.current)) setWin(next);
  }, [count, grid, windowed]);

  // Once other cards are drawn, measure their rows and see whether the window
  // still covers the visible part. A render that draws the same cards (a card
  // selected, a badge changed) reads nothing: reading the layout here would
  // make the page lay out at once, inside the click, before the frame.
  useLayoutEffect(() => {
    const element = grid.current;
    if (!windowed) {
      if (!same(shown.current, WHOLE(count))) setWin(WHOLE(count));
      return;
    }
    if (!element) return;
    if (!stale.current && measured.current.start === win.start && measured.current.end === win.end) return;
    measure();
    update();
  });

  useEffect(() => {
    if (!windowed) return;
    let frame = 0;
    const later = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (stale.current) measure();
        update();
      });
    };
    // A grid of another size may have rows of other heights.
    const resized = () => {
      stale.current = true;
      later();
    };
    window.addEventListener("scroll", later, { passive: true });
    window.addEventListener("resize", resized);
    const observer = new ResizeObserver(resized);
    if (grid.current) observer.observe(grid.current);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener("scroll", later);
      window.removeEventListener("resize", resized);
      observer.disconnect();
    };
  }, [windowed, update, measure, grid]);

  return windowed ? win : WHOLE(count);
}

function initial_layout(estimate: number, columns: number): GridLayout & { heights: Map<number, number> } {
  return { columns, gap: 24, estimate, heights: new Map() };
}

