// The settings view's place in the shell; the view comes with its own work.
import type { SettingsProps } from "../../shell/view_props";

export function SettingsView(_props: SettingsProps) {
  return (
    <div className="screen-head">
      <h1>设置与诊断</h1>
    </div>
  );
}
