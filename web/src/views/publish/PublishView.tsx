// "发布与账号": the creator accounts the extension bound, the box of saved
// publish drafts, and a workbench that turns a work's best text into a draft.
import { useCallback, useEffect, useRef, useState } from "react";
import type { AssetDetail, CreatorAccount, PublishDraft } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import { load_detail } from "../../lib/detail";
import { content_type_label, platform_label } from "../../lib/labels";
import { EmptyState } from "../../shell/EmptyState";
import { Icon } from "../../shell/Icon";
import type { PublishProps } from "../../shell/view_props";
import { PublishDraftDialog } from "./PublishDraftDialog";
import { CREATOR_PLATFORMS, copy_text, draft_clipboard_text, draft_source, initial_platform, tag_line, write_clipboard } from "./draft";

/** The prefill workbench offers the most recently updated works only. */
export const PICKER_LIMIT = 30;

const EMPTY_DETAIL: AssetDetail = { versions: [], ocr: [], comments: [], analyses: [] };

export function PublishView({ snapshot, openAsset, refresh, notice }: PublishProps) {
  const accounts: CreatorAccount[] = snapshot.creatorAccounts ?? [];
  const drafts: PublishDraft[] = snapshot.publishDrafts ?? [];
  const assets = snapshot.assets ?? [];
  const paired = (snapshot.pairings ?? []).length > 0;

  const [chosenId, setChosenId] = useState(() => assets[0]?.id ?? "");
  const [loaded, setLoaded] = useState<{ id: string; detail: AssetDetail }>({ id: "", detail: EMPTY_DETAIL });
  const [dialogOpen, setDialogOpen] = useState(false);
  const [busy, setBusy] = useState(false);

  const chosen = assets.find((asset) => asset.id === chosenId) ?? assets[0] ?? null;

  // The chosen work's detail; only the reply of the latest request counts.
  const request = useRef(0);
  const chosenKey = chosen ? `${chosen.id}|${chosen.updatedAt}` : "";
  useEffect(() => {
    if (!chosen) return;
    const ticket = ++request.current;
    load_detail(chosen.id).then(
      (next) => {
        if (ticket === request.current) setLoaded({ id: chosen.id, detail: next });
      },
      (error: unknown) => {
        // Said, and the work's own text offered in its place, under its own label.
        if (ticket !== request.current) return;
        setLoaded({ id: chosen.id, detail: EMPTY_DETAIL });
        notice(error);
      },
    );
  }, [chosenKey]);
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );

  const act = useCallback(
    async (work: () => Promise<unknown>) => {
      setBusy(true);
      try {
        await work();
        await refresh();
      } catch (error) {
        notice(error);
      } finally {
        setBusy(false);
      }
    },
    [refresh, notice],
  );

  // A detail loaded for another work never shows under this one. Before the
  // chosen work's own has been read nothing is offered from it: the work's
  // caption would stand in for its rewrite, and a prefill started then would
  // keep it.
  const ready = chosen !== null && loaded.id === chosen.id;
  const detail = ready ? loaded.detail : EMPTY_DETAIL;
  const source = chosen ? draft_source(chosen, detail) : { text: "", label: "作品正文" };
  const localReady = chosen ? Boolean(chosen.mediaLocalPath) || (chosen.localImages?.length ?? 0) > 0 : false;

  const openOnPage = (draft: PublishDraft) =>
    void act(async () => {
      // The copy starts inside the click; a refused write is not an error here.
      const copied = write_clipboard(draft_clipboard_text(draft));
      await call_op("prepareCreatorDraft", {
        id: draft.id,
        ...(draft.assetId ? { assetId: draft.assetId } : {}),
        platform: draft.platform,
        publishType: draft.publishType,
        title: draft.title,
        body: draft.body,
        tags: draft.tags,
        aiDeclared: draft.aiDeclared,
        status: draft.status,
        revealMedia: false,
      });
      // Only say the text was copied when it was.
      notice((await copied) ? "已打开官方发布页并预填草稿（文案已复制）" : "已打开官方发布页并预填草稿（剪贴板不可用）");
    });

  const copyDraft = (draft: PublishDraft) =>
    void copy_text(draft_clipboard_text(draft)).then(
      () => notice("已复制草稿全部内容"),
      (error: unknown) => notice(error),
    );

  return (
    <div className="publish">
      <div className="screen-head">
        <div>
          <h1>发布与账号</h1>
          <p className="muted">本地安全绑定三平台创作者账号（零密码、零 Cookie），过官方合规体检门后一键预填至官方草稿箱。</p>
        </div>
      </div>

      <section className="publish-section" aria-label="创作者账号矩阵">
        <h2>
          创作者账号矩阵 <span className="counter">{accounts.length}</span>
        </h2>
        <div className="button-row">
          <small>需加载 V1.5 浏览器扩展后，在官方创作者页点右上角「绑定当前账号」</small>
          <button type="button" disabled={busy} onClick={() => void act(() => call_op("openBundledExtension"))}>
            打开内置 V1.5 扩展文件夹
          </button>
        </div>
        <div className="account-grid">
          {CREATOR_PLATFORMS.map((platform) => {
            const bound = accounts.filter((account) => account.platform === platform);
            const label = platform_label(platform);
            return (
              <div className="account-card" key={platform} aria-label={label}>
                <div className="account-card-head">
                  <b>{label}</b>
                  <span className={"state" + (bound.length > 0 ? " online" : "")}>
                    {bound.length > 0 ? `已绑 ${bound.length} 个` : "未绑定"}
                  </span>
                </div>
                {bound.length > 0 ? (
                  <ul className="account-list">
                    {bound.map((account) => (
                      <li className="account-item" key={account.id}>
                        <span>
                          <b>{account.nickname}</b>
                          {account.handle ? <small className="account-id"> {account.handle}</small> : null}
                        </span>
                        <button
                          type="button"
                          disabled={busy}
                          onClick={() => void act(() => call_op("unbindCreatorAccount", { id: account.id }))}
                        >
                          解绑
                        </button>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="hint">尚未同步 {label} 创作者公开资料。</p>
                )}
                <button type="button" disabled={busy} onClick={() => void act(() => call_op("openCreatorCenter", { platform }))}>
                  <Icon name="link" size={14} />
                  打开{label}创作者中心
                </button>
              </div>
            );
          })}
        </div>
      </section>

      <section className="publish-section" aria-label="我的草稿箱">
        <h2>
          我的草稿箱 <span className="counter">{drafts.length}</span>
        </h2>
        <small>保存的二创/合规草稿永久留存在本地，支持随时复制、重新预填或标记已发</small>
        {drafts.length > 0 ? (
          <div className="draft-grid">
            {drafts.map((draft) => (
              <article className="draft-card" key={draft.id} aria-label={draft.title || "无标题草稿"}>
                <div className="draft-card-head">
                  <span className="pills">
                    <span className="pill">{platform_label(draft.platform)}</span>
                    <span className="pill">{draft.publishType === "image" ? "图文" : "视频"}</span>
                  </span>
                  <span className={"state" + (draft.status === "published" ? " online" : "")}>
                    {draft.status === "published" ? "已发" : "待发布"}
                  </span>
                </div>
                <h3>{draft.title || "无标题草稿"}</h3>
                <p className="draft-preview">{draft.body || "（无正文）"}</p>
                {(draft.tags ?? []).length > 0 ? <p className="draft-tags">{tag_line(draft.tags)}</p> : null}
                <div className="button-row">
                  <button type="button" onClick={() => copyDraft(draft)}>
                    一键复制全部
                  </button>
                  <button type="button" className="primary" disabled={busy} onClick={() => openOnPage(draft)}>
                    打开官方页预填
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() =>
                      void act(() =>
                        call_op("markPublishDraftStatus", { id: draft.id, status: draft.status === "published" ? "ready" : "published" }),
                      )
                    }
                  >
                    {draft.status === "published" ? "改为待发" : "标记已发"}
                  </button>
                  <button type="button" disabled={busy} onClick={() => void act(() => call_op("deletePublishDraft", { id: draft.id }))}>
                    删除
                  </button>
                </div>
              </article>
            ))}
          </div>
        ) : (
          <p className="hint">还没有已保存草稿。可在下方选作品或在「拉片精修台 → AI 创作 / 合规体检」点击「预填到创作者草稿箱」存入。</p>
        )}
      </section>

      <section className="publish-section" aria-label="草稿箱一键预填">
        <h2>草稿箱一键预填</h2>
        <small>选择作品后自动带入二创稿/合规稿，经红线风控门核验后填入官方发布页</small>
        {chosen ? (
          <div className="publish-workbench">
            <div className="publish-picker" role="list" aria-label="选择作品">
              {assets.slice(0, PICKER_LIMIT).map((asset) => (
                <button
                  type="button"
                  role="listitem"
                  key={asset.id}
                  className={asset.id === chosen.id ? "chosen" : undefined}
                  aria-pressed={asset.id === chosen.id}
                  onClick={() => setChosenId(asset.id)}
                >
                  <b>{asset.title || "未命名素材"}</b>
                  <span>
                    {platform_label(asset.platform)} · {content_type_label(asset.contentType)}
                  </span>
                </button>
              ))}
            </div>
            <div className="publish-preview">
              <div className="publish-preview-head">
                <span className="pill">{platform_label(chosen.platform)}</span>
              </div>
              <h3>{chosen.title || "未命名素材"}</h3>
              <div className="button-row">
                <button type="button" onClick={() => openAsset(chosen)}>
                  去拉片二创 / 合规体检
                </button>
                <button type="button" className="primary" disabled={!ready} onClick={() => setDialogOpen(true)}>
                  <Icon name="send" size={14} />
                  预填到创作者草稿箱
                </button>
              </div>
              <div className="publish-meta-strip">
                <span aria-busy={!ready || undefined}>
                  文稿来源：<b>{ready ? source.label : ""}</b>
                </span>
                <span>
                  本地原片：<b>{localReady ? "已就绪（可自动定位拖入）" : "未下载"}</b>
                </span>
              </div>
              {!ready ? (
                <div className="creative-output" aria-busy="true" />
              ) : source.text ? (
                <div className="creative-output">{source.text}</div>
              ) : (
                <p className="hint">该作品暂无文稿，点击「去拉片二创 / 合规体检」生成内容后再预填。</p>
              )}
            </div>
          </div>
        ) : (
          <EmptyState title="暂无可发布素材" text="先在「爆款选品台」采集或导入素材，并在「拉片精修台」完成二创与合规体检。" />
        )}
      </section>

      {dialogOpen && chosen ? (
        <PublishDraftDialog
          key={chosen.id}
          asset={chosen}
          sourceText={source.text}
          initialPlatform={initial_platform(chosen.platform)}
          paired={paired}
          close={() => setDialogOpen(false)}
          rewrite={() => {
            setDialogOpen(false);
            openAsset(chosen);
          }}
          refresh={refresh}
          notice={notice}
        />
      ) : null}
    </div>
  );
}
