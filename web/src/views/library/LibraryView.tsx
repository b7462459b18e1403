import type { LibraryProps } from "../../shell/view_props";

export function LibraryView(_props: LibraryProps) {
  return (
    <div className="screen-head">
      <h1>对标资产库</h1>
    </div>
  );
}
