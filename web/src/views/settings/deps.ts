// Temporary: the link reader of the Feishu records module, until that module
// lands. Recognises a bare App Token or an official Feishu/Lark base or wiki
// link, with the table a base link names.
const FEISHU_DOMAINS = ["feishu.cn", "larksuite.com", "larkoffice.com"];

export function parse_feishu_link(text: string): { baseToken: string; tableId?: string } | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  if (/^[A-Za-z0-9]{10,64}$/.test(trimmed)) return { baseToken: trimmed };
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username || url.password || url.port) return null;
  const host = url.hostname.toLowerCase();
  if (!FEISHU_DOMAINS.some((domain) => host === domain || host.endsWith(`.${domain}`))) return null;
  const match = /\/(?:base|wiki)\/([A-Za-z0-9]{10,64})(?![A-Za-z0-9])/.exec(url.pathname);
  if (!match) return null;
  const table = url.searchParams.get("table");
  return table && /^tbl[A-Za-z0-9]{6,64}$/.test(table) ? { baseToken: match[1], tableId: table } : { baseToken: match[1] };
}
