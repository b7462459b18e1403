// The editor's AI creation and compliance review of one work: analyses and
// persona rewrites written by the control plane and stored with the work,
// the compliance hits of its texts, a compliant rewrite as a new transcript
// version, and the way on to a publish draft.
import { useMemo, useState } from "react";
import type { AnalysisKind, AssetDetail, AssetDocument, PersonaProfile, WorkspaceSnapshot } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import { clean_display_text } from "../../lib/text";
import { save_export_file } from "../../lib/export_file";
import { sanitize_file_name } from "../../engines/exports";
import { cloud_runner } from "../../cloud";
import type { Notice, Refresh } from "../../shell/view_props";
import { PublishDraftDialog } from "../publish/PublishDraftDialog";
import { copy_text } from "../publish/draft";
import {
  COMPLIANCE_ENGINE,
  KINDS,
  KIND_LABELS,
  PERSONA_FIELD_LIMIT,
  PERSONA_POLISH_INSTRUCTION,
  TARGET_LABELS,
  audit_groups,
  audit_hits,
  audit_parent,
  cut_units,
  latest_analysis,
  newest_edited,
  newest_version,
  persona_fits,
  persona_savable,
  persona_text,
  persona_to_send,
  request_budget,
  target_platform,
  text_to_send,
  working_text,
  type TargetPlatform,
} from "./creative";

/** The AI request of the panel; the editor passes the cloud runner's. */
export type CreateText = (body: {
  mode: string;
  transcriptText: string;
  targetPlatform?: string;
  persona?: unknown;
  comments?: string[];
}) => Promise<string>;

export interface CreativePanelProps {
  asset: AssetDocument;
  detail: AssetDetail;
  snapshot: WorkspaceSnapshot;
  audit: boolean;
  busy: boolean;
  run: (label: string, work: () => Promise<unknown>) => Promise<void>;
  switchToAudit: () => void;
  refresh: Refresh;
  notice: Notice;
  createText?: CreateText;
}

const EMPTY_PERSONA: PersonaProfile = { name: "" };
const DETAIL_FIELDS = [
  ["audience", "受众"],
  ["tone", "语气"],
  ["taboo", "禁忌"],
] as const;

const utf8 = new TextEncoder();

export function CreativePanel(props: CreativePanelProps) {
  const { asset, detail, snapshot, audit, busy, run, notice } = props;
  const createText: CreateText = props.createText ?? ((body) => cloud_runner().createText(body));
  const [dialogOpen, setDialogOpen] = useState(false);
  const [kind, setKind] = useState<AnalysisKind>("breakdown");
  const [platform, setPlatform] = useState<TargetPlatform>(() => target_platform(asset.platform));
  const [personaId, setPersonaId] = useState("");
  const [persona, setPersona] = useState<PersonaProfile>(EMPTY_PERSONA);

  const personas = snapshot.personas ?? [];
  const stored = personas.find((p) => p.id === personaId)?.profile ?? null;
  const creation = !audit;
  const rewriteKind = creation && kind === "rewrite";
  const clusterKind = creation && kind === "comment_cluster";

  const working = working_text(asset, detail, audit);
  const latestRewrite = latest_analysis(detail, "rewrite");
  const latestOfKind = latest_analysis(detail, kind);
  const sendPersona = rewriteKind ? persona_to_send(persona, stored) : null;
  const budget = request_budget(text_to_send(asset, detail, kind, audit), kind, audit, platform, sendPersona, detail.comments);
  const savable = persona_savable(persona, stored);

  const generateDisabled =
    busy ||
    (budget.text === "" && !clusterKind) ||
    (rewriteKind && sendPersona === null) ||
    (clusterKind && budget.comments.length === 0);

  const generate = () =>
    void run("AI 生成中", async () => {
      if (audit) {
        const reply = await createText({ mode: "compliance_polish", transcriptText: budget.text, targetPlatform: platform });
        const hasRewrite = latestRewrite !== "";
        let parent = audit_parent(detail.versions, working, hasRewrite);
        if (!parent) {
          const saved = await call_op("saveVersion", {
            assetId: asset.id,
            kind: hasRewrite ? "ai_polished" : "manual_edit",
            engineName: hasRewrite ? "人设二创" : "合规改写前原稿",
            segments: [],
            fullText: working,
          });
          parent = newest_version(saved.versions);
        }
        await call_op("saveVersion", {
          assetId: asset.id,
          kind: "ai_polished",
          engineName: COMPLIANCE_ENGINE,
          segments: [],
          fullText: reply,
          ...(parent ? { parentVersionId: parent.id } : {}),
        });
        notice("已保存独立合规稿，可在 AI 精修稿中查看。");
        return;
      }
      let personaSent = sendPersona;
      if (rewriteKind && savable) {
        const id = await call_op("savePersona", { ...(personaId ? { id: personaId } : {}), persona });
        setPersonaId(id);
        personaSent = persona;
      }
      const body =
        kind === "rewrite"
          ? { mode: "rewrite", transcriptText: budget.text, targetPlatform: platform, persona: personaSent }
          : kind === "comment_cluster"
            ? { mode: "comment_cluster", transcriptText: budget.text, targetPlatform: platform, comments: budget.comments }
            : { mode: kind, transcriptText: budget.text, targetPlatform: platform };
      const reply = await createText(body);
      await call_op("saveAnalysis", { assetId: asset.id, kind, content: reply });
      notice("已保存分析结果");
    });

  const polishPersona = () =>
    void run("AI 润色人设", async () => {
      const text = persona_text(persona);
      if (text === "") throw new Error("请先输入人设名称或简介");
      const reply = await createText({ mode: "polish", transcriptText: PERSONA_POLISH_INSTRUCTION + "\n" + text });
      setPersona((current) => ({ ...current, product: cut_units(reply.trim(), PERSONA_FIELD_LIMIT) }));
      notice("人设简介已由 AI 润色，点击「保存人设」生效");
    });

  const savePersona = () =>
    void run("保存人设", async () => {
      const id = await call_op("savePersona", { ...(personaId ? { id: personaId } : {}), persona });
      setPersonaId(id);
    });

  const deletePersona = () =>
    void run("删除人设", async () => {
      await call_op("deletePersona", { id: personaId });
      setPersonaId("");
      setPersona(EMPTY_PERSONA);
    });

  const choosePersona = (id: string) => {
    setPersonaId(id);
    const found = personas.find((p) => p.id === id);
    setPersona(found ? { ...found.profile } : EMPTY_PERSONA);
  };

  const setField = (field: string, value: string) => setPersona((current) => ({ ...current, [field]: value }));

  const copyResult = () =>
    void copy_text(latestOfKind).then(
      () => notice("已复制"),
      (error: unknown) => notice(error),
    );

  const exportResult = async () => {
    try {
      const name = `${sanitize_file_name(asset.title, 48)}-${KIND_LABELS[kind]}.md`;
      const path = await save_export_file(name, utf8.encode(latestOfKind));
      if (path) notice("已保存到 " + path);
    } catch (error) {
      notice(error);
    }
  };

  const openPage = async () => {
    try {
      await call_op("openOriginalPage", { assetId: asset.id });
    } catch (error) {
      notice(error);
    }
  };

  const { hits, checklist } = useMemo(() => (audit ? audit_hits(asset, detail, platform) : { hits: [], checklist: [] }), [audit, asset, detail, platform]);
  const redCount = hits.filter((hit) => hit.level === "red").length;
  const groups = useMemo(() => (audit ? audit_groups(asset, detail, hits) : []), [audit, asset, detail, hits]);

  const edited = newest_edited(detail);
  const draftSource =
    clean_display_text(audit && edited?.engineName === COMPLIANCE_ENGINE ? edited.fullText : latestRewrite) || clean_display_text(working);

  const pageCapture = (asset.platform === "douyin" || asset.platform === "xiaohongshu") && Boolean(asset.workId);

  return (
    <div className="creative-panel">
      <div className="creative-bar">
        {creation ? (
          <div className="pills">
            {KINDS.map((key) => (
              <button type="button" key={key} className="pill" aria-pressed={kind === key} onClick={() => setKind(key)}>
                {KIND_LABELS[key]}
              </button>
            ))}
          </div>
        ) : null}
        <label className="inline-select">
          目标平台{" "}
          <select value={platform} onChange={(e) => setPlatform(e.currentTarget.value as TargetPlatform)}>
            {(Object.keys(TARGET_LABELS) as TargetPlatform[]).map((key) => (
              <option key={key} value={key}>
                {TARGET_LABELS[key]}
              </option>
            ))}
          </select>
        </label>
      </div>

      {rewriteKind ? (
        <div className="persona-card">
          <div className="persona-head">
            <label className="inline-select">
              品牌人设{" "}
              <select value={personaId} onChange={(e) => choosePersona(e.currentTarget.value)}>
                <option value="">新建人设</option>
                {personas.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.profile.name}
                  </option>
                ))}
              </select>
            </label>
            <div className="button-row">
              <button
                type="button"
                disabled={busy || ((persona.name ?? "").trim() === "" && (persona.product ?? "").trim() === "")}
                onClick={polishPersona}
              >
                AI 润色人设
              </button>
              {personaId ? (
                <button type="button" disabled={busy} onClick={deletePersona}>
                  删除人设
                </button>
              ) : null}
              <button type="button" disabled={busy || !persona_fits(persona)} onClick={savePersona}>
                保存人设
              </button>
            </div>
          </div>
          <div className="persona-grid">
            <label className="field">
              名称
              <input
                value={persona.name ?? ""}
                maxLength={PERSONA_FIELD_LIMIT}
                placeholder="如：AI效率博主 / 实体店老板"
                onChange={(e) => setField("name", e.currentTarget.value)}
              />
            </label>
            <label className="field wide">
              <span aria-hidden="true">人设与产品描述</span>
              <textarea
                rows={3}
                aria-label="产品"
                value={persona.product ?? ""}
                maxLength={PERSONA_FIELD_LIMIT}
                placeholder="直接写你是谁、卖什么、给谁看、口播风格与禁用词，写完可点上方「AI 润色人设」一键整理"
                onChange={(e) => setField("product", e.currentTarget.value)}
              />
            </label>
          </div>
          <details className="advanced-persona">
            <summary>展开细分维度（受众 / 语气 / 禁忌，选填）</summary>
            <div className="persona-grid">
              {DETAIL_FIELDS.map(([field, label]) => (
                <label className="field" key={field}>
                  {label}
                  <input
                    value={typeof persona[field] === "string" ? persona[field] : ""}
                    maxLength={PERSONA_FIELD_LIMIT}
                    onChange={(e) => setField(field, e.currentTarget.value)}
                  />
                </label>
              ))}
            </div>
          </details>
        </div>
      ) : null}

      {clusterKind ? (
        <div className="hint">
          本次分析 {budget.comments.length} 条评论
          {budget.comments.length === 0 && pageCapture ? (
            <button type="button" onClick={() => void openPage()}>
              打开原作品页采评论
            </button>
          ) : null}
        </div>
      ) : null}

      {budget.hint ? <p className="hint">{budget.hint}</p> : null}

      <div className="button-row">
        <button type="button" className="primary" disabled={generateDisabled} onClick={generate}>
          {audit ? "一键 AI 合规改写" : "生成" + KIND_LABELS[kind]}
        </button>
        {audit || kind === "rewrite" ? (
          <button type="button" onClick={() => setDialogOpen(true)}>
            预填到创作者草稿箱
          </button>
        ) : null}
      </div>

      {creation && latestOfKind ? (
        <div className="creative-result">
          <pre className="creative-output">{latestOfKind}</pre>
          <div className="button-row">
            <button type="button" onClick={copyResult}>
              复制结果
            </button>
            <button type="button" onClick={() => void exportResult()}>
              导出 Markdown
            </button>
            {kind === "rewrite" ? (
              <button type="button" onClick={props.switchToAudit}>
                检查二创稿合规性
              </button>
            ) : null}
          </div>
        </div>
      ) : null}

      {audit ? (
        <>
          <div className="button-row">
            <div className={"audit-banner " + (redCount > 0 ? "danger" : hits.length > 0 ? "warn" : "clean")}>
              {redCount > 0
                ? `发现 ${redCount} 项高危红线，共 ${hits.length} 项需核对`
                : hits.length > 0
                  ? `共 ${hits.length} 项风险提示，建议核对后发布`
                  : "体检清洁 · 未命中内置官方规则"}
            </div>
            <small>规则依据：三平台官方规范与《广告法》</small>
          </div>
          <section className="creative-section" aria-label="需核对的表达">
            <h3>需核对的表达</h3>
            {hits.length > 0 ? (
              groups.map((group) => {
                const red = group.hits.filter((hit) => hit.level === "red").length;
                return (
                  <div className="audit-group" key={group.location} aria-label={group.location}>
                    <div className="audit-group-head">
                      <b>{group.location}</b>
                      <small>{group.note}</small>
                      <span className={"state" + (group.hits.length === 0 ? " online" : red > 0 ? " danger" : " warn")}>
                        {group.hits.length === 0 ? "未命中" : red > 0 ? `红线 ${red} 项 · 共 ${group.hits.length} 项` : `${group.hits.length} 项提示`}
                      </span>
                    </div>
                    {group.hits.map((hit, index) => (
                      <div className={"risk " + hit.level} key={`${hit.location}-${hit.index}-${hit.term}-${index}`}>
                        <div className="risk-head">
                          <b>
                            {hit.location} · {hit.term}
                          </b>
                          <span className="pill">{hit.source}</span>
                        </div>
                        <p className="risk-excerpt">{hit.excerpt}</p>
                        <p className="risk-tip">
                          {hit.contextNote} {hit.suggestion}
                        </p>
                      </div>
                    ))}
                  </div>
                );
              })
            ) : (
              <p className="hint">未命中内置规则，发布前仍需核对语境。</p>
            )}
          </section>
          <div className="checklist-card">
            <h3>发布前自查</h3>
            <ul>
              {checklist.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          </div>
        </>
      ) : null}

      {dialogOpen ? (
        <PublishDraftDialog
          asset={asset}
          sourceText={draftSource}
          initialPlatform={platform}
          paired={(snapshot.pairings ?? []).length > 0}
          close={() => setDialogOpen(false)}
          rewrite={() => {
            setDialogOpen(false);
            props.switchToAudit();
          }}
          refresh={props.refresh}
          notice={notice}
        />
      ) : null}
    </div>
  );
}
