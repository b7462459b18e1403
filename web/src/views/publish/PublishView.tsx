// The publishing view's place in the shell; the view comes with its own work.
import type { PublishProps } from "../../shell/view_props";

export function PublishView(_props: PublishProps) {
  return (
    <div className="screen-head">
      <h1>发布与账号</h1>
    </div>
  );
}
