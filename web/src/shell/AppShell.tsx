// The root of the page. It keeps the one copy of the workspace (the last
// snapshot the back end sent), polls for a new one, and runs what outlives a
// view: the automatic download of originals, the automatic Feishu sync, the
// one user action at a time, stoppable batch queues, the delete confirmation,
// the global search and the toast.
//
// Replies are ordered by the refresh counter: only the reply of the newest
// snapshot request is applied. The first snapshot after start never toasts or
// queues anything; later ones compare each browser-captured asset's
// `updatedAt` with the previous snapshot's to find what arrived or changed.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { AssetDocument, WorkspaceSnapshot } from "../lib/contract";
import { call_op, is_desktop } from "../lib/ipc";
import { share_unchanged } from "../lib/share_unchanged";
import { has_local_media, has_media_candidates, needs_original } from "../lib/media";
import { ORIGINAL_LINK_EXPIRED } from "../lib/labels";
import { localize_error } from "../lib/text";
import { EmptyState } from "./EmptyState";
import { GlobalSearchDialog } from "./GlobalSearchDialog";
import { Icon } from "./Icon";
import { Modal } from "./Modal";
import { Toast, type ToastAction } from "./Toast";
import { EMPTY_SNAPSHOT, NAV_VIEWS, PREVIEW_MESSAGE, feishu_auto_sync_on, type ViewKey } from "./nav";
import { keep_page_state, restored_page_state } from "./page_state";
import { DEFAULT_SERVICES, type ShellServices } from "./services";
import type { BatchKind } from "./view_props";
import { BoardView } from "../views/board/BoardView";
import { LibraryView } from "../views/library/LibraryView";
import { EditorView } from "../views/editor/EditorView";
import { prefetch_detail } from "../lib/detail";
import { PublishView } from "../views/publish/PublishView";
import { SettingsView } from "../views/settings/SettingsView";

export const POLL_INTERVAL_MS = 2500;
export const TOAST_MS = 5500;
export const DOWNLOAD_WAIT_MS = 600;
export const SYNC_BATCH = 20;
/**
 * An automatic download that failed is not tried again for this long (doubled
 * after every further failure of the same asset, up to the cap), however often
 * the asset changes meanwhile: offline, every attempt fails, and each failure
 * itself changes the asset.
 */
export const DOWNLOAD_RETRY_MS = 60_000;
export const DOWNLOAD_RETRY_CAP_MS = 30 * 60_000;
/** After this many automatic downloads failed in a row the rest of the queue is dropped. */
export const DOWNLOAD_FAILURE_STOP = 3;

const BROWSER_PLATFORMS = new Set(["douyin", "xiaohongshu", "wechat_channels"]);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const title_of = (asset: AssetDocument) => asset.title || "未命名素材";

function feishu_summary(prefix: string, reply: { created: number; updated: number; comments: number }): string {
  const base = `${prefix}新增 ${reply.created} 条、更新 ${reply.updated} 条`;
  return reply.comments ? `${base}、评论 ${reply.comments} 条` : base;
}

interface StopHandle {
  stopped: boolean;
}

export function AppShell({ services = DEFAULT_SERVICES }: { services?: ShellServices }) {
  const desktop = is_desktop();
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot>(EMPTY_SNAPSHOT);
  // A page reloaded after its web process crashed comes back to its screen.
  const [view, setView] = useState<ViewKey>(() => {
    const saved = restored_page_state().view;
    return NAV_VIEWS.find((entry) => entry.key === saved)?.key ?? "board";
  });
  const [currentId, setCurrentId] = useState(() => restored_page_state().currentId ?? "");
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set(restored_page_state().selection));
  const [jump, setJump] = useState({ ms: 0, n: 0 });
  const [searchOpen, setSearchOpen] = useState(false);
  const [toast, setToast] = useState<{ text: string; n: number; action?: ToastAction | null }>({ text: "", n: 0 });
  const [errorStrip, setErrorStrip] = useState(desktop ? "" : PREVIEW_MESSAGE);
  const [busyLabel, setBusyLabel] = useState("");
  const [deleteList, setDeleteList] = useState<AssetDocument[]>([]);
  const [batchQueue, setBatchQueue] = useState<StopHandle | null>(null);
  const [stopping, setStopping] = useState(false);
  const [downloadingId, setDownloadingId] = useState("");
  const [remaining, setRemaining] = useState(0);

  const alive = useRef(false);
  const counter = useRef(0);
  const pollRunning = useRef(false);
  const userAction = useRef(false);
  const browserMap = useRef<Map<string, string> | null>(null);
  const downloadQueue = useRef<string[]>([]);
  const downloadRunning = useRef(false);
  const syncQueue = useRef<string[]>([]);
  const syncRunning = useRef(false);
  const latest = useRef<WorkspaceSnapshot>(EMPTY_SNAPSHOT);
  // The last reply applied, as the reader handed it over.
  const lastReply = useRef<WorkspaceSnapshot | null>(null);
  const servicesRef = useRef(services);
  servicesRef.current = services;

  useEffect(() => keep_page_state({ view, currentId }), [view, currentId]);
  useEffect(() => keep_page_state({ selection: [...selection] }), [selection]);

  // Failed automatic downloads: asset id to the number of failures in a row and
  // the time before which the asset is not queued again.
  const downloadFailures = useRef(new Map<string, { count: number; until: number }>());

  const showToast = useCallback(
    (text: string, action?: ToastAction | null) => setToast((t) => ({ text, n: t.n + 1, action: action ?? null })),
    [],
  );
  const notice = useCallback(
    (message: unknown, action?: ToastAction | null) => showToast(localize_error(message), action),
    [showToast],
  );

  useEffect(() => {
    // While an action runs its label takes the toast's place: a message's time
    // starts when it can be seen, or a slow action would hide it for good.
    if (!toast.text || busyLabel) return;
    const timer = setTimeout(() => setToast((t) => (t.n === toast.n ? { text: "", n: t.n } : t)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast, busyLabel]);

  const apply = useCallback(
    (reply: WorkspaceSnapshot) => {
      // An unchanged workspace comes back as the very object the reader
      // handed over last time: nothing changed, so nothing is compared (work
      // by work, that took a quarter of a second at 100,000 works per poll).
      if (reply === lastReply.current) {
        setErrorStrip("");
        return;
      }
      lastReply.current = reply;
      const next = share_unchanged(latest.current, reply);
      latest.current = next;
      const map = new Map<string, string>();
      for (const asset of next.assets ?? []) {
        if (BROWSER_PLATFORMS.has(asset.platform)) map.set(asset.id, asset.updatedAt);
      }
      const previous = browserMap.current;
      // When the first snapshot reached the shell (read by the benchmarks).
      if (!previous && typeof performance.mark === "function") performance.mark("vantrel:snapshot-applied");
      if (previous) {
        const arrived = (next.assets ?? []).filter((asset) => map.has(asset.id) && !previous.has(asset.id));
        // Works the hot folder took in arrive the same way, but not from a browser.
        const fromFolder = arrived.filter((asset) => asset.sourceScene === "hot_folder").length;
        const fromBrowser = arrived.length - fromFolder;
        const arrivals = [
          fromBrowser > 0 ? `已从浏览器入库 ${fromBrowser} 条素材` : "",
          fromFolder > 0 ? `已从视频号热目录入库 ${fromFolder} 条素材` : "",
        ].filter(Boolean);
        if (arrivals.length > 0) showToast(arrivals.join("，"));
        const autoSync = feishu_auto_sync_on(next);
        const now = Date.now();
        for (const asset of next.assets ?? []) {
          const stamp = map.get(asset.id);
          if (stamp === undefined || previous.get(asset.id) === stamp) continue;
          if (
            asset.originalDetached !== true &&
            needs_original(asset) &&
            has_media_candidates(asset) &&
            !downloadQueue.current.includes(asset.id) &&
            (downloadFailures.current.get(asset.id)?.until ?? 0) <= now
          ) {
            downloadQueue.current.push(asset.id);
          }
          if (autoSync && !syncQueue.current.includes(asset.id)) syncQueue.current.push(asset.id);
        }
        if (downloadQueue.current.length > 0) {
          setRemaining(downloadQueue.current.length + (downloadRunning.current ? 1 : 0));
        }
      }
      browserMap.current = map;
      setSelection((selected) => {
        // Most snapshots come with nothing selected: no set of every id then.
        if (selected.size === 0) return selected;
        const ids = new Set((next.assets ?? []).map((asset) => asset.id));
        if ([...selected].every((id) => ids.has(id))) return selected;
        return new Set([...selected].filter((id) => ids.has(id)));
      });
      setSnapshot(next);
      setErrorStrip("");
    },
    [showToast],
  );

  const refresh = useCallback(async () => {
    counter.current += 1;
    const mine = counter.current;
    const next = await call_op("snapshot");
    if (alive.current && counter.current === mine) apply(next);
  }, [apply]);

  const pollCycle = useCallback(async () => {
    if (pollRunning.current || !alive.current) return;
    pollRunning.current = true;
    const started = performance.now();
    const remembered = counter.current;
    try {
      const changed = await servicesRef.current.syncCaptures(
        (next) => {
          if (alive.current && counter.current === remembered) apply(next);
        },
        // A resumed cloud job runs on after the poll; its failure shows here.
        (error) => {
          if (alive.current) setErrorStrip(localize_error(error));
        },
      );
      if (changed && alive.current) await refresh();
      // How long a cycle takes, to the frame after its snapshot was drawn
      // (read by the benchmarks; only the newest entry is kept).
      requestAnimationFrame(() => {
        performance.clearMeasures("vantrel:poll");
        performance.measure("vantrel:poll", { start: started, end: performance.now() });
      });
    } catch (error) {
      if (alive.current) setErrorStrip(localize_error(error));
    } finally {
      pollRunning.current = false;
    }
  }, [apply, refresh]);

  useEffect(() => {
    alive.current = true;
    if (!is_desktop()) return () => {
      alive.current = false;
    };
    void pollCycle();
    const timer = setInterval(() => void pollCycle(), POLL_INTERVAL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [pollCycle]);

  const downloadWorker = useCallback(async () => {
    if (downloadRunning.current) return;
    downloadRunning.current = true;
    const failures: string[] = [];
    let inRow = 0;
    let stopped = 0;
    try {
      while (alive.current && downloadQueue.current.length > 0) {
        if (userAction.current) {
          await sleep(DOWNLOAD_WAIT_MS);
          continue;
        }
        const assetId = downloadQueue.current.shift() as string;
        setDownloadingId(assetId);
        setRemaining(downloadQueue.current.length + 1);
        try {
          await call_op("ensureOriginal", { assetId });
          downloadFailures.current.delete(assetId);
          inRow = 0;
        } catch (error) {
          // Said once when the run ends; the asset rests before it is tried again.
          const before = downloadFailures.current.get(assetId)?.count ?? 0;
          const wait = Math.min(DOWNLOAD_RETRY_MS * 2 ** before, DOWNLOAD_RETRY_CAP_MS);
          downloadFailures.current.set(assetId, { count: before + 1, until: Date.now() + wait });
          const asset = (latest.current.assets ?? []).find((a) => a.id === assetId);
          failures.push(`${asset ? title_of(asset) : assetId} · ${localize_error(error)}`);
          inRow += 1;
          if (inRow >= DOWNLOAD_FAILURE_STOP) {
            // Most likely offline: the rest would fail the same way.
            stopped = downloadQueue.current.length;
            downloadQueue.current = [];
          }
          continue;
        }
        if (alive.current) {
          try {
            await refresh();
          } catch (error) {
            if (alive.current) setErrorStrip(localize_error(error));
          }
        }
      }
    } finally {
      downloadRunning.current = false;
      if (alive.current) {
        setDownloadingId("");
        setRemaining(0);
        if (failures.length > 0) {
          const head = `自动下载原片失败 ${failures.length} 条` + (stopped > 0 ? `，已暂停其余 ${stopped} 条` : "");
          showToast([head, ...failures.slice(0, 3)].join(" / ") + (failures.length > 3 ? " / …" : ""));
        }
      }
    }
  }, [refresh, showToast]);

  const syncWorker = useCallback(async () => {
    if (syncRunning.current) return;
    syncRunning.current = true;
    try {
      while (alive.current && syncQueue.current.length > 0) {
        const current = latest.current;
        if (!feishu_auto_sync_on(current)) {
          syncQueue.current = [];
          break;
        }
        const ids = new Set(syncQueue.current.splice(0, SYNC_BATCH));
        const batch = (current.assets ?? []).filter((asset) => ids.has(asset.id));
        if (batch.length === 0) continue;
        try {
          const reply = await servicesRef.current.sync_assets_to_feishu(current, batch);
          if (alive.current && (reply.created || reply.updated || reply.comments)) {
            showToast(feishu_summary("已自动同步到飞书：", reply));
          }
        } catch (error) {
          if (alive.current) showToast(`飞书自动同步失败：${localize_error(error)}`);
        }
      }
    } finally {
      syncRunning.current = false;
    }
  }, [showToast]);

  useEffect(() => {
    if (!desktop) return;
    if (downloadQueue.current.length > 0) void downloadWorker();
    if (syncQueue.current.length > 0) void syncWorker();
  }, [snapshot.assets, desktop, downloadWorker, syncWorker]);

  const runUserAction = useCallback(
    async (label: string, work: () => Promise<void>) => {
      if (userAction.current) return;
      if (!is_desktop()) {
        showToast("请在桌面应用中使用此操作");
        return;
      }
      userAction.current = true;
      setBusyLabel(label);
      try {
        try {
          await work();
        } catch (error) {
          showToast(localize_error(error));
        }
        try {
          await refresh();
        } catch (error) {
          showToast(localize_error(error));
        }
      } finally {
        userAction.current = false;
        setBusyLabel("");
      }
    },
    [refresh, showToast],
  );

  const assets = snapshot.assets ?? [];
  const currentAsset = assets.find((asset) => asset.id === currentId) ?? assets[0];

  const importFile = useCallback(() => {
    void runUserAction("正在导入", async () => {
      const asset = await call_op("import");
      if (asset) {
        setCurrentId(asset.id);
        showToast("素材已导入");
      }
    });
  }, [runUserAction, showToast]);

  const open = useCallback((asset: AssetDocument, ms = 0) => {
    prefetch_detail(asset.id);
    setCurrentId(asset.id);
    setJump((j) => ({ ms, n: j.n + 1 }));
    setView("editor");
    setSearchOpen(false);
  }, []);

  const openHit = useCallback(
    (hit: { assetId: string; startMs: number }) => {
      const asset = (latest.current.assets ?? []).find((a) => a.id === hit.assetId);
      if (asset) open(asset, hit.startMs);
      else showToast("素材已移除");
    },
    [open, showToast],
  );

  const confirmDelete = () => {
    const list = deleteList;
    const shown = currentAsset?.id;
    void runUserAction("正在删除", async () => {
      setDeleteList([]);
      setSearchOpen(false);
      const deleted = new Set<string>();
      const failures: string[] = [];
      for (const asset of list) {
        try {
          await call_op("deleteAsset", { assetId: asset.id });
          deleted.add(asset.id);
        } catch (error) {
          failures.push(`${title_of(asset)} · ${localize_error(error)}`);
        }
      }
      setSelection((selected) => new Set([...selected].filter((id) => !deleted.has(id))));
      if (shown && deleted.has(shown)) {
        setCurrentId("");
        setView((v) => (v === "editor" ? "board" : v));
      }
      showToast([`已删除 ${deleted.size} 项`, ...failures].join(" / "));
    });
  };

  const batch = (kind: BatchKind) => {
    const chosen = assets.filter((asset) => selection.has(asset.id));
    void runUserAction("处理中", async () => {
      if (kind === "feishu") {
        const reply = await servicesRef.current.sync_assets_to_feishu(latest.current, chosen);
        showToast(feishu_summary("飞书同步完成：", reply));
        setSelection(new Set());
        return;
      }
      if (kind !== "asr" && kind !== "save" && kind !== "download") {
        const path = await servicesRef.current.export_assets(chosen, kind);
        if (path) showToast(`已导出 ${chosen.length} 项到 ${path}`);
        return;
      }
      const handle: StopHandle = { stopped: false };
      setBatchQueue(handle);
      setStopping(false);
      const result = new Set(selection);
      const failures: string[] = [];
      try {
        for (let i = 0; i < chosen.length; i += 1) {
          if (handle.stopped) break;
          const asset = chosen[i];
          const prefix = `${i + 1} / ${chosen.length} · `;
          setBusyLabel(prefix + title_of(asset));
          try {
            if (kind === "asr") {
              await servicesRef.current.transcribe(asset, (text) => setBusyLabel(prefix + text));
            } else if (kind === "download") {
              if (needs_original(asset)) {
                if (!has_media_candidates(asset)) throw ORIGINAL_LINK_EXPIRED;
                setBusyLabel(`${prefix}正在下载原片`);
                await call_op("ensureOriginal", { assetId: asset.id });
              }
            } else {
              let local = asset;
              if (!has_local_media(local)) {
                if (!has_media_candidates(local)) throw ORIGINAL_LINK_EXPIRED;
                setBusyLabel(`${prefix}正在拉取原片`);
                local = await call_op("ensureOriginal", { assetId: asset.id });
              }
              const note = local.contentType === "image_note";
              const count = note ? (local.localImages?.length ?? 0) : 1;
              if (note && count === 0) throw "请等待图片存入本机";
              let saved = 0;
              while (saved < count && !handle.stopped) {
                const reply = await call_op(
                  "saveOriginal",
                  note ? { assetId: asset.id, index: saved } : { assetId: asset.id },
                );
                if (!reply) break;
                saved += 1;
              }
              if (saved < count) {
                // A cancelled save dialog stops the whole queue; this asset stays selected.
                handle.stopped = true;
                break;
              }
            }
            result.delete(asset.id);
          } catch (error) {
            failures.push(`${title_of(asset)} · ${localize_error(error)}`);
          }
        }
      } finally {
        setBatchQueue(null);
        setStopping(false);
      }
      setSelection(result);
      const done = `已处理 ${chosen.length - result.size} 项`;
      showToast([(handle.stopped ? "队列已停止，" : "") + done, ...failures].join(" / "));
    });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "k") return;
      event.preventDefault();
      if (document.querySelector("dialog[open]")) return;
      setSearchOpen(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The batch queue's region stands above the board's batch bar, however
  // many lines the bar takes at this width.
  const queueRef = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const region = queueRef.current;
    if (!batchQueue || !region) return;
    const place = () => {
      const bar = document.querySelector(".batch-bar");
      const top = bar?.getBoundingClientRect().top ?? 0;
      region.style.bottom = bar && top > 0 ? `${Math.max(78, window.innerHeight - top + 10)}px` : "";
    };
    place();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(place) : null;
    const bar = document.querySelector(".batch-bar");
    if (observer && bar) observer.observe(bar);
    window.addEventListener("resize", place);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
    };
  }, [batchQueue]);

  const busy = busyLabel !== "";
  const navLabel = NAV_VIEWS.find((entry) => entry.key === view)?.label ?? "";
  const pairings = snapshot.pairings ?? [];
  const feishuOn = feishu_auto_sync_on(snapshot);
  const keyHint = `${typeof navigator !== "undefined" && navigator.platform.includes("Mac") ? "⌘" : "Ctrl"} K`;
  const removeOne = useCallback((asset: AssetDocument) => setDeleteList([asset]), []);
  const removeSelected = () => setDeleteList(assets.filter((asset) => selection.has(asset.id)));
  const retry = () => {
    refresh().catch((error) => setErrorStrip(localize_error(error)));
  };
  const openSettings = useCallback(() => setView("settings"), []);
  const openSearch = useCallback(() => setSearchOpen(true), []);
  const refreshForViews = useCallback(() => refresh(), [refresh]);

  const statuses = useMemo(
    () => [
      {
        icon: "link" as const,
        text: pairings.length > 0 ? `已配对 ${pairings.length} 个扩展` : "扩展未配对",
        ready: pairings.length > 0,
      },
      { icon: "file" as const, text: feishuOn ? "飞书自动同步已开" : "飞书自动同步未开", ready: feishuOn },
    ],
    [pairings.length, feishuOn],
  );

  let content;
  switch (view) {
    case "board":
      content = (
        <BoardView
          snapshot={snapshot}
          removeOne={removeOne}
          remove={removeSelected}
          downloadingId={downloadingId}
          selectIds={selection}
          select={setSelection}
          busy={busy}
          batch={batch}
          open={open}
          importFile={importFile}
          settings={openSettings}
          notice={notice}
        />
      );
      break;
    case "library":
      content = (
        <LibraryView
          snapshot={snapshot}
          removeOne={removeOne}
          busy={busy}
          open={open}
          search={openSearch}
          importFile={importFile}
          notice={notice}
        />
      );
      break;
    case "publish":
      content = <PublishView snapshot={snapshot} openAsset={open} refresh={refreshForViews} notice={notice} />;
      break;
    case "settings":
      content = <SettingsView snapshot={snapshot} notice={notice} refresh={refreshForViews} />;
      break;
    default:
      content = currentAsset ? (
        <EditorView
          key={currentAsset.id}
          asset={currentAsset}
          snapshot={snapshot}
          busy={busy}
          importFile={importFile}
          remove={() => setDeleteList([currentAsset])}
          jump={jump}
          notice={notice}
          refresh={refreshForViews}
        />
      ) : (
        <>
          <div className="screen-head">
            <h1>拉片精修台</h1>
          </div>
          <EmptyState
            title="选择一份素材开始拉片"
            text="导入本地素材，或在选品台打开已有作品。"
            label="导入素材"
            action={importFile}
          />
        </>
      );
  }

  return (
    <div className="vantrel">
      <aside className="rail">
        <div className="brand">
          <span className="brand-symbol" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
          Vantrel
        </div>
        <div className="nav-heading">工作空间</div>
        <nav aria-label="工作台视图">
          {NAV_VIEWS.slice(0, 4).map((entry) => (
            <button
              type="button"
              key={entry.key}
              className={view === entry.key ? "active" : undefined}
              aria-current={view === entry.key ? "page" : undefined}
              onClick={() => setView(entry.key)}
            >
              <Icon name={entry.icon} />
              {entry.label}
            </button>
          ))}
        </nav>
        <div className="rail-foot">
          <button
            type="button"
            className={view === "settings" ? "active" : undefined}
            aria-current={view === "settings" ? "page" : undefined}
            onClick={openSettings}
          >
            <Icon name="settings" />
            设置与诊断
          </button>
          <ul className="rail-status">
            {statuses.map((status) => (
              <li
                key={status.icon}
                className={status.ready ? "ready" : undefined}
                title={status.text}
                aria-label={status.text}
              >
                <Icon name={status.icon} size={14} />
                <small>{status.text}</small>
              </li>
            ))}
          </ul>
        </div>
      </aside>
      <div className="main-col">
        <header className="topbar">
          <div className="crumb">
            工作台 <span>/</span> <b>{navLabel}</b>
          </div>
          <button type="button" className="quick-search" onClick={openSearch}>
            <Icon name="search" size={15} />
            全局搜索 <kbd>{keyHint}</kbd>
          </button>
        </header>
        <main>
          {errorStrip ? (
            <div className="error-strip" role="alert">
              {errorStrip}
              {desktop ? (
                <button type="button" onClick={retry}>
                  重试
                </button>
              ) : null}
            </div>
          ) : null}
          {content}
        </main>
      </div>
      {searchOpen ? (
        <GlobalSearchDialog assets={assets} close={() => setSearchOpen(false)} open={openHit} />
      ) : null}
      {deleteList.length > 0 ? (
        <Modal title="删除素材" close={() => setDeleteList([])}>
          <p>
            {deleteList.length === 1 ? `删除「${title_of(deleteList[0])}」？` : `删除所选 ${deleteList.length} 项素材？`}
            对应的文稿和独占的本地缓存也会删除。
          </p>
          <div className="modal-actions">
            <button type="button" onClick={() => setDeleteList([])}>
              取消
            </button>
            <button type="button" className="primary" onClick={confirmDelete}>
              确认删除
            </button>
          </div>
        </Modal>
      ) : null}
      {batchQueue ? (
        <section className="queue-control" aria-label="批量队列" ref={queueRef}>
          <span role="status">{busyLabel}</span>
          <button
            type="button"
            disabled={stopping}
            onClick={() => {
              batchQueue.stopped = true;
              setStopping(true);
            }}
          >
            {stopping ? "正在结束当前项" : "停止队列"}
          </button>
        </section>
      ) : downloadingId ? (
        <section className="queue-control" aria-label="自动下载队列">
          <span role="status">正在自动下载原片（剩余 {remaining} 条）…</span>
          <button
            type="button"
            onClick={() => {
              downloadQueue.current = [];
              setRemaining(1);
            }}
          >
            停止后续
          </button>
        </section>
      ) : null}
      {!batchQueue && (busy || toast.text) ? (
        <Toast
          text={busy ? busyLabel : toast.text}
          action={busy ? null : toast.action}
          closeDisabled={busy}
          close={() => setToast((t) => ({ text: "", n: t.n + 1 }))}
        />
      ) : null}
    </div>
  );
}
