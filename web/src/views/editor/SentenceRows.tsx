// The rows of the transcript list. A two-hour transcript has some two
// thousand sentences: building and laying out every row at once takes seconds,
// and re-rendering them all on every key typed into one sentence takes far
// more than a frame. So rows are memoised, and a long list renders only the
// rows near its visible part in full; the others stay empty rows of the
// estimated height (same class and `data-seq`, so scrolling a row into view
// works) until they come near the visible part.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { OcrBlock, TranscriptSegment } from "../../lib/contract";
import { clean_display_text } from "../../lib/text";
import { format_clock } from "../../lib/format";
import { Icon } from "../../shell/Icon";
import type { TabKey } from "./TranscriptPanel";

/** Lists up to this many rows render every row in full. */
export const FULL_LIST_ROWS = 150;
/** A long list starts with this many rows in full. */
const FIRST_ROWS = 40;
/** How far beyond the visible part rows are rendered in full. */
const MARGIN = "1200px 0px";

export interface RowActions {
  seek: (ms: number) => void;
  showPicture: (index: number) => void;
  startEdit: (seq: number, text: string) => void;
  changeEdit: (seq: number, text: string) => void;
  commit: () => void;
  /** Ends editing without saving. */
  cancel: () => void;
}

/** One deleted and one inserted span between the common prefix and suffix. */
export function text_diff(old: string, next: string): { prefix: string; removed: string; added: string; suffix: string } {
  let p = 0;
  while (p < old.length && p < next.length && old[p] === next[p]) p++;
  let s = 0;
  const limit = Math.min(old.length, next.length) - p;
  while (s < limit && old[old.length - 1 - s] === next[next.length - 1 - s]) s++;
  return { prefix: old.slice(0, p), removed: old.slice(p, old.length - s), added: next.slice(p, next.length - s), suffix: old.slice(old.length - s) };
}

interface RowProps {
  row: TranscriptSegment;
  index: number;
  /** The next row's start, when there is a next row. */
  nextStart: number | undefined;
  tab: TabKey;
  /** The picture note's OCR block of this row, when it has text. */
  picture: OcrBlock | undefined;
  /** The OCR blocks with a time stamp, in their order. */
  timed: readonly OcrBlock[];
  /** On the diff tab: the text this row is compared with. */
  parentText: (row: TranscriptSegment, index: number) => string;
  current: boolean;
  /** The text the edit started with while this row is edited, else null. */
  editText: string | null;
  /** No row is edited and the tab allows editing. */
  editable: boolean;
  running: boolean;
  actions: RowActions;
}

/** Makes a text area as tall as its text, so a long sentence needs no scrolling inside the row. */
function fit_height(area: HTMLTextAreaElement) {
  area.style.height = "auto";
  area.style.height = `${area.scrollHeight + 2}px`;
}

/**
 * The text area of the edited row; it keeps the typed text, so a key redraws
 * nothing else. It takes the row's width, grows with its text and starts with
 * the caret after the last character. Escape leaves without saving.
 */
function EditArea({ seq, initial, actions }: { seq: number; initial: string; actions: RowActions }) {
  const [text, setText] = useState(initial);
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    fit_height(area);
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, []);
  return (
    <textarea
      ref={ref}
      aria-label="校订句子"
      rows={1}
      value={text}
      onChange={(e) => {
        setText(e.currentTarget.value);
        actions.changeEdit(seq, e.currentTarget.value);
        fit_height(e.currentTarget);
      }}
      onBlur={actions.commit}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing) return;
        if (e.key === "Escape") {
          e.preventDefault();
          actions.cancel();
        } else if (e.key === "Enter" && !e.shiftKey) {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
    />
  );
}

const SentenceRow = memo(function SentenceRow(props: RowProps) {
  const { row, index, actions } = props;
  const timedRow = row.endMs > row.startMs;
  const diff = props.tab === "diff" ? text_diff(props.parentText(row, index), clean_display_text(row.text)) : null;
  const ocrHere = props.timed.filter((block) => {
    const t = block.timestampMs as number;
    if (index === 0) return props.nextStart === undefined || t < props.nextStart;
    return t >= row.startMs && (props.nextStart === undefined || t < props.nextStart);
  });
  return (
    <li className={"segment" + (props.current ? " current" : "")} data-seq={row.seq}>
      {props.picture ? (
        <button type="button" className="stamp" title="跳至此图" onClick={() => actions.showPicture((props.picture as OcrBlock).frameIndex)}>
          图 {props.picture.frameIndex + 1}
        </button>
      ) : timedRow ? (
        <button type="button" className="stamp" title="跳至此时间" onClick={() => actions.seek(row.startMs)}>
          {format_clock(row.startMs)}
        </button>
      ) : (
        <button type="button" className="stamp" title="无时间码" disabled>
          —
        </button>
      )}
      <div className="seg-main">
        {props.editText !== null ? (
          <EditArea seq={row.seq} initial={props.editText} actions={actions} />
        ) : diff ? (
          <p>
            {diff.prefix}
            <del>{diff.removed}</del>
            <ins>{diff.added}</ins>
            {diff.suffix}
          </p>
        ) : (
          <p>{clean_display_text(row.text)}</p>
        )}
        {ocrHere.map((block, i) => (
          <div className="ocr-row" key={i}>
            画面文字 · {block.text}
          </div>
        ))}
      </div>
      {props.editable ? (
        <button
          type="button"
          className="edit-line"
          aria-label={`校订第 ${index + 1} 句`}
          disabled={props.running}
          onClick={() => actions.startEdit(row.seq, row.text)}
        >
          <Icon name="edit" size={14} />
        </button>
      ) : null}
    </li>
  );
});

export interface SentenceRowsProps {
  sentences: readonly TranscriptSegment[];
  tab: TabKey;
  /** Per row of a picture note, its OCR block with text. */
  pictureBlocks: readonly OcrBlock[] | null;
  ocr: readonly OcrBlock[];
  parentText: (row: TranscriptSegment, index: number) => string;
  current: TranscriptSegment | null;
  edit: { seq: number; text: string } | null;
  running: boolean;
  actions: RowActions;
}

/** The rows; a memo, so the list is not redrawn while only the player's position moves. */
export const SentenceRows = memo(function SentenceRows(props: SentenceRowsProps) {
  const { sentences } = props;
  const long = sentences.length > FULL_LIST_ROWS && typeof IntersectionObserver !== "undefined";
  const timed = useMemo(() => props.ocr.filter((block) => block.timestampMs !== null), [props.ocr]);
  // Rows of a long list rendered in full: the first ones, then those that came near the visible part.
  const [near, setNear] = useState<ReadonlySet<number>>(() => new Set());
  const observer = useRef<IntersectionObserver | null>(null);
  const firstPending = useRef<HTMLElement | null>(null);

  useEffect(() => () => observer.current?.disconnect(), []);

  // Empty rows take the mean height of the first rows, all built, through a
  // property of the list: setting it redraws no row.
  useEffect(() => {
    const pending = firstPending.current;
    const list = pending?.parentElement;
    const first = list?.querySelector<HTMLElement>(".segment");
    if (!long || !pending || !list || !first) return;
    const mean = (pending.offsetTop - first.offsetTop) / FIRST_ROWS;
    if (mean > 0) list.style.setProperty("--segment-estimate", `${Math.round(mean)}px`);
  }, [long]);

  // The observer reports every row it is given once, at the first frame that
  // lays them out; for two thousand rows that report takes as long as building
  // the whole panel. So the empty rows of a render are given to it after that
  // render's frame: the panel shows first, with the first rows built.
  const waiting = useRef<HTMLElement[]>([]);
  const observe_waiting = useCallback(() => {
    const rows = waiting.current;
    waiting.current = [];
    const current = observer.current;
    if (!current) return;
    for (const row of rows) if (row.isConnected) current.observe(row);
  }, []);

  // Stable, so React calls it once per empty row, when the row is added.
  const observe = useCallback((element: HTMLElement | null) => {
    if (!element) return;
    const index = Number(element.dataset.index);
    if (index === FIRST_ROWS) firstPending.current = element;
    if (!observer.current) {
      const root = element.closest(".transcript");
      observer.current = new IntersectionObserver(
        (entries) => {
          const reached: number[] = [];
          for (const entry of entries) {
            if (!entry.isIntersecting) continue;
            observer.current?.unobserve(entry.target);
            reached.push(Number((entry.target as HTMLElement).dataset.index));
          }
          if (reached.length > 0) setNear((set) => new Set([...set, ...reached]));
        },
        { root, rootMargin: MARGIN },
      );
    }
    waiting.current.push(element);
    if (waiting.current.length === 1) {
      const after_frame = () => setTimeout(observe_waiting, 0);
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(after_frame);
      else after_frame();
    }
  }, [observe_waiting]);

  return (
    <>
      {sentences.map((row, index) => {
        const current = props.current === row;
        if (long && index >= FIRST_ROWS && !near.has(index) && props.edit?.seq !== row.seq) {
          return (
            <li
              key={`${row.seq}-${index}`}
              className={"segment pending" + (current ? " current" : "")}
              data-seq={row.seq}
              data-index={index}
              aria-hidden="true"
              ref={observe}
            />
          );
        }
        return (
          <SentenceRow
            key={`${row.seq}-${index}`}
            row={row}
            index={index}
            nextStart={sentences[index + 1]?.startMs}
            tab={props.tab}
            picture={props.pictureBlocks?.[index]}
            timed={timed}
            parentText={props.parentText}
            current={current}
            editText={props.edit && props.edit.seq === row.seq ? props.edit.text : null}
            editable={props.tab !== "diff" && props.edit === null}
            running={props.running}
            actions={props.actions}
          />
        );
      })}
    </>
  );
});
