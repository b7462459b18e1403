// The library "对标资产库": the works by collection or by benchmark creator.
// Only the mode and the choice live here; the statistics follow the snapshot.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import type { AssetDocument } from "../../lib/contract";
import { format_count } from "../../lib/format";
import { call_op } from "../../lib/ipc";
import { content_type_label, platform_label } from "../../lib/labels";
import { AssetThumb } from "../../shell/CoverImage";
import { EmptyState } from "../../shell/EmptyState";
import { Icon } from "../../shell/Icon";
import { keep_page_state, restored_page_state } from "../../shell/page_state";
import type { LibraryProps } from "../../shell/view_props";
import { useGridWindow } from "../board/grid_window";
import { snapshot_creators } from "./creator_stats";

/** A row's height before any was measured, in px. */
const LIBRARY_ROW_ESTIMATE_PX = 67;

/** Works per collection, counted once per snapshot. */
const collectionCounts = new WeakMap<readonly AssetDocument[], Map<string, number>>();

function collection_counts(assets: readonly AssetDocument[]): Map<string, number> {
  let map = collectionCounts.get(assets);
  if (!map) {
    map = new Map();
    for (const asset of assets) map.set(asset.collectionId, (map.get(asset.collectionId) ?? 0) + 1);
    collectionCounts.set(assets, map);
  }
  return map;
}

type Mode = "collections" | "creators";

interface RowProps {
  asset: AssetDocument;
  busy: boolean;
  open: LibraryProps["open"];
  removeOne: LibraryProps["removeOne"];
}

// One work of the list. A shell update draws again only the rows whose work
// changed (the shell keeps unchanged works' objects) or all of them when
// `busy` flips.
const LibraryRow = memo(function LibraryRow({ asset, busy, open, removeOne }: RowProps) {
  const title = asset.title || "未命名素材";
  return (
    <li className="library-row">
      <button type="button" onClick={() => open(asset, 0)}>
        <span className="thumb">
          <AssetThumb asset={asset} />
        </span>
        <span className="row-title">
          <b>{title}</b>
          <small>
            {platform_label(asset.platform)} · {content_type_label(asset.contentType)}
          </small>
        </span>
        <span className="list-likes">{format_count(asset.metrics?.likes ?? null)} 赞</span>
        <Icon name="chevron" size={14} />
      </button>
      <button type="button" aria-label={`删除 ${title}`} disabled={busy} onClick={() => removeOne(asset)}>
        ×
      </button>
    </li>
  );
});

// The listed works. A long list draws only the rows near the visible part of
// the page, as the board does; the list's padding stands in for the rest.
const AssetList = memo(function AssetList({ list, ...row }: Omit<RowProps, "asset"> & { list: AssetDocument[] }) {
  const element = useRef<HTMLUListElement>(null);
  const win = useGridWindow(list.length, list, element, LIBRARY_ROW_ESTIMATE_PX, 1);
  const shown = win.start === 0 && win.end >= list.length ? list : list.slice(win.start, win.end);
  return (
    <ul
      className="asset-list"
      ref={element}
      style={win.before || win.after ? { paddingTop: win.before, paddingBottom: win.after } : undefined}
    >
      {shown.map((asset) => (
        <LibraryRow key={asset.id} asset={asset} {...row} />
      ))}
    </ul>
  );
});

export function LibraryView({ snapshot, busy, open, search, importFile, removeOne, notice }: LibraryProps) {
  const [mode, setMode] = useState<Mode>(() =>
    restored_page_state().library?.mode === "creators" ? "creators" : "collections",
  );
  const [collectionId, setCollectionId] = useState(() => restored_page_state().library?.collectionId ?? "");
  const [creatorKey, setCreatorKey] = useState(() => restored_page_state().library?.creatorKey ?? "");
  // Kept for a reload after a crash of the web process; leaving the view
  // forgets them, as the view itself does.
  useEffect(() => keep_page_state({ library: { mode, collectionId, creatorKey } }), [mode, collectionId, creatorKey]);
  useEffect(() => () => keep_page_state({ library: undefined }), []);
  const assets = snapshot.assets ?? [];
  const collections = snapshot.collections ?? [];
  // The creators are worked out only where they are shown.
  const creators = useMemo(() => (mode === "creators" ? snapshot_creators(assets) : []), [mode, assets]);
  const creator = creators.find((c) => c.key === creatorKey);
  const collection = collections.find((c) => c.id === collectionId);

  const listed = useMemo<AssetDocument[]>(() => {
    if (mode === "creators") {
      if (creator) {
        const ids = new Set(creator.assetIds);
        return assets.filter((a) => ids.has(a.id));
      }
      return assets.filter((a) => a.platform !== "local");
    }
    return collectionId ? assets.filter((a) => a.collectionId === collectionId) : assets;
  }, [mode, creator, collectionId, assets]);

  const counts = useMemo(() => (mode === "collections" ? collection_counts(assets) : new Map<string, number>()), [mode, assets]);

  const openProfile = () => {
    if (!creator?.authorId) return;
    call_op("openCreatorProfile", { platform: creator.platform, authorId: creator.authorId }).catch((error: unknown) =>
      notice(error),
    );
  };

  const heading =
    mode === "creators" ? (creator ? creator.authorName : "全部对标博主作品") : collection ? collection.name : "全部素材";

  return (
    <>
      <div className="screen-head">
        <h1>对标资产库</h1>
        <button type="button" onClick={search}>
          <Icon name="search" />
          搜索资产
        </button>
      </div>
      <div className="library">
        <aside>
          <div className="pills" role="group" aria-label="视图切换">
            <button type="button" aria-pressed={mode === "collections"} onClick={() => setMode("collections")}>
              项目集
            </button>
            <button type="button" aria-pressed={mode === "creators"} onClick={() => setMode("creators")}>
              对标博主
            </button>
          </div>
          {mode === "collections" ? (
            <>
              <h2>项目集</h2>
              <button type="button" className={collectionId ? undefined : "chosen"} onClick={() => setCollectionId("")}>
                <Icon name="library" size={15} />
                <span>全部素材 {assets.length}</span>
              </button>
              {collections.map((c) => (
                <button
                  type="button"
                  key={c.id}
                  className={c.id === collectionId ? "chosen" : undefined}
                  onClick={() => setCollectionId(c.id)}
                >
                  <Icon name="folder" size={15} />
                  <span>{c.name}</span>
                  <small>{counts.get(c.id) ?? 0}</small>
                </button>
              ))}
            </>
          ) : (
            <>
              <h2>对标博主</h2>
              <button type="button" className={creator ? undefined : "chosen"} onClick={() => setCreatorKey("")}>
                <Icon name="library" size={15} />
                <span>全部博主 {creators.length}</span>
              </button>
              {creators.map((c) => (
                <button
                  type="button"
                  key={c.key}
                  className={c.key === creator?.key ? "chosen" : undefined}
                  onClick={() => setCreatorKey(c.key)}
                >
                  <span>
                    {c.authorName} · {platform_label(c.platform)}
                  </span>
                  <small>{c.recent7dWorks ? `${c.totalWorks} (+${c.recent7dWorks})` : `${c.totalWorks}`}</small>
                </button>
              ))}
            </>
          )}
        </aside>
        <section aria-label={heading}>
          <div className="line-heading">
            <h2>{heading}</h2>
            <small>{listed.length} 项</small>
            {mode === "creators" && creator ? (
              <>
                <small>
                  {`7天新增 ${creator.recent7dWorks} · 均赞 ${format_count(creator.avgLikes)} · 爆款率 ${Math.round(creator.viralRate * 100)}%`}
                </small>
                {creator.authorId && creator.profileUrl ? (
                  <button type="button" disabled={busy} onClick={openProfile}>
                    去主页补采新作品
                  </button>
                ) : null}
              </>
            ) : null}
          </div>
          {listed.length > 0 ? (
            <AssetList list={listed} busy={busy} open={open} removeOne={removeOne} />
          ) : (
            <EmptyState
              title={mode === "creators" ? "还没有可追踪的对标博主" : "项目集中还没有素材"}
              label="导入素材"
              action={importFile}
            />
          )}
        </section>
      </div>
    </>
  );
}
