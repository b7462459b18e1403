// Global search: the back end's `search`, 160 ms after the last keystroke.
// Every change of the query starts a new generation; a reply or timer of an
// older generation changes nothing, and neither does one that arrives after
// the dialog closed.
import { useEffect, useRef, useState } from "react";
import type { AssetDocument, SearchHit } from "../lib/contract";
import { format_clock } from "../lib/format";
import { call_op } from "../lib/ipc";
import { localize_error } from "../lib/text";
import { Highlight } from "./Highlight";
import { Icon } from "./Icon";
import { Modal } from "./Modal";

export const SEARCH_DEBOUNCE_MS = 160;
export const SEARCH_MAX_LENGTH = 160;

export function GlobalSearchDialog({
  assets,
  close,
  open,
}: {
  assets: readonly AssetDocument[];
  close: () => void;
  open: (hit: SearchHit) => void;
}) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState("");
  const [searching, setSearching] = useState(false);
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    return () => {
      // Closing forgets the pending timer and any reply still under way.
      generation.current += 1;
      clearTimeout(timer.current);
    };
  }, []);

  const change = (text: string) => {
    setQuery(text);
    generation.current += 1;
    const mine = generation.current;
    clearTimeout(timer.current);
    setHits([]);
    setError("");
    const trimmed = text.trim();
    setSearching(trimmed !== "");
    if (trimmed === "") return;
    timer.current = setTimeout(() => {
      call_op("search", { query: trimmed }).then(
        (reply) => {
          if (generation.current !== mine) return;
          setHits(reply);
          setSearching(false);
        },
        (failure: unknown) => {
          if (generation.current !== mine) return;
          setError(localize_error(failure));
          setSearching(false);
        },
      );
    }, SEARCH_DEBOUNCE_MS);
  };

  const ids = new Set(assets.map((asset) => asset.id));
  const shown = hits.filter((hit) => ids.has(hit.assetId));
  const trimmed = query.trim();

  let results;
  if (error) results = <p role="alert">{error}</p>;
  else if (searching) results = <p className="muted">正在检索…</p>;
  else if (shown.length > 0)
    results = shown.map((hit, i) => (
      <button type="button" key={`${hit.assetId}-${hit.startMs}-${i}`} onClick={() => open(hit)}>
        <span>
          <b>
            <Highlight text={hit.title} query={trimmed} />
          </b>
          <small>
            <Highlight text={hit.text} query={trimmed} />
          </small>
        </span>
        <time>{format_clock(hit.startMs)}</time>
      </button>
    ));
  else if (query !== "") results = <p className="muted">没有找到匹配的素材。</p>;
  else results = <p className="muted">输入关键词，搜索本机所有项目集。</p>;

  return (
    <Modal title="全局搜索" close={close}>
      <label className="search-input">
        <Icon name="search" />
        <input
          ref={input}
          type="search"
          aria-label="全局搜索"
          value={query}
          maxLength={SEARCH_MAX_LENGTH}
          placeholder="输入标题、文稿或画面文字"
          onChange={(event) => change(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing || event.keyCode === 229) return;
            event.preventDefault();
            if (shown.length > 0) open(shown[0]);
          }}
        />
      </label>
      <div className="search-results">{results}</div>
    </Modal>
  );
}
