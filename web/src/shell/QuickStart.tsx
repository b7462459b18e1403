// The board's panel for an empty library: pair the extension, then capture or import.
import type { WorkspaceSnapshot } from "../lib/contract";
import { Icon } from "./Icon";

export function QuickStart({
  snapshot,
  settings,
  importFile,
  busy,
}: {
  snapshot: WorkspaceSnapshot;
  settings: () => void;
  importFile: () => void;
  busy: boolean;
}) {
  const paired = (snapshot.pairings ?? []).length;
  return (
    <section className="quickstart" aria-label="快速开始">
      <ol>
        <li>
          <span className={paired > 0 ? "step done" : "step"}>{paired > 0 ? <Icon name="check" size={14} /> : 1}</span>
          <div>
            <h3>配对浏览器扩展</h3>
            <p className="muted">
              {paired > 0 ? `已配对 ${paired} 个扩展` : "在设置中添加扩展 ID，再将配对令牌粘贴到扩展侧边栏。"}
            </p>
            {paired > 0 ? null : (
              <button type="button" onClick={settings}>
                去配对
              </button>
            )}
          </div>
        </li>
        <li>
          <span className="step">2</span>
          <div>
            <h3>开始使用</h3>
            <p className="muted">打开抖音或小红书，在扩展侧边栏点击「一键采当前作品（含原片）」或「自动采本页列表」。</p>
            <button type="button" className="primary" disabled={busy} onClick={importFile}>
              <Icon name="add" size={16} />
              导入本地素材
            </button>
          </div>
        </li>
      </ol>
    </section>
  );
}
