// The editor's place in the shell; the editor itself comes with its own work.
import type { EditorProps } from "../../shell/view_props";

export function EditorView({ asset }: EditorProps) {
  return (
    <div className="screen-head">
      <h1>{asset.title || "未命名素材"}</h1>
    </div>
  );
}
