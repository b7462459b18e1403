// The first occurrence of the query, compared in lower case, marked; built as
// nodes, never as markup.
export function Highlight({ text, query }: { text: string; query?: string }) {
  const q = (query ?? "").toLocaleLowerCase();
  if (!q) return <>{text}</>;
  const at = text.toLocaleLowerCase().indexOf(q);
  if (at < 0) return <>{text}</>;
  // Lower-casing can change a text's length; cut by the query's length only
  // when the lower-cased text lines up with the original.
  const aligned = text.toLocaleLowerCase().length === text.length;
  const end = aligned ? at + q.length : at + query!.length;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, end)}</mark>
      {text.slice(end)}
    </>
  );
}
