// Like-to-fans (×) or collect-to-like (%) ratio of a work; nothing when unknown.
export function RatioBadge({ value, like = false }: { value: number | null | undefined; like?: boolean }) {
  if (value === null || value === undefined) return null;
  return (
    <span className="ratio">
      {like ? "赞粉比 " : "藏赞比 "}
      <b>{like ? `${value.toFixed(2)}×` : `${Math.round(value * 100)}%`}</b>
    </span>
  );
}
