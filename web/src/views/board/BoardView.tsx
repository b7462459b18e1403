// The board "爆款选品台": every asset as a card, with filters, sorting, the
// signs of what each still lacks, and a selection that the shell's batch
// actions work on. Only the filter choices live here.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import type { AssetDocument } from "../../lib/contract";
import { format_clock } from "../../lib/format";
import { call_op } from "../../lib/ipc";
import { CONTENT_TYPE_LABELS, PLATFORM_LABELS, content_type_label, platform_label } from "../../lib/labels";
import { distinct_candidate_indexes, has_local_media, has_media_candidates, needs_original } from "../../lib/media";
import { AssetThumb } from "../../shell/CoverImage";
import { EmptyState } from "../../shell/EmptyState";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import { QuickStart } from "../../shell/QuickStart";
import { keep_page_state, restored_page_state, type BoardState } from "../../shell/page_state";
import { RatioBadge } from "../../shell/RatioBadge";
import type { BatchKind, BoardProps } from "../../shell/view_props";
import {
  INITIAL_FILTERS,
  board_list,
  capture_counts,
  lacks_comments,
  type BoardFilters,
  type CaptureFilter,
  type PlatformFilter,
  type SortKey,
  type TypeFilter,
  type ViralFilter,
} from "./board_list";
import { useGridWindow } from "./grid_window";

const PLATFORM_PILLS: PlatformFilter[] = ["all", "douyin", "xiaohongshu", "wechat_channels", "local"];

const FILTER_CHOICES: { [K in keyof BoardFilters]: readonly BoardFilters[K][] } = {
  platform: PLATFORM_PILLS,
  capture: ["all", "no_media", "no_comments"],
  type: ["all", "video", "audio", "image_note"],
  viral: ["", "fans", "collects"],
  sort: ["recent", "likes", "collects"],
};

/** The kept filters, each one that is not a choice of the board taken as initial. */
function restored_filters(saved: BoardState | undefined): BoardFilters {
  const filters: Record<string, string> = { ...INITIAL_FILTERS };
  if (saved) {
    for (const key of Object.keys(FILTER_CHOICES) as (keyof BoardFilters)[]) {
      if ((FILTER_CHOICES[key] as readonly string[]).includes(saved[key])) filters[key] = saved[key];
    }
  }
  return filters as unknown as BoardFilters;
}

function media_type_text(asset: AssetDocument): string {
  if (asset.contentType === "image_note") {
    const count = asset.localImages?.length || distinct_candidate_indexes(asset) || 1;
    return `${count} 张`;
  }
  if (asset.durationMs) return format_clock(asset.durationMs);
  return content_type_label(asset.contentType);
}

interface CardProps {
  asset: AssetDocument;
  selected: boolean;
  busy: boolean;
  downloading: boolean;
  open: (asset: AssetDocument) => void;
  toggle: (asset: AssetDocument) => void;
  removeOne: (asset: AssetDocument) => void;
  recapture: (asset: AssetDocument) => void;
}

const AssetCard = memo(function AssetCard({ asset, selected, busy, downloading, open, toggle, removeOne, recapture }: CardProps) {
  const title = asset.title || "未命名素材";
  const missing = needs_original(asset);
  const offerRecapture =
    (missing || lacks_comments(asset)) &&
    (asset.platform === "douyin" || asset.platform === "xiaohongshu") &&
    Boolean(asset.workId);
  return (
    <article className={selected ? "asset-card selected" : "asset-card"}>
      <button
        type="button"
        className={asset.platform === "xiaohongshu" ? "cover note" : "cover"}
        aria-label={`打开 ${title}`}
        onClick={() => open(asset)}
      >
        <AssetThumb asset={asset} />
        {has_local_media(asset) ? null : (
          <span className="metadata-badge">
            {downloading ? "下载原片中…" : has_media_candidates(asset) ? "待下载原片" : "需补采"}
          </span>
        )}
        <span className="media-type">{media_type_text(asset)}</span>
      </button>
      <button
        type="button"
        className="card-delete"
        aria-label={`删除 ${title}`}
        disabled={busy}
        onClick={() => removeOne(asset)}
      >
        ×
      </button>
      <label className="card-check">
        <input
          type="checkbox"
          aria-label={`选择 ${title}`}
          checked={selected}
          disabled={busy}
          onChange={() => toggle(asset)}
        />
      </label>
      {/* WebKit does not cut a button's own text at two lines: the span is the clamped box. */}
      <button type="button" className="card-title" onClick={() => open(asset)}>
        <span>{title}</span>
      </button>
      <div className="card-meta">
        <span>{platform_label(asset.platform)}</span>
        <RatioBadge value={asset.metrics?.likeToFansRatio} like />
        <RatioBadge value={asset.metrics?.collectToLikeRatio} />
      </div>
      {offerRecapture ? (
        <button type="button" className="card-recapture" disabled={busy} onClick={() => recapture(asset)}>
          {missing ? "去补采原片" : "去补采评论"}
        </button>
      ) : null}
    </article>
  );
});

interface GridProps extends Omit<CardProps, "asset" | "selected" | "downloading"> {
  list: AssetDocument[];
  selectIds: ReadonlySet<string>;
  downloadingId: string;
}

// The cards in their grid. A long board draws only the rows near the visible
// part of the page; scrolling redraws this grid alone.
const CardGrid = memo(function CardGrid({ list, selectIds, downloadingId, ...card }: GridProps) {
  const grid = useRef<HTMLDivElement>(null);
  const win = useGridWindow(list.length, list, grid);
  const shown = win.start === 0 && win.end >= list.length ? list : list.slice(win.start, win.end);
  return (
    <div
      className="cover-grid"
      ref={grid}
      style={win.before || win.after ? { paddingTop: win.before, paddingBottom: win.after } : undefined}
    >
      {shown.map((asset) => (
        <AssetCard
          key={asset.id}
          asset={asset}
          selected={selectIds.has(asset.id)}
          downloading={downloadingId === asset.id}
          {...card}
        />
      ))}
    </div>
  );
});

const BATCH_BUTTONS: [string, BatchKind][] = [
  ["下载原片", "download"],
  ["批量转写", "asr"],
  ["批量存原片", "save"],
  ["同步飞书", "feishu"],
];

const EXPORT_CHOICES: [string, BatchKind][] = [
  ["批量汇总 Excel", "xlsx"],
  ["批量汇总 CSV（UTF-8 BOM）", "csv"],
  ["批量分条 Word ZIP", "zip"],
];

export function BoardView(props: BoardProps) {
  const { snapshot, selectIds, select, busy, open, removeOne, notice, batch } = props;
  const [filters, setFilters] = useState<BoardFilters>(() => restored_filters(restored_page_state().board));
  // Kept for a reload after a crash of the web process; leaving the view
  // forgets them, as the view itself does.
  useEffect(() => keep_page_state({ board: filters }), [filters]);
  useEffect(() => () => keep_page_state({ board: undefined }), []);
  const [exportOpen, setExportOpen] = useState(false);
  const assets = snapshot.assets ?? [];
  const counts = useMemo(() => capture_counts(assets), [assets]);
  const list = useMemo(() => board_list(assets, filters), [assets, filters]);
  const set = <K extends keyof BoardFilters>(key: K, value: BoardFilters[K]) =>
    setFilters((f) => ({ ...f, [key]: value }));

  const openCard = useMemo(() => (asset: AssetDocument) => open(asset, 0), [open]);
  // Built from the current selection at the moment of the update, not from
  // the last render's: two clicks before the board redraws both count.
  const toggle = useMemo(
    () => (asset: AssetDocument) => {
      select((current) => {
        const next = new Set(current);
        if (next.has(asset.id)) next.delete(asset.id);
        else next.add(asset.id);
        return next;
      });
    },
    [select],
  );
  const recapture = useMemo(
    () => (asset: AssetDocument) => {
      call_op("openOriginalPage", { assetId: asset.id }).then(
        () => notice("已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采"),
        (error: unknown) => notice(error),
      );
    },
    [notice],
  );


  let content;
  if (assets.length === 0) {
    content = <QuickStart snapshot={snapshot} settings={props.settings} importFile={props.importFile} busy={busy} />;
  } else if (list.length > 0) {
    content = (
      <CardGrid
        list={list}
        selectIds={selectIds}
        busy={busy}
        downloadingId={props.downloadingId}
        open={openCard}
        toggle={toggle}
        removeOne={removeOne}
        recapture={recapture}
      />
    );
  } else if (filters.platform === "wechat_channels") {
    content = (
      <EmptyState
        title="V1.5 支持热目录/本地导入视频号素材"
        text="V1.5 支持热目录/本地导入视频号素材；微信视频号一键原生采集已排入 V2.0。请前往「设置与诊断 → 视频号热目录」选定文件夹，放入视频号导出的 .mp4 后 2 秒自动入库与转写。"
        label="去开启视频号热目录"
        action={props.settings}
      />
    );
  } else {
    content = <EmptyState title="没有符合条件的素材" text="调整平台、采集状态、内容形态或爆款系数。" />;
  }

  return (
    <>
      <div className="screen-head">
        <h1>爆款选品台</h1>
        {assets.length > 0 ? (
          <button type="button" className="primary" disabled={busy} onClick={props.importFile}>
            <Icon name="add" size={16} />
            导入素材
          </button>
        ) : null}
      </div>
      {assets.length > 0 ? (
        <div className="filters">
          <div className="pills" role="group" aria-label="平台">
            {PLATFORM_PILLS.map((platform) => (
              <button
                type="button"
                key={platform}
                aria-pressed={filters.platform === platform}
                onClick={() => set("platform", platform)}
              >
                {platform === "all" ? "全部" : PLATFORM_LABELS[platform]}
              </button>
            ))}
          </div>
          <div className="pills" role="group" aria-label="采集状态">
            {(
              [
                ["all", "全部", counts.all],
                ["no_media", "缺原片", counts.no_media],
                ["no_comments", "缺评论", counts.no_comments],
              ] as [CaptureFilter, string, number][]
            ).map(([key, label, count]) => (
              <button type="button" key={key} aria-pressed={filters.capture === key} onClick={() => set("capture", key)}>
                {`${label} (${count})`}
              </button>
            ))}
          </div>
          <div className="filter-selects">
            <select aria-label="内容形态" value={filters.type} onChange={(e) => set("type", e.target.value as TypeFilter)}>
              <option value="all">全部形态</option>
              {["video", "audio", "image_note"].map((type) => (
                <option key={type} value={type}>
                  {CONTENT_TYPE_LABELS[type]}
                </option>
              ))}
            </select>
            <select aria-label="爆款系数" value={filters.viral} onChange={(e) => set("viral", e.target.value as ViralFilter)}>
              <option value="">爆款系数</option>
              <option value="fans">赞粉比 ≥ 3×</option>
              <option value="collects">藏赞比 ≥ 50%</option>
            </select>
          </div>
          <label className="sort">
            <Icon name="sliders" size={15} />
            <select aria-label="排序" value={filters.sort} onChange={(e) => set("sort", e.target.value as SortKey)}>
              <option value="recent">最近入库</option>
              <option value="likes">点赞最多</option>
              <option value="collects">藏赞比优先</option>
            </select>
          </label>
        </div>
      ) : null}
      {assets.length > 0 ? (
        <div className="line-heading">
          <h2>
            素材 <span className="counter">{list.length}</span>
          </h2>
        </div>
      ) : null}
      {content}
      {selectIds.size > 0 ? (
        <div className="batch-bar" role="region" aria-label="批量操作">
          <b>已选 {selectIds.size} 项</b>
          {BATCH_BUTTONS.map(([label, kind]) => (
            <button type="button" key={kind} disabled={busy} onClick={() => batch(kind)}>
              {label}
            </button>
          ))}
          <button type="button" disabled={busy} onClick={() => setExportOpen(true)}>
            批量导出
          </button>
          <button type="button" disabled={busy} onClick={props.remove}>
            删除
          </button>
          <button type="button" className="icon-btn" aria-label="清空选择" disabled={busy} onClick={() => select(new Set())}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ) : null}
      {exportOpen ? (
        <Modal title="批量导出" close={() => setExportOpen(false)}>
          <div className="format-list">
            {EXPORT_CHOICES.map(([label, kind]) => (
              <button
                type="button"
                key={kind}
                onClick={() => {
                  setExportOpen(false);
                  batch(kind);
                }}
              >
                <Icon name="file" />
                {label}
              </button>
            ))}
          </div>
        </Modal>
      ) : null}
    </>
  );
}
