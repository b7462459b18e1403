// Feishu table sync: the CLI login, creating the standard tables, binding a
// pasted table link, the auto-sync switch and the manual settings. The App
// Secret only ever travels from the password field to `saveFeishuConfig`;
// the view learns no more than whether one is stored.
import { useCallback, useEffect, useState } from "react";
import type { FeishuCliStatus, WorkspaceSnapshot } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import type { Notice, Refresh } from "../../shell/view_props";
import { parse_feishu_link } from "../../engines/feishu";
import {
  apply_bootstrap,
  bind_feishu_link,
  BOOTSTRAP_IN_BASE_NOTICE,
  BOOTSTRAP_NEW_BASE_NOTICE,
  feishu_form_from_view,
  incompatible_hint,
  is_bound,
  link_form_patch,
  type FeishuForm,
  type IncompatibleBase,
} from "./feishu_form";
import { SettingGroup } from "./SettingGroup";
import type { Runner } from "./runner";
import { error_text, feishu_saved_notice, login_button_label, login_started_notice } from "./settings_text";

const EXAMPLE_APP_TOKEN = "Qz8pLmRt5WxYk2NdHv7TfJsB3Gq";

export function FeishuGroup(props: {
  snapshot: WorkspaceSnapshot;
  working: boolean;
  setWorking: (working: boolean) => void;
  run: Runner;
  notice: Notice;
  refresh: Refresh;
}) {
  const { snapshot, working, setWorking, run, notice, refresh } = props;
  const view = snapshot.feishu;
  const [form, setForm] = useState<FeishuForm>(() => feishu_form_from_view(view));
  const [formFilled, setFormFilled] = useState(() => view !== undefined);
  const [link, setLink] = useState("");
  const [cliStatus, setCliStatus] = useState<FeishuCliStatus | null>(null);
  const [loggingIn, setLoggingIn] = useState(false);
  const [incompatible, setIncompatible] = useState<IncompatibleBase | null>(null);

  const patchForm = useCallback((patch: Partial<FeishuForm>) => setForm((old) => ({ ...old, ...patch })), []);

  // The first snapshot that carries the Feishu view fills the form; later
  // ones leave what the user is editing alone.
  useEffect(() => {
    if (!formFilled && view) {
      setForm(feishu_form_from_view(view));
      setFormFilled(true);
    }
  }, [formFilled, view]);

  useEffect(() => {
    let live = true;
    call_op("feishuCliStatus").then(
      (status) => {
        if (live) setCliStatus(status);
      },
      () => {
        // The status row falls back on the snapshot's probe.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const cliAvailable = cliStatus ? cliStatus.installed : Boolean(view?.cliAvailable);
  const userReady = cliStatus?.userReady ?? false;
  const bound = is_bound(view);
  const cliDisabled = working || loggingIn || !cliAvailable;

  const login = async () => {
    if (working || loggingIn) return;
    setLoggingIn(true);
    try {
      const started = await call_op("feishuCliLoginStart");
      notice(login_started_notice(started?.userCode));
      const finished = await call_op("feishuCliLoginFinish");
      setCliStatus(finished.status);
      await refresh();
      notice(finished.authorized ? "飞书授权成功，现在可以一键自动建表并开启同步" : "飞书授权尚未生效，请重试");
    } catch (error) {
      notice(error_text(error));
    } finally {
      setLoggingIn(false);
    }
  };

  const bootstrap = (baseToken: string | null) =>
    run(async () => {
      const reply = await call_op("feishuCliBootstrap", baseToken ? { baseToken } : {});
      apply_bootstrap(
        reply,
        baseToken ? BOOTSTRAP_IN_BASE_NOTICE : BOOTSTRAP_NEW_BASE_NOTICE,
        patchForm,
        setIncompatible,
        notice,
      );
    });

  const submitLink = () => {
    const trimmed = link.trim();
    if (!trimmed) return;
    void run(() =>
      bind_feishu_link(trimmed, {
        form,
        cliStatus,
        view,
        call: call_op,
        parse: parse_feishu_link,
        patchForm,
        setIncompatible,
        notice,
      }),
    );
  };

  const switchAutoSync = async (next: boolean) => {
    const previous = form.autoSync;
    patchForm({ autoSync: next });
    if (incompatible || !view || !bound) return;
    setWorking(true);
    try {
      await call_op("saveFeishuConfig", {
        mode: view.mode,
        baseToken: view.baseToken,
        assetTableId: view.assetTableId,
        commentTableId: view.commentTableId,
        appId: view.appId,
        // Empty keeps the stored secret.
        appSecret: "",
        autoSync: next,
      });
      await refresh();
      notice(next ? "已开启采集自动同步" : "已关闭采集自动同步");
    } catch (error) {
      patchForm({ autoSync: previous });
      notice(error_text(error));
    } finally {
      setWorking(false);
    }
  };

  const saveConfig = () =>
    run(async () => {
      await call_op("saveFeishuConfig", {
        mode: form.mode,
        baseToken: form.baseToken,
        assetTableId: form.assetTableId,
        commentTableId: form.commentTableId,
        appId: form.appId,
        appSecret: form.appSecret,
        autoSync: form.autoSync,
      });
      patchForm({ appSecret: "" });
      notice(feishu_saved_notice(form.autoSync));
    });

  const clearSecret = () =>
    run(async () => {
      await call_op("saveFeishuConfig", {
        mode: "cli",
        baseToken: form.baseToken,
        assetTableId: form.assetTableId,
        commentTableId: form.commentTableId,
        appId: form.appId,
        appSecret: "",
        autoSync: form.autoSync,
        clearSecret: true,
      });
      patchForm({ mode: "cli", appSecret: "" });
      notice("已清除飞书 App Secret 并切回 CLI 模式");
    });

  // The one place besides a save or a sync that may show the keyring's
  // unlock prompt: the poll never does.
  const unlockSecret = () =>
    run(async () => {
      await call_op("unlockFeishuSecret");
      notice("系统钥匙环已解锁");
    });

  const formIncomplete = !form.baseToken || !form.assetTableId;

  return (
    <SettingGroup icon="file" title="飞书多维表格同步">
      <div className="setting-row">
        <span>飞书登录状态</span>
        {!cliAvailable ? (
          <span className="state">未检测到 lark-cli</span>
        ) : userReady ? (
          <span className="state online">{cliStatus?.userName ? `已授权 · ${cliStatus.userName}` : "已授权"}</span>
        ) : (
          <span className="state">待一键授权</span>
        )}
      </div>
      <div className="setting-row">
        <span>表格同步状态</span>
        {!bound ? (
          <span className="state">尚未绑定多维表格</span>
        ) : view?.autoSync ? (
          <span className="state online">已绑定 · 自动同步已开</span>
        ) : (
          <span className="state">已绑定 · 手动同步</span>
        )}
      </div>
      {view?.secretLocked && (
        <div className="setting-row">
          <span>飞书 App Secret</span>
          <span className="state">已保存，但系统钥匙环已锁定</span>
          <button type="button" disabled={working} onClick={unlockSecret}>
            解锁钥匙环
          </button>
        </div>
      )}
      <div className="button-row">
        <button type="button" className={userReady ? undefined : "primary"} disabled={cliDisabled} onClick={login}>
          {login_button_label(loggingIn, userReady)}
        </button>
        <button type="button" className="primary" disabled={cliDisabled} onClick={() => bootstrap(null)}>
          一键自动建表并开启同步
        </button>
      </div>
      <form
        className="inline-form"
        onSubmit={(event) => {
          event.preventDefault();
          submitLink();
        }}
      >
        <input
          aria-label="粘贴已有表格链接"
          placeholder="粘贴已有表格链接（支持飞书 Base / Wiki 链接）"
          value={link}
          spellCheck={false}
          onChange={(event) => {
            const text = event.target.value;
            setLink(text);
            const patch = link_form_patch(text, parse_feishu_link);
            if (patch) patchForm(patch);
          }}
        />
        <button type="submit" disabled={working || !link.trim()}>
          解析绑定
        </button>
      </form>
      {incompatible && (
        <div className="setting-row incompatible-base">
          <p className="hint alert-list" role="alert">
            {incompatible_hint(incompatible)}
          </p>
          <button
            type="button"
            className="primary"
            disabled={cliDisabled}
            onClick={() => bootstrap(incompatible.baseToken)}
          >
            在此多维表格中创建标准『作品素材库』与『笔记评论库』
          </button>
        </div>
      )}
      <label className="toggle-row">
        <span>
          采集入库后自动同步到飞书
          {/* Without a bound table the switch is only the choice for the binding to come. */}
          {!bound ? <small className="toggle-note">绑定多维表格后生效</small> : null}
        </span>
        <input
          type="checkbox"
          role="switch"
          aria-label="采集入库后自动同步到飞书"
          checked={form.autoSync}
          disabled={working}
          onChange={(event) => void switchAutoSync(event.target.checked)}
        />
      </label>
      <details className="advanced-persona">
        <summary>高级设置（手动填写表格 ID / HTTPS 开放平台模式）</summary>
        <label className="field">
          同步通道
          <select value={form.mode} onChange={(event) => patchForm({ mode: event.target.value })}>
            <option value="cli">飞书官方 CLI（lark-cli，免配密钥）</option>
            <option value="https">飞书开放平台 HTTPS（App ID/Secret）</option>
          </select>
        </label>
        <IdField
          label="App Token"
          value={form.baseToken}
          placeholder={`如 ${EXAMPLE_APP_TOKEN}`}
          onChange={(baseToken) => patchForm({ baseToken })}
        />
        <IdField
          label="作品主表 ID（必填）"
          value={form.assetTableId}
          placeholder="tbl 开头"
          onChange={(assetTableId) => patchForm({ assetTableId })}
        />
        <IdField
          label="评论子表 ID（选填）"
          value={form.commentTableId}
          placeholder="tbl 开头，留空仅同步主表"
          onChange={(commentTableId) => patchForm({ commentTableId })}
        />
        {form.mode === "https" && (
          <>
            <IdField label="飞书 App ID" value={form.appId} onChange={(appId) => patchForm({ appId })} />
            <label className="field">
              {view?.secretLocked
                ? "飞书 App Secret（已保存但钥匙环已锁定，留空保持不变）"
                : view?.hasSecret
                  ? "飞书 App Secret（已保存，留空保持不变）"
                  : "飞书 App Secret"}
              <input
                type="password"
                autoComplete="off"
                value={form.appSecret}
                placeholder={view?.hasSecret ? "••••••••" : "输入 App Secret"}
                onChange={(event) => patchForm({ appSecret: event.target.value })}
              />
            </label>
          </>
        )}
        <div className="button-row">
          <button type="button" className="primary" disabled={working || formIncomplete} onClick={saveConfig}>
            保存飞书配置
          </button>
          {view?.hasSecret && (
            <button type="button" disabled={working || formIncomplete} onClick={clearSecret}>
              清除已存密钥
            </button>
          )}
        </div>
      </details>
    </SettingGroup>
  );
}

// One line of the advanced form: an identifier typed or pasted, kept without
// surrounding white space.
function IdField(props: { label: string; value: string; placeholder?: string; onChange: (value: string) => void }) {
  return (
    <label className="field">
      {props.label}
      <input
        value={props.value}
        placeholder={props.placeholder}
        spellCheck={false}
        onChange={(event) => props.onChange(event.target.value.trim())}
      />
    </label>
  );
}
