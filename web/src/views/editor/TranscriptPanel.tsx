// The editor's right half: the work's text, the transcripts sentence by
// sentence, their difference and the captured comments.
import { useCallback, useMemo, useRef, useState } from "react";
import type { AssetDetail, AssetDocument, GlossaryEntry, TranscriptSegment, TranscriptVersion, WorkspaceSnapshot } from "../../lib/contract";
import { Modal } from "../../shell/Modal";
import { call_op } from "../../lib/ipc";
import { clean_display_text } from "../../lib/text";
import { format_count } from "../../lib/format";
import { version_lineage } from "../../lib/versions";
import { Icon } from "../../shell/Icon";
import { EmptyState } from "../../shell/EmptyState";
import type { Notice, Refresh } from "../../shell/view_props";
import { EXPORT_FORMAT_LABELS, srt_exportable, type ExportFormat } from "../../engines/exports";
import { CreativePanel } from "./CreativePanel";
import { SentenceRows, type RowActions } from "./SentenceRows";

export { text_diff } from "./SentenceRows";

export type TabKey = "note" | "raw" | "ai" | "diff" | "create" | "audit" | "comments";

/** The formats the footer offers beside the export dialog. */
export const QUICK_EXPORTS: readonly ExportFormat[] = ["srt", "xlsx", "docx", "md"];
export const NOT_TIMED_TIP = "此版本没有字幕时间码";

/** A version can give subtitles: the SRT export's own test, so a button never offers what the export refuses. */
export function version_timed(version: TranscriptVersion | null | undefined): boolean {
  return srt_exportable(version);
}

export function tab_versions(versions: readonly TranscriptVersion[], tab: TabKey): TranscriptVersion[] {
  const sorted = [...versions].sort((a, b) => b.versionNo - a.versionNo);
  if (tab === "raw" || tab === "ai") return sorted.filter((v) => version_lineage(versions, v) === tab);
  return sorted.filter((v) => v.parentVersionId);
}

export function shown_version(versions: readonly TranscriptVersion[], tab: TabKey, chosen: string): TranscriptVersion | null {
  const list = tab_versions(versions, tab);
  return list.find((v) => v.id === chosen) ?? list[0] ?? null;
}

export function displayed_sentences(version: TranscriptVersion | null): TranscriptSegment[] {
  if (!version) return [];
  if (version.segments.length > 0) return version.segments;
  return [{ seq: 0, startMs: 0, endMs: 0, text: version.fullText, speaker: null }];
}

export function version_display_text(version: TranscriptVersion | null | undefined): string {
  if (!version) return "";
  return clean_display_text(version.fullText) || clean_display_text(version.segments.map((s) => s.text).join(" "));
}

export interface TranscriptPanelProps {
  asset: AssetDocument;
  detail: AssetDetail;
  /** The work's detail has been read: before that the tabs built from it show nothing. */
  detailLoaded: boolean;
  hasNoteTab: boolean;
  tab: TabKey;
  setTab: (tab: TabKey) => void;
  chosen: string;
  setChosen: (id: string) => void;
  position: number;
  pictureIndex: number;
  busyLabel: string;
  status: string;
  setStatus: (text: string) => void;
  run: (label: string, work: () => Promise<unknown>) => Promise<void>;
  seek: (ms: number) => void;
  showPicture: (index: number) => void;
  openExport: () => void;
  notice: Notice;
  glossary: readonly GlossaryEntry[];
  transcribe: () => void;
  polish: (() => void) | null;
  snapshot: WorkspaceSnapshot;
  refresh: Refresh;
  /** A user action of the shell runs. */
  shellBusy: boolean;
  quickExport: (format: ExportFormat) => void;
}

const TABS: [TabKey, string][] = [
  ["note", "笔记正文"],
  ["raw", "原始逐字稿"],
  ["ai", "AI 精修稿"],
  ["diff", "差异对比"],
  ["create", "AI 创作"],
  ["audit", "合规体检"],
  ["comments", "评论区"],
];

export function TranscriptPanel(props: TranscriptPanelProps) {
  const { asset, detail, tab, busyLabel, notice } = props;
  const picture = asset.contentType === "image_note";
  const [edit, setEdit] = useState<{ seq: number; text: string } | null>(null);
  const draft = useRef("");
  const saving = useRef(false);
  const [terms, setTerms] = useState<{ wrong: string; right: string } | null>(null);
  const running = busyLabel !== "";
  const locked = running || edit !== null;
  // Buttons that start an action or an operation also wait for the shell's own action.
  const acting = running || props.shellBusy;

  const versions = detail.versions;
  const list = tab_versions(versions, tab);
  const creative = tab === "create" || tab === "audit";
  const shown = tab === "note" || tab === "comments" ? null : shown_version(versions, tab, props.chosen);
  const parent = shown?.parentVersionId ? versions.find((v) => v.id === shown.parentVersionId) ?? null : null;
  const sentences = useMemo(() => displayed_sentences(shown), [shown]);
  const textOcr = useMemo(() => detail.ocr.filter((block) => (block.text ?? "").trim() !== ""), [detail.ocr]);
  const current = picture
    ? (() => {
        const at = textOcr.findIndex((block) => block.frameIndex === props.pictureIndex);
        return at >= 0 ? sentences[at] ?? null : null;
      })()
    : sentences.find((s) => s.startMs <= props.position && s.endMs > props.position) ?? null;

  const save_manual = async (next: TranscriptSegment[], base: TranscriptVersion) => {
    await call_op("saveVersion", {
      assetId: asset.id,
      kind: "manual_edit",
      engineName: "人工校订",
      parentVersionId: base.id,
      segments: base.segments.length > 0 ? next.map((s) => ({ ...s, speaker: s.speaker ?? undefined })) : [],
      fullText: next.map((s) => s.text).join("\n"),
    });
    props.setChosen("");
    props.setStatus("已自动保存");
  };

  const commit = () => {
    if (!shown || !edit || saving.current) return;
    // The typed text: the edited row keeps it, so that keys redraw that row only.
    const text = draft.current;
    const row = sentences.find((s) => s.seq === edit.seq);
    if (!row || row.text === text) {
      setEdit(null);
      return;
    }
    const next = sentences.map((s) => (s.seq === edit.seq ? { ...s, text } : s));
    saving.current = true;
    void props
      .run("保存中", async () => {
        await save_manual(next, shown);
        setEdit(null);
      })
      .finally(() => {
        saving.current = false;
      });
  };

  const save_glossary = (wrongInput: string, rightInput: string) =>
    void props.run("保存热词", async () => {
      const wrong = wrongInput.trim();
      const right = rightInput.trim();
      if (!wrong || !right || wrong === right) throw new Error("请输入不同的原词和替换词");
      await call_op("glossary", { wrong, right });
      if (shown && sentences.some((s) => s.text.includes(wrong))) {
        await save_manual(
          sentences.map((s) => ({ ...s, text: s.text.split(wrong).join(right) })),
          shown,
        );
      }
      setTerms(null);
      notice("行业热词已保存");
    });

  const comment_lines = () => detail.comments.map((c) => `${c.authorName}（${c.likes}赞）：${c.content}`).join("\n");
  const copy = (text: string, message: string) =>
    void navigator.clipboard.writeText(text).then(
      () => notice(message),
      (error: unknown) => notice(error),
    );
  const bodyText = clean_display_text(asset.descText);
  const tags = Array.isArray(asset.tags) ? asset.tags.map((tag) => String(tag)).filter(Boolean) : [];
  const copyText = tab === "note" ? bodyText || asset.title : tab === "comments" ? comment_lines() : version_display_text(shown);

  // Stable across renders, so that typing into one sentence re-renders that row only.
  const parent_text = useCallback(
    (row: TranscriptSegment, index: number): string => {
      if (!parent) return "";
      if (shown && shown.segments.length > 0) {
        const match = parent.segments.find((s) => s.seq === row.seq);
        if (match) return clean_display_text(match.text);
        return index === 0 ? version_display_text(parent) : "";
      }
      return version_display_text(parent);
    },
    [parent, shown],
  );
  // Leaving without saving: the blur that follows sees the text unchanged.
  const cancel = () => {
    if (!edit || saving.current) return;
    draft.current = sentences.find((s) => s.seq === edit.seq)?.text ?? draft.current;
    setEdit(null);
  };
  const latest = useRef({ seek: props.seek, showPicture: props.showPicture, commit, cancel });
  latest.current = { seek: props.seek, showPicture: props.showPicture, commit, cancel };
  const actions = useMemo<RowActions>(
    () => ({
      seek: (ms) => latest.current.seek(ms),
      showPicture: (index) => latest.current.showPicture(index),
      startEdit: (seq, text) => {
        draft.current = text;
        setEdit({ seq, text });
      },
      changeEdit: (_seq, text) => {
        draft.current = text;
      },
      commit: () => latest.current.commit(),
      cancel: () => latest.current.cancel(),
    }),
    [],
  );
  const pictureBlocks = picture ? textOcr : null;

  const footerStatus = running ? busyLabel : edit ? "编辑中 · 离开句子时保存" : props.status || "已同步至本机";

  return (
    <section className="script-panel">
      <div className="script-head">
        <div className="pills script-tabs" role="group" aria-label="文稿视图">
          {TABS.filter(([key]) => key !== "note" || props.hasNoteTab).map(([key, label]) => (
            <button
              type="button"
              key={key}
              className={key === "create" || key === "audit" ? "pill v15-tab" : "pill"}
              aria-pressed={tab === key}
              disabled={locked}
              onClick={() => {
                props.setChosen("");
                setEdit(null);
                props.setTab(key);
              }}
            >
              {key === "create" ? <Icon name="spark" size={13} /> : key === "audit" ? <Icon name="shield" size={13} /> : null}
              {key === "comments" && detail.comments.length > 0 ? `${label} (${detail.comments.length})` : label}
            </button>
          ))}
        </div>
      </div>

      {creative ? null : (
      <div className="script-actions">
        <button type="button" className="mint" disabled={locked} onClick={() => setTerms({ wrong: "", right: "" })}>
          <Icon name="correct" size={15} />
          热词库
        </button>
        <button type="button" className="icon-btn" aria-label="复制全文" title="复制全文" disabled={!shown && !bodyText} onClick={() => copy(copyText, "已复制内容")}>
          <Icon name="copy" size={15} />
        </button>
        <button type="button" className="primary" disabled={!shown || running} onClick={props.openExport}>
          导出 <Icon name="down" size={13} />
        </button>
      </div>
      )}

      {tab !== "note" && !props.detailLoaded ? (
        <div className="editor-empty" aria-busy="true" />
      ) : creative ? (
        <CreativePanel
          asset={asset}
          detail={detail}
          snapshot={props.snapshot}
          audit={tab === "audit"}
          busy={running || props.shellBusy}
          run={props.run}
          switchToAudit={() => {
            props.setChosen("");
            setEdit(null);
            props.setTab("audit");
          }}
          refresh={props.refresh}
          notice={notice}
        />
      ) : tab === "note" ? (
        <div className="note-body">
          <div className="note-head">
            <b>{asset.authorName || "未知作者"}</b>
            {bodyText ? (
              <button type="button" onClick={() => copy(bodyText, "已复制正文")}>
                复制正文
              </button>
            ) : null}
          </div>
          <h3>{asset.title || "未命名素材"}</h3>
          <p>{bodyText || "该作品暂无文字正文，可点击下方按钮识别图片/语音中的文字。"}</p>
          {tags.length > 0 ? <p className="tag-list">{tags.map((tag) => `#${tag}`).join("\u3000")}</p> : null}
          <div className="note-actions">
            <button type="button" className="primary" disabled={acting} onClick={props.transcribe}>
              {running ? busyLabel : picture ? "识别图片文字（OCR）" : "开始转写"}
            </button>
          </div>
        </div>
      ) : tab === "comments" ? (
        detail.comments.length > 0 ? (
          <div className="comment-list">
            <div>
              已同步 {detail.comments.length} 条评论
              <button type="button" onClick={() => copy(comment_lines(), "已复制全部评论")}>
                复制全部评论
              </button>
            </div>
            {detail.comments.map((c) => (
              <div className="comment-item" key={c.id}>
                <b>{c.authorName}</b>
                <span>{format_count(c.likes)} 赞</span>
                <p>{c.content}</p>
              </div>
            ))}
          </div>
        ) : (
          <div className="editor-empty">
            <EmptyState title="尚未同步到评论内容" text="在原作品页展开滚动评论区并用扩展采集，即可在此查看和复制热门评论。" />
            {(asset.platform === "douyin" || asset.platform === "xiaohongshu") && asset.workId ? (
              <button
                type="button"
                disabled={acting}
                onClick={() => void call_op("openOriginalPage", { assetId: asset.id }).catch((error: unknown) => notice(error))}
              >
                打开原作品页采评论
              </button>
            ) : null}
          </div>
        )
      ) : (
        <>
          <div className="version-bar">
            {list.length > 0 ? (
              <select aria-label="文稿版本" value={shown?.id ?? ""} disabled={locked} onChange={(e) => props.setChosen(e.currentTarget.value)}>
                {list.map((v) => (
                  <option key={v.id} value={v.id}>
                    版本 {v.versionNo} · {v.engineName}
                  </option>
                ))}
              </select>
            ) : (
              <span>暂无版本</span>
            )}
            {(tab === "ai" || tab === "diff") && props.polish ? (
              <button type="button" disabled={locked || props.shellBusy} onClick={props.polish}>
                生成精修稿
              </button>
            ) : null}
          </div>
          {shown ? (
            <ol
              className="transcript"
              onContextMenu={(event) => {
                if (edit || tab === "diff") return;
                const picked = (window.getSelection()?.toString() ?? "").trim();
                if (!picked || !version_display_text(shown).includes(picked)) return;
                event.preventDefault();
                setTerms({ wrong: picked, right: "" });
              }}
            >
              <SentenceRows
                sentences={sentences}
                tab={tab}
                pictureBlocks={pictureBlocks}
                ocr={detail.ocr}
                parentText={parent_text}
                current={current}
                edit={edit}
                running={running}
                actions={actions}
              />
              {detail.ocr
                .filter((b) => b.timestampMs === null)
                .map((b, i) => (
                  <li key={`ocr-${i}`} className="ocr-row">
                    图片 {b.frameIndex + 1} · {b.text}
                  </li>
                ))}
            </ol>
          ) : (
            <div className="editor-empty">
              <EmptyState
                title={tab === "raw" ? "还没有逐字稿" : tab === "diff" ? "还没有可对比的版本" : "还没有 AI 精修稿"}
                text={tab === "raw" ? "转写后可按时间码回看片段并校订。" : props.polish ? "基于已有逐字稿生成一份独立版本。" : "先生成原始逐字稿。"}
              />
              <button
                type="button"
                className="primary"
                disabled={acting || (tab !== "raw" && !props.polish)}
                onClick={tab === "raw" ? props.transcribe : () => props.polish?.()}
              >
                {running ? busyLabel : tab !== "raw" ? "生成精修稿" : picture ? "识别图片文字（OCR）" : "开始转写"}
              </button>
              {detail.ocr.map((block, i) => (
                <div className="ocr-row" key={`ocr-${i}`}>
                  画面文字 · {block.text}
                </div>
              ))}
            </div>
          )}
        </>
      )}

      {terms ? (
        <Modal title="行业热词" close={() => setTerms(null)}>
          <p>选中文稿中的错词后右键，可加入词典并全篇替换。</p>
          {props.glossary.length > 0 ? (
            <div className="word-list">
              {props.glossary.map((entry) => (
                <button type="button" key={`${entry.wrong}→${entry.right}`} onClick={() => setTerms({ wrong: entry.wrong ?? "", right: entry.right })}>
                  {entry.wrong} → {entry.right}
                </button>
              ))}
            </div>
          ) : null}
          <label className="field">
            原词
            <input value={terms.wrong} onChange={(e) => setTerms({ ...terms, wrong: e.currentTarget.value })} />
          </label>
          <label className="field">
            替换为
            <input value={terms.right} onChange={(e) => setTerms({ ...terms, right: e.currentTarget.value })} />
          </label>
          <div className="modal-actions">
            <button
              type="button"
              className="primary"
              disabled={!terms.wrong.trim() || !terms.right.trim() || acting}
              onClick={() => save_glossary(terms.wrong, terms.right)}
            >
              加入行业热词并全篇替换
            </button>
          </div>
        </Modal>
      ) : null}

      <div className="script-footer">
        <span role="status">{footerStatus}</span>
        {creative
          ? null
          : QUICK_EXPORTS.map((format) => {
              const untimed = format === "srt" && !version_timed(shown);
              return (
                <button
                  type="button"
                  key={format}
                  disabled={!shown || running || props.shellBusy || untimed}
                  title={untimed ? NOT_TIMED_TIP : undefined}
                  onClick={() => props.quickExport(format)}
                >
                  {EXPORT_FORMAT_LABELS[format]}
                </button>
              );
            })}
      </div>
    </section>
  );
}
