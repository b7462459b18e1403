import type { BoardProps } from "../../shell/view_props";

export function BoardView(_props: BoardProps) {
  return (
    <div className="screen-head">
      <h1>爆款选品台</h1>
    </div>
  );
}
