// The Feishu part of the settings view without its rendering: the form it
// edits, how the form is filled from the snapshot, and the two flows that
// reach the back end in several steps (binding a pasted link, creating the
// standard tables). The flows take the operation caller and the form setters
// as arguments so they run the same in the view and in tests.
import type { FeishuCliStatus, FeishuConfigView, FeishuResolvedUrl } from "../../lib/contract";
import type { call_op } from "../../lib/ipc";

export type FeishuMode = "cli" | "https";

export type FeishuForm = {
  mode: string;
  baseToken: string;
  assetTableId: string;
  commentTableId: string;
  appId: string;
  appSecret: string;
  autoSync: boolean;
};

// A base that a resolved link named but that lacks the standard asset table:
// kept so the view can offer to create the tables in it.
export type IncompatibleBase = { baseToken: string; tableNames: string[] | null };

export type BootstrapReply = {
  summary?: FeishuConfigView | null;
  baseUrl?: string;
  warning?: string | null;
};


export const WIKI_LINK_NEEDS_CLI =
  "飞书知识库（/wiki/）链接需通过飞书 CLI 解析，请先授权飞书或粘贴 /base/ 链接";
export const NO_APP_TOKEN_IN_LINK = "未能从该链接解析出多维表格 App Token";
export const UNRECOGNISED_LINK = "未能识别该飞书多维表格链接，请粘贴官方表格或知识库链接";
export const INCOMPATIBLE_BASE_NOTICE =
  "该多维表格暂无标准「作品素材库」，不会自动覆盖原有表，可点击下方按钮在其中新建标准库";
export const BOOTSTRAP_NEW_BASE_NOTICE =
  "已自动创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步";
export const BOOTSTRAP_IN_BASE_NOTICE =
  "已在当前多维表格中创建「作品素材库」(21列) 与「笔记评论库」(8列)，并开启自动同步";

// The form before any snapshot carried a Feishu view, and the form filled
// from the first view that arrives. A view that is not bound keeps the
// switch on, so a table bound later syncs on its own unless switched off.
export function feishu_form_from_view(view: FeishuConfigView | undefined): FeishuForm {
  return {
    mode: view?.mode || "cli",
    baseToken: view?.baseToken ?? "",
    assetTableId: view?.assetTableId ?? "",
    commentTableId: view?.commentTableId ?? "",
    appId: view?.appId ?? "",
    appSecret: "",
    autoSync: view && is_bound(view) ? view.autoSync : true,
  };
}

export function is_bound(view: FeishuConfigView | undefined): boolean {
  return Boolean(view?.baseToken && view?.assetTableId);
}

export function is_wiki_link(text: string): boolean {
  return /\/wiki\//i.test(text);
}

// What typing into the link field fills in at once: a base link gives its
// App Token and, with a "table" query, the asset table. Wiki links name a
// wiki node, not a base, so they fill nothing until resolved.
export function link_form_patch(
  text: string,
  parse: (text: string) => { baseToken: string; tableId?: string } | null,
): Partial<FeishuForm> | null {
  if (is_wiki_link(text)) return null;
  const parsed = parse(text);
  if (!parsed) return null;
  return parsed.tableId
    ? { baseToken: parsed.baseToken, assetTableId: parsed.tableId }
    : { baseToken: parsed.baseToken };
}

export type LinkBinding = {
  form: FeishuForm;
  cliStatus: FeishuCliStatus | null;
  view: FeishuConfigView | undefined;
  call: typeof call_op;
  parse: (text: string) => { baseToken: string; tableId?: string } | null;
  patchForm: (patch: Partial<FeishuForm>) => void;
  setIncompatible: (base: IncompatibleBase | null) => void;
  notice: (text: string) => void;
};

function save_args(form: FeishuForm, overrides: Partial<FeishuForm>) {
  const merged = { ...form, ...overrides };
  return {
    mode: merged.mode,
    baseToken: merged.baseToken,
    assetTableId: merged.assetTableId,
    commentTableId: merged.commentTableId,
    appId: merged.appId,
    appSecret: merged.appSecret,
    autoSync: merged.autoSync,
  };
}

// Binds the table a pasted link names. With the Feishu CLI the link is
// resolved by the back end, which also tells whether the base holds the
// standard asset table; without it (or when the base lists no table) only a
// base link can be read here, and it binds only when it names its table.
export async function bind_feishu_link(link: string, ctx: LinkBinding): Promise<void> {
  let form = ctx.form;
  const update = (patch: Partial<FeishuForm>) => {
    form = { ...form, ...patch };
    ctx.patchForm(patch);
  };
  ctx.setIncompatible(null);
  const wiki = is_wiki_link(link);
  const cli = Boolean(ctx.cliStatus?.installed || ctx.view?.cliAvailable);
  if (wiki && !cli) throw new Error(WIKI_LINK_NEEDS_CLI);

  if (cli) {
    const reply: Partial<FeishuResolvedUrl> = (await ctx.call("feishuCliResolveUrl", { url: link })) ?? {};
    if (!reply.baseToken) throw new Error(NO_APP_TOKEN_IN_LINK);
    if (reply.compatible === false) {
      update({
        baseToken: ctx.view?.baseToken ?? "",
        assetTableId: ctx.view?.assetTableId ?? "",
        commentTableId: ctx.view?.commentTableId ?? "",
      });
      ctx.setIncompatible({ baseToken: reply.baseToken, tableNames: reply.tableNames ?? null });
      ctx.notice(INCOMPATIBLE_BASE_NOTICE);
      return;
    }
    const assetTable = reply.assetTableId || reply.tableId || "";
    const commentTable = "commentTableId" in reply ? (reply.commentTableId ?? "") : form.commentTableId;
    update({
      mode: "cli",
      baseToken: reply.baseToken,
      ...(assetTable ? { assetTableId: assetTable } : {}),
      commentTableId: commentTable,
    });
    if (assetTable) {
      await ctx.call("saveFeishuConfig", save_args(form, { mode: "cli", assetTableId: assetTable }));
      ctx.notice("已匹配标准表「作品素材库」并绑定飞书多维表格");
      return;
    }
  }

  if (wiki) throw new Error(UNRECOGNISED_LINK);
  const parsed = ctx.parse(link);
  if (!parsed) throw new Error(UNRECOGNISED_LINK);
  update(parsed.tableId ? { baseToken: parsed.baseToken, assetTableId: parsed.tableId } : { baseToken: parsed.baseToken });
  if (parsed.tableId) {
    await ctx.call("saveFeishuConfig", save_args(form, { assetTableId: parsed.tableId }));
    ctx.notice("已解析并绑定飞书多维表格");
  } else {
    ctx.notice("已解析 App Token，请在「高级设置」补填作品主表 ID（tbl 开头）或使用一键自动建表");
  }
}

// After the back end created the standard tables: the form shows what was
// bound, and the warning (a comment table that could not be made) wins over
// the success text.
export function apply_bootstrap(
  reply: BootstrapReply | null,
  fallback: string,
  patchForm: (patch: Partial<FeishuForm>) => void,
  setIncompatible: (base: IncompatibleBase | null) => void,
  notice: (text: string) => void,
): void {
  const summary = reply?.summary;
  if (summary) {
    patchForm({
      mode: "cli",
      baseToken: summary.baseToken,
      assetTableId: summary.assetTableId,
      commentTableId: summary.commentTableId,
      autoSync: true,
    });
  }
  setIncompatible(null);
  notice(reply?.warning || fallback);
}

export function incompatible_hint(base: IncompatibleBase): string {
  const names = base.tableNames && base.tableNames.length > 0 ? base.tableNames.join("、") : "无";
  return `当前多维表格缺少标准「作品素材库」（现有表：${names}），为避免写入失败已跳过自动绑定。`;
}
