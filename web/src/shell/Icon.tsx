// The program's icon set: each icon is one stroked path on a 24 × 24 grid,
// drawn in the current text colour and hidden from assistive technology.

const PATHS = {
  board: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  sound: "M4 10v4M8 7v10M12 4v16M16 8v8M20 11v2",
  cut: "M4 9h16v11H4zM4 9l2-5h14l-2 5M9 4l-2 5M14 4l-2 5",
  library: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1zM7 12h10M7 15h7",
  settings: "M4 6h16M4 12h16M4 18h16M9 4v4M15 10v4M7 16v4",
  search: "M11 4a7 7 0 1 1 0 14a7 7 0 0 1 0-14zM16 16l4.5 4.5",
  add: "M12 5v14M5 12h14",
  upload: "M12 15V4M8 8l4-4l4 4M4 14v5h16v-5",
  download: "M12 4v11M8 11l4 4l4-4M4 14v5h16v-5",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  folder: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  chevron: "M9 5l7 7l-7 7",
  down: "M5 9l7 7l7-7",
  close: "M6 6l12 12M18 6L6 18",
  file: "M6 3h8l5 5v13H6zM14 3v5h5",
  expand: "M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5",
  collapse: "M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5",
  play: "M7 4.5v15l12-7.5z",
  pause: "M8 5v14M16 5v14",
  check: "M5 12.5l4.5 4.5L19 7",
  sliders: "M4 6h16M4 12h11M4 18h6",
  copy: "M8 8h12v12H8zM16 8V4H4v12h4",
  time: "M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18zM12 7v5l3 2",
  shield: "M12 3l8 3v6c0 4.5-3.4 8-8 9c-4.6-1-8-4.5-8-9V6zM8.5 12l2.5 2.5l4.5-4.5",
  image: "M4 5h16v14H4zM4 16l5-5l4 4l3-3l4 4M15.5 8.5a1 1 0 1 0 0.01 0",
  edit: "M4 20h4L19 9l-4-4L4 16zM13 7l4 4",
  film: "M5 3h14v18H5zM5 8h14M5 16h14M9 3v5M15 3v5M9 16v5M15 16v5",
  correct: "M4 18l5-12l5 12M6 14h6M15 15l2.5 2.5L21 13",
  send: "M21 3L3 10.5l7 3l3 7.5zM10 13.5L21 3",
  spark: "M12 3c.6 4.6 2.9 7.4 9 9c-6.1 1.6-8.4 4.4-9 9c-.6-4.6-2.9-7.4-9-9c6.1-1.6 8.4-4.4 9-9z",
} as const;

export type IconName = keyof typeof PATHS;

export const ICON_NAMES = Object.keys(PATHS) as IconName[];

export function Icon({ name, size = 18 }: { name: IconName; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
