// What the window shows (the view, the asset in the editor, the selection,
// the board's filters, the library's choice) kept in the page's own entry of
// the session history. The page stores nothing else and keeps no storage:
// the entry lives in the program's web view, which survives a crash of its
// web process and reloads the page, so the reload comes back to the same
// screen. A page loaded any other way starts afresh.
//
// Writes are gathered and made at most every WRITE_DELAY_MS: WebKit refuses
// a page that replaces its history entry too often.

export const WRITE_DELAY_MS = 300;
const KEY = "vantrel";

export interface BoardState {
  platform: string;
  capture: string;
  type: string;
  viral: string;
  sort: string;
}

export interface LibraryState {
  mode: string;
  collectionId: string;
  creatorKey: string;
}

export interface PageState {
  view?: string;
  currentId?: string;
  selection?: string[];
  board?: BoardState;
  library?: LibraryState;
}

const text = (value: unknown): value is string => typeof value === "string";

function record<T extends object>(value: unknown, keys: (keyof T)[]): T | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const source = value as Record<string, unknown>;
  const out: Record<string, string> = {};
  for (const key of keys) {
    const member = source[key as string];
    if (!text(member)) return undefined;
    out[key as string] = member;
  }
  return out as T;
}

/** The kept state, read member by member: anything malformed counts as absent. */
export function read_page_state(entry: unknown): PageState {
  if (typeof entry !== "object" || entry === null) return {};
  const raw = (entry as Record<string, unknown>)[KEY];
  if (typeof raw !== "object" || raw === null) return {};
  const source = raw as Record<string, unknown>;
  const state: PageState = {};
  if (text(source.view)) state.view = source.view;
  if (text(source.currentId)) state.currentId = source.currentId;
  if (Array.isArray(source.selection)) state.selection = source.selection.filter(text);
  const board = record<BoardState>(source.board, ["platform", "capture", "type", "viral", "sort"]);
  if (board) state.board = board;
  const library = record<LibraryState>(source.library, ["mode", "collectionId", "creatorKey"]);
  if (library) state.library = library;
  return state;
}

function reloaded(): boolean {
  if (typeof performance === "undefined" || typeof performance.getEntriesByType !== "function") return false;
  const entry = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
  return entry?.type === "reload";
}

let restored: PageState | null = null;

/** What a reloaded page comes back to; empty for a page loaded afresh. Read once per page. */
export function restored_page_state(): PageState {
  if (restored === null) {
    restored = reloaded() && typeof history !== "undefined" ? read_page_state(history.state) : {};
  }
  return restored;
}

let pending: PageState | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

function write() {
  timer = undefined;
  if (!pending) return;
  const next = { ...read_page_state(history.state), ...pending };
  pending = null;
  for (const key of Object.keys(next) as (keyof PageState)[]) if (next[key] === undefined) delete next[key];
  try {
    history.replaceState({ [KEY]: next }, "");
  } catch {
    // Refused (too many writes): the next change writes again.
  }
}

/** Keeps `patch` (a member set to undefined is forgotten) with the next write. */
export function keep_page_state(patch: PageState) {
  if (typeof history === "undefined") return;
  pending = { ...(pending ?? {}), ...patch };
  if (timer === undefined) timer = setTimeout(write, WRITE_DELAY_MS);
}

/** Test seam: makes the pending write now and forgets what was restored. */
export function flush_page_state_for_testing() {
  if (timer !== undefined) clearTimeout(timer);
  write();
  restored = null;
}
