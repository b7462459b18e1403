// What the window shows (the view, the asset in the editor, the selection,
// the board's filters, the library's choice) kept in the page's session
// storage. The web view's context is ephemeral: that storage lives in the
// program's memory only, for as long as the window, and it survives a crash
// of the web process, after which the program loads the page again. So a
// reload comes back to the same screen, and a new start of the program
// begins afresh. The page keeps nothing else.
//
// Writes are gathered and made at most every WRITE_DELAY_MS: the selection
// of a large board is a long text.

export const WRITE_DELAY_MS = 300;
const KEY = "vantrel";

function storage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

function stored(): unknown {
  const text = storage()?.getItem(KEY);
  if (!text) return null;
  try {
    return { [KEY]: JSON.parse(text) };
  } catch {
    return null;
  }
}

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

let restored: PageState | null = null;

/** What the page comes back to after a reload; empty in a new window. Read once per page. */
export function restored_page_state(): PageState {
  if (restored === null) restored = read_page_state(stored());
  return restored;
}

let pending: PageState | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

function write() {
  timer = undefined;
  const store = storage();
  if (!pending || !store) return;
  const next = { ...read_page_state(stored()), ...pending };
  pending = null;
  for (const key of Object.keys(next) as (keyof PageState)[]) if (next[key] === undefined) delete next[key];
  try {
    store.setItem(KEY, JSON.stringify(next));
  } catch {
    // Over the storage's quota: better nothing than an old screen.
    store.removeItem(KEY);
  }
}

/** Keeps `patch` (a member set to undefined is forgotten) with the next write. */
export function keep_page_state(patch: PageState) {
  if (!storage()) return;
  pending = { ...(pending ?? {}), ...patch };
  if (timer === undefined) timer = setTimeout(write, WRITE_DELAY_MS);
}

/** Test seam: makes the pending write now and forgets what was restored. */
export function flush_page_state_for_testing() {
  if (timer !== undefined) clearTimeout(timer);
  write();
  restored = null;
}
