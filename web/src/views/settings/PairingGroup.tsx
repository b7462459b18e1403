// Pairing the companion browser extension: the bridge's state, the bundled
// extension folder, the paired ids, and the dialog that pairs a new id. The
// bridge token exists only in the reply of `pair`; the dialog shows it until
// it closes and never again.
import { useEffect, useRef, useState } from "react";
import type { WorkspaceSnapshot } from "../../lib/contract";
import { call_op } from "../../lib/ipc";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import type { Notice } from "../../shell/view_props";
import { SettingGroup } from "./SettingGroup";
import { bridge_state, error_text, is_extension_id } from "./settings_text";
import type { Runner } from "./runner";

export function PairingGroup(props: {
  snapshot: WorkspaceSnapshot;
  working: boolean;
  run: Runner;
  notice: Notice;
}) {
  const { snapshot, working, run, notice } = props;
  const [dialogOpen, setDialogOpen] = useState(false);
  const [extensionId, setExtensionId] = useState("");
  const [token, setToken] = useState("");
  const bridge = bridge_state(snapshot.port);
  const pairings = snapshot.pairings ?? [];

  const openDialog = () => {
    setExtensionId("");
    setToken("");
    setDialogOpen(true);
  };
  const closeDialog = () => {
    setDialogOpen(false);
    setToken("");
  };
  const pair = () =>
    run(async () => {
      const reply = await call_op("pair", { extensionId });
      setToken(reply);
    });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(token);
      notice("已复制配对令牌");
    } catch (error) {
      notice(error_text(error));
    }
  };

  return (
    <SettingGroup icon="link" title="浏览器配对">
      <div className="setting-row">
        <span>本地桥接</span>
        <span className={bridge.online ? "state online" : "state"}>{bridge.text}</span>
      </div>
      <div className="button-row">
        <button type="button" disabled={working} onClick={() => run(() => call_op("openBundledExtension"))}>
          打开内置扩展文件夹
        </button>
      </div>
      <p className="hint">
        在 Chrome 或 Edge 地址栏打开 chrome://extensions 扩展管理页，开启右上角「开发者模式」，点击「加载已解压的扩展程序」，选择上面打开的扩展文件夹。
      </p>
      {pairings.length > 0 ? (
        <ul className="paired-list">
          {pairings.map((id) => (
            <li key={id}>
              <code>{id}</code>
            </li>
          ))}
        </ul>
      ) : (
        <p className="hint">尚未配对浏览器扩展。</p>
      )}
      <div className="button-row">
        <button type="button" disabled={snapshot.port === 0 || working} onClick={openDialog}>
          <Icon name="link" size={16} />
          配对扩展
        </button>
      </div>
      {dialogOpen && (
        <Modal title="配对浏览器扩展" close={closeDialog}>
          {token ? (
            <TokenStep token={token} copy={copy} />
          ) : (
            <IdStep
              extensionId={extensionId}
              setExtensionId={setExtensionId}
              canPair={is_extension_id(extensionId) && !working}
              pair={pair}
            />
          )}
        </Modal>
      )}
    </SettingGroup>
  );
}

function IdStep(props: {
  extensionId: string;
  setExtensionId: (id: string) => void;
  canPair: boolean;
  pair: () => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  // The dialog focuses its first control when it opens; the id field is
  // what the user came for, so it takes the focus after that.
  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, []);
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        if (props.canPair) props.pair();
      }}
    >
      <p className="hint">在浏览器扩展管理页核对采集扩展 ID，再批准此设备连接。</p>
      <label className="field">
        扩展 ID
        <input
          ref={input}
          value={props.extensionId}
          placeholder="32 位扩展 ID"
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => props.setExtensionId(event.target.value.trim())}
        />
      </label>
      <div className="modal-actions">
        <button type="submit" className="primary" disabled={!props.canPair}>
          确认配对
        </button>
      </div>
    </form>
  );
}

function TokenStep(props: { token: string; copy: () => void }) {
  return (
    <div>
      <p className="hint">将配对令牌粘贴到当前浏览器的采集扩展。</p>
      <label className="field">
        配对令牌
        <input readOnly value={props.token} spellCheck={false} onFocus={(event) => event.currentTarget.select()} />
      </label>
      <div className="modal-actions">
        <button type="button" className="primary" onClick={props.copy}>
          复制令牌
        </button>
      </div>
    </div>
  );
}
