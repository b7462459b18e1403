// One asset at a time: its original media on the left, its texts on the right.
// The shell mounts a fresh view for every asset, so all state here is per asset.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AssetDetail } from "../../lib/contract";
import type { EditorProps } from "../../shell/view_props";
import { call_op } from "../../lib/ipc";
import { load_detail } from "../../lib/detail";
import { format_clock, format_count } from "../../lib/format";
import { clean_display_text } from "../../lib/text";
import { platform_label } from "../../lib/labels";
import { has_local_media, has_media_candidates, local_image_urls, local_media_urls, needs_original } from "../../lib/media";
import { sync_assets_to_feishu } from "../../lib/feishu_sync";
import { save_export_file } from "../../lib/export_file";
import { EXPORT_FORMAT_LABELS, export_asset_version, sanitize_file_name, type ExportFormat } from "../../engines/exports";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import { RatioBadge } from "../../shell/RatioBadge";
import { NOT_TIMED_TIP, TranscriptPanel, shown_version, tab_versions, version_timed, type TabKey } from "./TranscriptPanel";
import { export_jianying_draft, jianying_draft_available } from "../../engines/jianying";
import { cloud_runner } from "../../cloud";

const EMPTY_DETAIL: AssetDetail = { versions: [], ocr: [], comments: [], analyses: [] };
const RATES = [1, 1.5, 2];

/** How long a clip may keep its size to itself before the player is shown at the default shape. */
export const PLAYER_SIZE_WAIT_MS = 10000;

export const PULLING_ORIGINAL = "正在拉取原片";

function error_text(error: unknown): unknown {
  return error;
}

/** The folder part of a path, split at either separator. */
export function folder_of(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut >= 0 ? path.slice(0, cut) : "";
}

/** The last run of letters and digits after a dot, in lower case. */
export function extension_of(path: string, fallback: string): string {
  const match = /\.([A-Za-z0-9]+)$/.exec(path);
  return match ? match[1].toLowerCase() : fallback;
}

export function EditorView({ asset, snapshot, busy, importFile, remove, jump, notice, refresh }: EditorProps) {
  const picture = asset.contentType === "image_note";
  const tags = useMemo(() => (Array.isArray(asset.tags) ? asset.tags.map((tag) => String(tag)).filter(Boolean) : []), [asset.tags]);
  const bodyText = clean_display_text(asset.descText);
  const hasNoteText = (asset.descText ?? "") !== "" || tags.length > 0;
  const hasNoteTab = picture || hasNoteText;
  const pageCapture = (asset.platform === "douyin" || asset.platform === "xiaohongshu") && Boolean(asset.workId);

  const [detail, setDetail] = useState<AssetDetail>(EMPTY_DETAIL);
  // The first reply (or failure) for this work: before it the texts panel
  // has nothing true to show, not even "no transcript yet".
  const [detailLoaded, setDetailLoaded] = useState(false);
  const [tab, setTab] = useState<TabKey>(picture && hasNoteText ? "note" : "raw");
  const [chosenVersion, setChosenVersion] = useState("");
  const [status, setStatus] = useState("");
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState(1);
  const [pictureIndex, setPictureIndex] = useState(0);
  const [duration, setDuration] = useState(0);
  const [failed, setFailed] = useState<string[]>([]);
  const [busyLabel, setBusyLabel] = useState("");
  const [cleanOpen, setCleanOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [mediaSize, setMediaSize] = useState<{ source: string; landscape: boolean } | null>(null);
  // The player waits for its first shape: the first clip's metadata, nothing
  // to play, or a clip silent for too long. A clip that comes later (a pulled
  // original) takes its shape in place, as the player is already shown.
  const [shapeDecided, setShapeDecided] = useState(false);

  const videoRef = useRef<HTMLVideoElement | null>(null);
  const containerRef = useRef<HTMLDivElement | null>(null);
  const alive = useRef(true);
  const running = useRef(false);
  const pendingSeek = useRef<number | null>(null);
  const loadCounter = useRef(0);
  const pulledFor = useRef("");

  const disabled = busyLabel !== "" || busy;
  const mediaUrls = useMemo(() => local_media_urls(asset), [asset]);
  const audioUrl = useMemo(() => (asset.audioLocalPath ? local_media_urls({ mediaLocalPath: null, audioLocalPath: asset.audioLocalPath })[0] : ""), [asset.audioLocalPath]);
  const source = mediaUrls.find((url) => !failed.includes(url)) ?? "";
  const pictures = useMemo(() => (picture ? local_image_urls(asset) : []), [asset, picture]);
  const sizeKnown = mediaSize !== null && mediaSize.source === source && source !== "";
  const candidates = has_media_candidates(asset);
  const needsOriginal = needs_original(asset);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    const ticket = ++loadCounter.current;
    try {
      const next = await load_detail(asset.id);
      if (alive.current && ticket === loadCounter.current) setDetail(next);
    } catch (error) {
      if (alive.current) notice(error_text(error));
    }
    if (alive.current) setDetailLoaded(true);
  }, [asset.id, notice]);

  useEffect(() => {
    void reload();
  }, [reload, asset.updatedAt, asset.capturedComments]);

  const run_editor_action = useCallback(
    async (label: string, work: () => Promise<unknown>) => {
      if (running.current) return;
      running.current = true;
      setBusyLabel(label);
      try {
        await work();
        await reload();
        await refresh();
      } catch (error) {
        if (alive.current) notice(error_text(error));
      } finally {
        running.current = false;
        if (alive.current) setBusyLabel("");
      }
    },
    [reload, refresh, notice],
  );

  const seek_position = useCallback(
    (ms: number) => {
      setPosition(ms);
      if (picture) {
        const timed = [...detail.ocr]
          .filter((block) => block.timestampMs !== null && block.timestampMs <= ms)
          .sort((a, b) => a.frameIndex - b.frameIndex);
        const last = timed[timed.length - 1];
        if (last && pictures.length > 0) setPictureIndex(Math.min(Math.max(last.frameIndex, 0), pictures.length - 1));
      }
      const video = videoRef.current;
      if (video && video.readyState >= 1) video.currentTime = ms / 1000;
      else pendingSeek.current = ms;
    },
    [picture, detail.ocr, pictures.length],
  );

  // Seek requests from the shell; picture notes seek again once their OCR is known.
  const lastJump = useRef(-1);
  useEffect(() => {
    if (jump.n !== lastJump.current) {
      lastJump.current = jump.n;
      seek_position(jump.ms);
    } else if (picture && detail.ocr.length > 0) {
      seek_position(jump.ms);
    }
  }, [jump.n, detail.ocr]);

  useEffect(() => {
    setPlaying(false);
  }, [source]);

  // Until the player's shape is decided its box takes no room and what lies
  // below it is not shown: a 9:13 box that turns 16:9 when the metadata come
  // would move every control under it, and shorten the page under a pointer.
  const sizing = !shapeDecided && !picture && source !== "";
  useEffect(() => {
    if (!sizing) {
      setShapeDecided(true);
      return;
    }
    const timer = window.setTimeout(() => setShapeDecided(true), PLAYER_SIZE_WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [sizing]);

  // Pull the original once per asset by itself.
  const candidateCount = asset.mediaCandidates?.length ?? 0;
  useEffect(() => {
    if (asset.originalDetached === true || !needsOriginal || candidateCount === 0 || pulledFor.current === asset.id) return;
    pulledFor.current = asset.id;
    void run_editor_action(PULLING_ORIGINAL, () => call_op("ensureOriginal", { assetId: asset.id }));
  }, [asset.id, candidateCount]);

  useEffect(() => {
    const listen = () => setFullscreen(document.fullscreenElement != null && document.fullscreenElement === containerRef.current);
    document.addEventListener("fullscreenchange", listen);
    return () => document.removeEventListener("fullscreenchange", listen);
  }, []);

  const pull = () => void run_editor_action(PULLING_ORIGINAL, () => call_op("ensureOriginal", { assetId: asset.id }));
  const openPage = async (announce: boolean) => {
    try {
      await call_op("openOriginalPage", { assetId: asset.id });
      if (announce) notice("已在浏览器打开原作品页，请点右上角扩展「一键采当前作品」完成补采");
    } catch (error) {
      notice(error_text(error));
    }
  };
  const syncFeishu = () =>
    void run_editor_action("同步到飞书", async () => {
      const reply = await sync_assets_to_feishu(snapshot, [asset]);
      notice(
        `飞书同步完成：新增 ${reply.created} 条、更新 ${reply.updated} 条` + (reply.comments > 0 ? `、评论 ${reply.comments} 条` : ""),
      );
    });

  // The local file in view and how to name it.
  const localImages = asset.localImages ?? [];
  const filePath = picture ? localImages[pictureIndex] ?? asset.mediaLocalPath ?? "" : asset.mediaLocalPath ?? "";
  const folder = filePath ? folder_of(filePath) : snapshot.settings?.cache ?? "";
  const indexArg = picture && localImages.length > 0 ? pictureIndex : undefined;
  const extension = extension_of(filePath, picture ? "jpg" : "mp4");

  const reveal = async () => {
    try {
      await call_op("revealOriginal", { assetId: asset.id, index: indexArg });
    } catch (error) {
      notice(error_text(error));
    }
  };
  const saveAs = async () => {
    const count = pictures.length;
    const base = sanitize_file_name(asset.title || "作品原片", 48) + (picture && count > 1 ? `-${pictureIndex + 1}` : "");
    try {
      const saved = await call_op("saveOriginal", { assetId: asset.id, index: indexArg, filename: `${base}.${extension}` });
      if (saved) notice("已另存至 " + saved);
    } catch (error) {
      notice(error_text(error));
    }
  };

  const toggleFullscreen = async () => {
    const container = containerRef.current;
    try {
      if (document.fullscreenElement && document.fullscreenElement === container) await document.exitFullscreen();
      else if (container && document.fullscreenEnabled && typeof container.requestFullscreen === "function") await container.requestFullscreen();
      else {
        const video = videoRef.current as (HTMLVideoElement & { webkitEnterFullscreen?: () => void }) | null;
        if (video && typeof video.webkitEnterFullscreen === "function") video.webkitEnterFullscreen();
        else notice("当前播放器无法进入全屏");
      }
    } catch {
      notice("全屏切换失败，请重试");
    }
  };

  const togglePlay = async () => {
    const video = videoRef.current;
    if (!video) return;
    if (playing) {
      video.pause();
      return;
    }
    try {
      await video.play();
    } catch (error) {
      notice(error_text(error));
    }
  };

  const cycleRate = () => {
    const next = RATES[(RATES.indexOf(rate) + 1) % RATES.length] ?? 1;
    setRate(next);
    if (videoRef.current) videoRef.current.playbackRate = next;
  };

  const shownVersion = tab === "note" || tab === "comments" ? null : shown_version(detail.versions, tab, chosenVersion);
  const currentSentence =
    !picture && shownVersion ? shownVersion.segments.find((s) => s.startMs <= position && s.endMs > position) ?? null : null;

  const polishSource = tab_versions(detail.versions, "raw")[0] ?? null;
  const transcribe = () =>
    void run_editor_action("转写中", async () => {
      await cloud_runner().transcribe(asset, (text) => {
        if (alive.current) setBusyLabel(text);
      });
      setTab("raw");
    });
  const polish = () => {
    if (!polishSource) return;
    void run_editor_action("精修中", async () => {
      await cloud_runner().polishAsset(asset, polishSource, (snapshot.glossary ?? []).map((entry) => entry.right));
      setTab("ai");
    });
  };

  const chooseFormat = (format: ExportFormat) => {
    setExportOpen(false);
    if (!shownVersion) return;
    void run_editor_action("导出中", async () => {
      let saved: string | null = null;
      await export_asset_version(asset, detail, shownVersion, format, {
        save_export_file: async (name, bytes) => {
          saved = (await save_export_file(name, bytes)) ?? null;
          return saved;
        },
      });
      if (saved) notice("已导出到 " + saved);
    });
  };
  const exportJianying = () => {
    setExportOpen(false);
    void run_editor_action("导出剪映草稿", async () => {
      const message = await export_jianying_draft(asset, shownVersion, {
        durationMs: duration > 0 ? duration : null,
        landscape: sizeKnown && mediaSize !== null && mediaSize.landscape,
      });
      if (message !== null) notice(message);
    });
  };

  // A search hit scrolls its sentence into view once the version is shown.
  const gridRef = useRef<HTMLDivElement | null>(null);
  const shownId = shownVersion?.id ?? "";
  useEffect(() => {
    if (jump.ms === 0 || !shownVersion) return;
    const row = shownVersion.segments.find((s) => s.startMs <= jump.ms && s.endMs > jump.ms);
    if (!row) return;
    const element = gridRef.current?.querySelector(`.transcript .segment[data-seq="${row.seq}"]`);
    if (element && typeof element.scrollIntoView === "function") element.scrollIntoView({ block: "nearest" });
  }, [jump.n, shownId]);

  const metrics = asset.metrics ?? ({} as Partial<typeof asset.metrics>);
  const ratio = metrics.collectToLikeRatio ?? null;
  const localAsset = asset.platform === "local" || asset.captureLayer === "L3_LOCAL_IMPORT";
  const audioAsset = asset.contentType === "audio";
  const title = asset.title || "未命名素材";

  return (
    <div className="editor">
      <div className="screen-head">
        <h1>拉片精修台</h1>
        <div className="button-row">
          {needsOriginal && candidates ? (
            <button type="button" className="primary" disabled={disabled} onClick={pull}>
              拉取原片
            </button>
          ) : (needsOriginal || detail.comments.length === 0) && pageCapture ? (
            <button type="button" className="primary" disabled={disabled} onClick={() => void openPage(true)}>
              去原页补采原片/评论
            </button>
          ) : null}
          <button type="button" disabled={disabled} onClick={syncFeishu}>
            同步飞书
          </button>
          <button type="button" disabled={disabled} onClick={remove}>
            删除素材
          </button>
        </div>
      </div>

      <div className="edit-grid" ref={gridRef}>
        <section className="player-panel">
          <div className="card-meta">
            <span className="pill">{platform_label(asset.platform)}</span>
            <RatioBadge value={ratio} />
          </div>
          <h2 title={title}>{title}</h2>
          <div
            ref={containerRef}
            className={"player" + (sizeKnown && mediaSize?.landscape ? " landscape" : "") + (sizing ? " sizing" : "")}
            aria-busy={sizing || undefined}
          >
            {picture && pictures[pictureIndex] ? (
              <img src={pictures[pictureIndex]} alt={`${title} 第 ${pictureIndex + 1} 张`} referrerPolicy="no-referrer" />
            ) : !picture && source ? (
              <video
                ref={videoRef}
                key={source}
                src={source}
                playsInline
                preload="metadata"
                onLoadedMetadata={(event) => {
                  const video = event.currentTarget;
                  setMediaSize(video.videoWidth && video.videoHeight ? { source, landscape: video.videoWidth > video.videoHeight } : null);
                  setShapeDecided(true);
                  setDuration(Number.isFinite(video.duration) ? video.duration * 1000 : 0);
                  video.playbackRate = rate;
                  if (pendingSeek.current !== null) {
                    video.currentTime = pendingSeek.current / 1000;
                    pendingSeek.current = null;
                  }
                }}
                // The picture's size can come after the metadata (or change): follow it.
                onResize={(event) => {
                  const video = event.currentTarget;
                  if (video.videoWidth && video.videoHeight) setMediaSize({ source, landscape: video.videoWidth > video.videoHeight });
                }}
                onPlay={() => setPlaying(true)}
                onPause={() => setPlaying(false)}
                onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime * 1000)}
                onError={() => setFailed((list) => (list.includes(source) ? list : [...list, source]))}
              />
            ) : (
              <div className="player-unavailable">
                <Icon name={picture ? "image" : "film"} size={30} />
                <span>{busyLabel === PULLING_ORIGINAL ? "正在加载原片…" : picture ? "等待图片" : "原片暂不可播放"}</span>
              </div>
            )}
            {!picture && source && (audioAsset || source === audioUrl) ? (
              <div className="audio-only">
                <Icon name="sound" size={26} />
                <span>{audioAsset ? "音频素材" : "原片缓存已清理 · 音频回放"}</span>
              </div>
            ) : null}
            {picture && pictures.length > 0 ? (
              <div className="glass-controls">
                <button type="button" aria-label="上一张" disabled={pictureIndex <= 0} onClick={() => setPictureIndex((i) => Math.max(0, i - 1))}>
                  ‹
                </button>
                <span>
                  {pictureIndex + 1} / {pictures.length}
                </span>
                <button
                  type="button"
                  aria-label="下一张"
                  disabled={pictureIndex >= pictures.length - 1}
                  onClick={() => setPictureIndex((i) => Math.min(pictures.length - 1, i + 1))}
                >
                  ›
                </button>
              </div>
            ) : null}
            {!picture && source ? (
              <div className="play-overlay">
                {currentSentence ? <div className="subtitles">{clean_display_text(currentSentence.text)}</div> : null}
                <div className="glass-controls">
                  <button type="button" aria-label={playing ? "暂停" : "播放"} onClick={() => void togglePlay()}>
                    <Icon name={playing ? "pause" : "play"} size={16} />
                  </button>
                  <span>{format_clock(position)}</span>
                  <input
                    type="range"
                    aria-label="播放进度"
                    min={0}
                    max={duration}
                    value={Math.min(position, duration)}
                    onChange={(event) => seek_position(Number(event.currentTarget.value))}
                  />
                  <button type="button" aria-label="切换播放倍速" onClick={cycleRate}>
                    {rate.toFixed(1)}×
                  </button>
                  {sizeKnown ? (
                    <button
                      type="button"
                      aria-label={fullscreen ? "退出全屏" : "全屏播放"}
                      title={fullscreen ? "退出全屏" : "全屏播放"}
                      onClick={() => void toggleFullscreen()}
                    >
                      <Icon name={fullscreen ? "collapse" : "expand"} size={16} />
                    </button>
                  ) : null}
                </div>
              </div>
            ) : null}
          </div>

          {has_local_media(asset) ? (
            <div className="local-file-bar">
              <div className="local-file-info">
                <b>{picture ? `共 ${pictures.length} 张原图已存本机` : "原片已下载至本机"}</b>
                <span title={filePath}>{folder}</span>
              </div>
              <div className="local-file-actions">
                <button type="button" disabled={disabled} onClick={() => void reveal()}>
                  定位本地文件
                </button>
                <button type="button" disabled={disabled} onClick={() => setCleanOpen(true)}>
                  清理本地原片（保留文稿）
                </button>
                <button type="button" disabled={disabled} onClick={() => void saveAs()}>
                  另存为原片
                </button>
              </div>
            </div>
          ) : null}

          {needsOriginal ? (
            <div className="recapture">
              <b>{candidates ? "待下载原片" : "需补采"}</b>
              {candidates ? (
                <button type="button" disabled={disabled} onClick={pull}>
                  拉取原片
                </button>
              ) : null}
              <span>{candidates ? "原片存入本机后即可回看和导出。" : "补采原片后即可回看画面和导出原片。"}</span>
              {pageCapture ? (
                <button type="button" onClick={() => void openPage(false)}>
                  打开原作品页（去扩展补采原片）
                </button>
              ) : null}
              <button type="button" disabled={disabled} onClick={importFile}>
                导入本地文件
              </button>
            </div>
          ) : null}

          {tab !== "note" ? (
            <div className="work-description">
              <b>{asset.authorName || "未知作者"}</b>
              {bodyText ? (
                <>
                  <p>{bodyText}</p>
                  <button
                    type="button"
                    onClick={() =>
                      void navigator.clipboard
                        .writeText(bodyText)
                        .then(() => notice("已复制正文"))
                        .catch((error: unknown) => notice(error))
                    }
                  >
                    复制正文
                  </button>
                </>
              ) : null}
              {tags.length > 0 ? <p>{tags.map((tag) => `#${tag}`).join("\u3000")}</p> : null}
            </div>
          ) : null}

          <div className="metrics">
            {(
              [
                ["点赞", format_count(metrics.likes ?? null)],
                ["收藏", format_count(metrics.collects ?? null)],
                ["评论", format_count(metrics.comments ?? null)],
                ["分享", format_count(metrics.shares ?? null)],
                ["藏赞比", ratio === null ? "—" : `${Math.round(ratio * 100)}%`],
              ] as const
            ).map(([label, value]) => (
              <div key={label}>
                <small>{label}</small>
                <b>{value}</b>
              </div>
            ))}
          </div>
        </section>

        <TranscriptPanel
          asset={asset}
          detail={detail}
          detailLoaded={detailLoaded}
          hasNoteTab={hasNoteTab}
          tab={tab}
          setTab={setTab}
          chosen={chosenVersion}
          setChosen={setChosenVersion}
          position={position}
          pictureIndex={pictureIndex}
          busyLabel={busyLabel}
          status={status}
          setStatus={setStatus}
          run={run_editor_action}
          seek={seek_position}
          showPicture={(index) => setPictureIndex(Math.min(Math.max(index, 0), Math.max(pictures.length - 1, 0)))}
          openExport={() => setExportOpen(true)}
          notice={notice}
          glossary={snapshot.glossary ?? []}
          transcribe={transcribe}
          polish={polishSource ? polish : null}
          snapshot={snapshot}
          refresh={refresh}
          shellBusy={busy}
          quickExport={chooseFormat}
        />
      </div>

      {cleanOpen ? (
        <Modal title="清理本地原片" close={() => setCleanOpen(false)}>
          <p>{(localAsset ? "本地导入原片清理后无法重新下载。" : "清理后可重新拉取或补采原片。") + "文稿会保留。"}</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setCleanOpen(false)}>
              取消
            </button>
            <button
              type="button"
              className="primary"
              onClick={() => {
                setCleanOpen(false);
                void run_editor_action("清理原片", async () => {
                  pulledFor.current = asset.id;
                  await call_op("removeOriginal", { assetId: asset.id, force: true });
                });
              }}
            >
              确认清理
            </button>
          </div>
        </Modal>
      ) : null}

      {exportOpen ? (
        <Modal title="导出文稿" close={() => setExportOpen(false)}>
          <div className="format-list">
            <button type="button" disabled={!jianying_draft_available(asset, shownVersion)} onClick={exportJianying}>
              <Icon name="cut" size={16} />
              剪映草稿文件夹（视频 + 字幕轨）
            </button>
            {(Object.entries(EXPORT_FORMAT_LABELS) as [ExportFormat, string][]).map(([format, label]) => {
              const untimed = format === "srt" && !version_timed(shownVersion);
              return (
                <button type="button" key={format} disabled={untimed} title={untimed ? NOT_TIMED_TIP : undefined} onClick={() => chooseFormat(format)}>
                  <Icon name="file" size={16} />
                  {label}
                </button>
              );
            })}
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
