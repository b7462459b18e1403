// The settings view: pairing the browser extension, creator accounts, the
// media cache, the hot folder, Feishu sync, the version and diagnostics.
// Everything shown comes from the snapshot or a reply; the view keeps only
// form state and asks the shell to refresh after every change.
import { useCallback, useState } from "react";
import type { UpdateInfo, WorkspaceSnapshot } from "../../lib/contract";
import { build_diagnostics } from "../../lib/diagnostics";
import { save_export_file } from "../../lib/export_file";
import { call_op } from "../../lib/ipc";
import { PLATFORM_LABELS } from "../../lib/labels";
import { Icon } from "../../shell/Icon";
import type { Notice, SettingsProps } from "../../shell/view_props";
import { FeishuGroup } from "./FeishuGroup";
import { PairingGroup } from "./PairingGroup";
import { SettingGroup } from "./SettingGroup";
import type { Runner } from "./runner";
import { error_text, hot_folder_pick_notice, hot_folder_scan_notice, update_notice } from "./settings_text";

export const DIAGNOSTICS_FILE_NAME = "工作台诊断.zip";

const CREATOR_CENTRE_PLATFORMS = ["douyin", "xiaohongshu", "wechat_channels"] as const;

export function SettingsView({ snapshot, notice, refresh }: SettingsProps) {
  const [working, setWorking] = useState(false);

  // Buttons are disabled while working; the runner itself does not refuse a
  // second start.
  const run: Runner = useCallback(
    async (work) => {
      setWorking(true);
      try {
        await work();
        await refresh();
      } catch (error) {
        notice(error_text(error));
      } finally {
        setWorking(false);
      }
    },
    [notice, refresh],
  );

  return (
    <>
      <header className="screen-head">
        <h1>设置与诊断</h1>
      </header>
      <div className="settings-grid">
        <PairingGroup snapshot={snapshot} working={working} run={run} notice={notice} />
        <CreatorAccountsGroup snapshot={snapshot} working={working} run={run} />
        <MediaCacheGroup snapshot={snapshot} working={working} run={run} notice={notice} />
        <HotFolderGroup snapshot={snapshot} working={working} run={run} notice={notice} />
        <FeishuGroup
          snapshot={snapshot}
          working={working}
          setWorking={setWorking}
          run={run}
          notice={notice}
          refresh={refresh}
        />
        <VersionGroup snapshot={snapshot} working={working} run={run} notice={notice} />
      </div>
    </>
  );
}

type GroupProps = { snapshot: WorkspaceSnapshot; working: boolean; run: Runner };

function CreatorAccountsGroup({ snapshot, working, run }: GroupProps) {
  const accounts = snapshot.creatorAccounts ?? [];
  return (
    <SettingGroup icon="link" title="创作者账号">
      <p className="hint">登录官方创作者中心，再点网页上的「绑定当前账号到工作台」。仅保存公开资料。</p>
      {accounts.map((account) => (
        <div className="setting-row" key={account.id}>
          <span>
            <span className="state">{PLATFORM_LABELS[account.platform] ?? account.platform}</span>{" "}
            {account.nickname} {account.handle}
          </span>
          <button
            type="button"
            disabled={working}
            onClick={() => run(() => call_op("unbindCreatorAccount", { id: account.id }))}
          >
            解绑
          </button>
        </div>
      ))}
      <div className="button-row">
        {CREATOR_CENTRE_PLATFORMS.map((platform) => (
          <button
            type="button"
            key={platform}
            disabled={working}
            onClick={() => run(() => call_op("openCreatorCenter", { platform }))}
          >
            打开{PLATFORM_LABELS[platform]}创作者中心
          </button>
        ))}
      </div>
    </SettingGroup>
  );
}

function MediaCacheGroup({ snapshot, working, run, notice }: GroupProps & { notice: Notice }) {
  const cache = snapshot.settings?.cache || "";
  // A cancelled folder dialog answers the folder unchanged: only a change is announced.
  const pick = () =>
    run(async () => {
      const chosen = await call_op("cachePick");
      if (chosen && chosen !== cache) {
        notice(`媒体缓存目录已改为 ${chosen}`, {
          label: "打开目录",
          run: () => void call_op("openCache").catch((error: unknown) => notice(error_text(error))),
        });
      }
    });
  return (
    <SettingGroup icon="folder" title="媒体缓存">
      <div className="setting-row">
        <span>当前目录</span>
        {cache ? <code title={cache}>{cache}</code> : <span>未设置</span>}
      </div>
      <p className="hint">大文件写入此目录。Windows 可选择容量充足的非系统盘。</p>
      <div className="button-row">
        <button type="button" disabled={working} onClick={() => void pick()}>
          选择目录
        </button>
        <button type="button" disabled={working || !cache} onClick={() => run(() => call_op("openCache"))}>
          打开目录
        </button>
      </div>
      <label className="toggle-row">
        <span>抽音频后自动清理缓存原片</span>
        <input
          type="checkbox"
          role="switch"
          checked={snapshot.settings?.autoDelete === true}
          disabled={working}
          onChange={(event) => {
            const enabled = event.target.checked;
            void run(() => call_op("autoDelete", { enabled }));
          }}
        />
      </label>
    </SettingGroup>
  );
}

function HotFolderGroup({ snapshot, working, run, notice }: GroupProps & { notice: Notice }) {
  const hotFolder = snapshot.settings?.hotFolder || "";
  return (
    <SettingGroup icon="folder" title="视频号热目录">
      <div className="setting-row">
        <span>监控目录</span>
        {hotFolder ? <code title={hotFolder}>{hotFolder}</code> : <span>未开启</span>}
      </div>
      <p className="hint">
        V1.5 支持热目录/本地导入视频号素材；微信视频号一键原生采集已排入 V2.0。将视频号导出的本地视频拖入该目录后，工作台每 2 秒自动安全入库并去重。
      </p>
      <div className="button-row">
        <button
          type="button"
          disabled={working}
          onClick={() =>
            run(async () => {
              const reply = await call_op("hotFolderPick");
              if (reply) notice(hot_folder_pick_notice(reply.imported));
            })
          }
        >
          选择热目录
        </button>
        <button
          type="button"
          disabled={working || !hotFolder}
          onClick={() =>
            run(async () => {
              const reply = await call_op("hotFolderScan");
              notice(hot_folder_scan_notice(reply.imported));
            })
          }
        >
          立即扫描
        </button>
        <button type="button" disabled={working || !hotFolder} onClick={() => run(() => call_op("openHotFolder"))}>
          打开目录
        </button>
        {hotFolder && (
          <button
            type="button"
            disabled={working}
            onClick={() =>
              run(async () => {
                await call_op("hotFolderClear");
                notice("已关闭热目录监控");
              })
            }
          >
            停止监控
          </button>
        )}
      </div>
    </SettingGroup>
  );
}

function VersionGroup({ snapshot, working, run, notice }: GroupProps & { notice: Notice }) {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const downloadUrl = update?.hasUpdate ? update.downloadUrl : null;
  return (
    <SettingGroup icon="file" title="版本与诊断">
      <div className="setting-row">
        <span>当前版本</span>
        <code>v{snapshot.appVersion ?? "1.0.0"}</code>
      </div>
      <div className="button-row">
        <button
          type="button"
          disabled={working}
          onClick={() =>
            run(async () => {
              const info = await call_op("checkUpdate");
              setUpdate(info);
              notice(update_notice(info));
            })
          }
        >
          检查更新
        </button>
        {update && downloadUrl ? (
          <button
            type="button"
            className="primary"
            disabled={working}
            onClick={() => run(() => call_op("openUpdateUrl", { url: downloadUrl }))}
          >
            下载 v{update.latestVersion}
          </button>
        ) : null}
      </div>
      {update?.hasUpdate && update.notes && <p className="hint release-notes">{update.notes}</p>}
      <p className="hint">
        诊断包只含素材与任务计数、本地桥接与配对状态和缓存设置摘要，不含任何密钥、素材路径和文稿。
      </p>
      <div className="button-row">
        <button
          type="button"
          disabled={working}
          onClick={() =>
            run(async () => {
              const path = await save_export_file(DIAGNOSTICS_FILE_NAME, build_diagnostics(snapshot));
              if (path) notice(`诊断包已保存到 ${path}`);
            })
          }
        >
          <Icon name="download" size={16} />
          导出脱敏诊断包
        </button>
      </div>
    </SettingGroup>
  );
}
