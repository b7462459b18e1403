// "预填到创作者草稿箱": a draft is edited here, checked against the red-line
// rules, then saved to the draft box, or saved and handed to the platform's
// publish page, where the browser extension fills it in.
import { useMemo, useRef, useState } from "react";
import type { AssetDocument, CreatorPlatform, PublishType } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import { platform_label } from "../../lib/labels";
import { clean_display_text } from "../../lib/text";
import { match_compliance } from "../../engines/compliance";
import { Modal } from "../../shell/Modal";
import type { Notice, Refresh } from "../../shell/view_props";
import {
  CREATOR_PLATFORMS,
  draft_problems,
  initial_tag_text,
  parse_tags,
  suggest_draft_title,
  tag_line,
  write_clipboard,
} from "./draft";

export const SAVED_NOTICE = "草稿已存入『发布与账号 → 我的草稿箱』，可随时查看/复制/预填";

export interface PublishDraftDialogProps {
  asset: AssetDocument;
  sourceText: string;
  initialPlatform: CreatorPlatform;
  paired: boolean;
  close: () => void;
  rewrite: () => void;
  refresh: Refresh;
  notice: Notice;
}

export function PublishDraftDialog({ asset, sourceText, initialPlatform, paired, close, rewrite, refresh, notice }: PublishDraftDialogProps) {
  const cleaned = useMemo(() => clean_display_text(sourceText), [sourceText]);
  const [platform, setPlatform] = useState<CreatorPlatform>(initialPlatform);
  const [publishType, setPublishType] = useState<PublishType>(asset.contentType === "image_note" ? "image" : "video");
  const [title, setTitle] = useState(() => suggest_draft_title(asset.title, cleaned));
  const [body, setBody] = useState(cleaned);
  const [tagText, setTagText] = useState(() => initial_tag_text(asset, cleaned));
  const [revealMedia, setRevealMedia] = useState(false);
  const [aiDeclared, setAiDeclared] = useState(true);
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  const tags = useMemo(() => parse_tags(tagText), [tagText]);
  const line = tag_line(tags);
  const hits = useMemo(() => match_compliance({ title, descText: `${body}\n${line}` }, platform).hits, [title, body, line, platform]);
  const red = hits.filter((hit) => hit.level === "red");
  const problems = draft_problems(title, body, tags);
  const blocked = problems.length > 0 || (red.length > 0 && !confirmed);

  const submit = (openPage: boolean) => {
    if (blocked || running.current) return;
    running.current = true;
    setBusy(true);
    // Inside the click, before anything is awaited: the page may refuse a
    // clipboard write that comes later.
    const copied = write_clipboard([title, body, line].filter((part) => part.trim() !== "").join("\n"));
    const draft = { platform, publishType, title, body, tags, assetId: asset.id, aiDeclared };
    void (async () => {
      try {
        if (openPage) {
          const reply = await call_op("prepareCreatorDraft", { ...draft, revealMedia });
          await refresh();
          notice(
            SAVED_NOTICE +
              "。已打开官方发布页。" +
              (paired ? "" : "请先在设置页配对扩展，再刷新发布页。") +
              ((await copied) ? "文案已复制，可直接粘贴。" : "剪贴板不可用。") +
              (revealMedia && reply?.revealed !== true ? "未能定位原片。" : ""),
          );
        } else {
          await call_op("savePublishDraft", draft);
          await refresh();
          notice(SAVED_NOTICE);
        }
        close();
      } catch (error) {
        notice(error);
      } finally {
        running.current = false;
        setBusy(false);
      }
    })();
  };

  return (
    <Modal title="预填到创作者草稿箱" close={close}>
      <form
        className="draft-form"
        onChange={() => setConfirmed(false)}
        onSubmit={(event) => event.preventDefault()}
      >
        <fieldset disabled={busy}>
          <label className="field">
            草稿平台
            <select value={platform} onChange={(e) => setPlatform(e.currentTarget.value as CreatorPlatform)}>
              {CREATOR_PLATFORMS.map((key) => (
                <option key={key} value={key}>
                  {platform_label(key)}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            发布形态
            <select value={publishType} onChange={(e) => setPublishType(e.currentTarget.value as PublishType)}>
              <option value="video">视频</option>
              <option value="image">图文</option>
            </select>
          </label>
          <label className="field">
            草稿标题
            <input value={title} onChange={(e) => setTitle(e.currentTarget.value)} />
          </label>
          <label className="field">
            草稿正文
            <textarea rows={6} value={body} onChange={(e) => setBody(e.currentTarget.value)} />
          </label>
          <label className="field">
            话题标签
            <input value={tagText} placeholder="空格分隔，自动加 #" onChange={(e) => setTagText(e.currentTarget.value)} />
          </label>
          <div className="check-stack">
            <label className="check-row">
              <input type="checkbox" checked={revealMedia} onChange={(e) => setRevealMedia(e.currentTarget.checked)} />
              同时在文件夹中定位本地原片
            </label>
            <label className="check-row">
              <input type="checkbox" checked={aiDeclared} onChange={(e) => setAiDeclared(e.currentTarget.checked)} />
              提醒我勾选 AI 生成内容声明
            </label>
          </div>
        </fieldset>
      </form>

      {problems.length > 0 ? (
        <ul className="alert-list" role="alert">
          {problems.map((problem) => (
            <li key={problem}>{problem}</li>
          ))}
        </ul>
      ) : null}

      <div className={"audit-banner " + (red.length > 0 ? "danger" : hits.length > 0 ? "warn" : "clean")}>
        <b>
          合规体检命中 {hits.length} 项，其中红线 {red.length} 项。
        </b>
      </div>

      {red.length > 0 ? (
        <div className="risk red" role="alert">
          <b>请先核对红线</b>
          {red.map((hit, index) => (
            <div key={`${hit.field}-${hit.index}-${index}`}>
              {hit.term} · {hit.source}
            </div>
          ))}
          <button type="button" onClick={rewrite}>
            返回做 AI 合规改写
          </button>
          <label className="check-row">
            <input type="checkbox" checked={confirmed} disabled={busy} onChange={(e) => setConfirmed(e.currentTarget.checked)} />
            我已核对主观语境与资质，确认继续预填
          </label>
        </div>
      ) : null}

      <div className="modal-actions">
        <button type="button" onClick={close}>
          取消
        </button>
        <button type="button" disabled={busy || blocked} onClick={() => submit(false)}>
          仅存到工作台草稿箱
        </button>
        <button type="button" className="primary" disabled={busy || blocked} onClick={() => submit(true)}>
          存草稿并打开官方发布页
        </button>
      </div>
    </Modal>
  );
}
