import { describe, expect, it } from "vitest";
import { grid_window, type GridLayout } from "./grid_window";

const layout = (heights: [number, number][] = [], columns = 4): GridLayout => ({
  columns,
  gap: 20,
  estimate: 100,
  heights: new Map(heights),
});

describe("grid_window", () => {
  it.each([
    // count, layout, band, window (rows one by one)
    ["the rows touching the band", 40, layout(), [250, 370], { start: 8, end: 16, before: 240, after: 720 }],
    ["a band at the top", 40, layout(), [-500, 50], { start: 0, end: 4, before: 0, after: 1080 }],
    ["a band below the grid draws the last row", 40, layout(), [5000, 6000], { start: 36, end: 40, before: 1080, after: 0 }],
    ["a short last row", 10, layout(), [0, 1000], { start: 0, end: 10, before: 0, after: 0 }],
    ["measured heights", 40, layout([[0, 300], [1, 50]]), [330, 400], { start: 4, end: 12, before: 320, after: 840 }],
    ["one column", 5, layout([], 1), [125, 130], { start: 1, end: 2, before: 120, after: 360 }],
    ["no cards", 0, layout(), [0, 100], { start: 0, end: 0, before: 0, after: 0 }],
  ] as const)("%s", (_name, count, grid, band, expected) => {
    expect(grid_window(count, grid, band[0], band[1])).toEqual(expected);
  });

  it.each([
    // count, band, window (rows in chunks of four)
    [80, [250, 370], { start: 0, end: 16, before: 0, after: 1920 }],
    [80, [1210, 1300], { start: 32, end: 48, before: 960, after: 960 }],
    [42, [1210, 1300], { start: 32, end: 42, before: 960, after: 0 }],
  ] as const)("chunks of rows: %i cards, band %j", (count, band, expected) => {
    expect(grid_window(count, layout(), band[0], band[1], 4)).toEqual(expected);
  });

  it("keeps the page as tall as every card drawn", () => {
    const grid = layout([[3, 260], [7, 40]], 3);
    const whole = grid_window(100, grid, -1e9, 1e9);
    expect(whole).toEqual({ start: 0, end: 100, before: 0, after: 0 });
    const rows = Math.ceil(100 / 3);
    const height = (row: number) => grid.heights.get(row) ?? grid.estimate;
    for (const top of [0, 333, 1234, 2500, 4000]) {
      const w = grid_window(100, grid, top, top + 500);
      let drawn = 0;
      for (let row = w.start / 3; row < Math.ceil(w.end / 3); row += 1) drawn += height(row);
      const drawnRows = Math.ceil(w.end / 3) - w.start / 3;
      let all = 0;
      for (let row = 0; row < rows; row += 1) all += height(row);
      expect(w.before + drawn + (drawnRows - 1) * 20 + w.after).toBe(all + (rows - 1) * 20);
    }
  });
});
