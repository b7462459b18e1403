// Texts for display: cleaning AI and transcript text of Markdown and emoji,
// recognising recogniser output that is only box coordinates, and the Chinese
// wording of errors.

const KEPT_SIGNS = new Set(["\u00A9", "\u00AE", "\u2122", "\u2194"]);
const PICTOGRAPH = /\p{Extended_Pictographic}|[\u2600-\u27BF]|\uFE0E|\uFE0F|\u200D|\u20E3/gu;

/** Transcript, AI and draft text without emoji and Markdown marks. */
export function clean_display_text(text: string | null | undefined): string {
  if (!text) return "";
  return text
    .replace(PICTOGRAPH, (ch) => (KEPT_SIGNS.has(ch) ? ch : ""))
    .replace(/^[ \t]*```.*$/gm, "")
    .replace(/^[ \t]*#{1,6}[ \t]+/gm, "")
    .replace(/^[ \t]*>[ \t]?/gm, "")
    .replace(/^[ \t]*[-*_]{3,}[ \t]*$/gm, "")
    .replace(/\*\*([^*\n]+)\*\*/g, "$1")
    .replace(/(^|[\s（(「『【])__([^_\n]+)__(?=[\s.,;:!?，。！？；：）)」』】]|$)/gm, "$1$2")
    .replace(/`([^`\n]+)`/g, "$1")
    .replace(/\*\*/g, "")
    .replace(/[ \t]+(?=\n)/g, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

const COORDINATE_LINE = /^'?\d+(?:\.\d+)?(?:\s*,\s*-?\d+(?:\.\d+)?){3,7}$/;

/** True when at least half of two or more lines are bare box coordinates. */
export function is_coordinate_junk(text: string | null | undefined): boolean {
  const lines = (text ?? "")
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
  if (lines.length < 2) return false;
  const matching = lines.filter((line) => COORDINATE_LINE.test(line)).length;
  return matching * 2 >= lines.length;
}

const CJK = /[\u3400-\u9FFF]/;

export const NETWORK_UNREACHABLE = "网络不可用：无法连接到服务器，请检查网络连接后重试";
export const NO_FILE_MANAGER = "系统没有可打开文件夹的程序，请安装文件管理器后重试";

const WORDINGS: readonly [RegExp, string][] = [
  [/url not allowed|not allowed on the configured scope|http.*scope/i, "云端请求地址不在安装包允许范围，请确认安装的是正式云端版客户端"],
  [/Invalid polish mode/i, "云端服务尚未升级至 V1.5（暂不支持人设二创/合规改写/评论聚类/分章），请先部署服务端补丁"],
  [/Empty model/i, "云端模型返回空内容，请稍后重试"],
  [/\b400\b|bad request/i, "请求参数无效或超出限制（400），请检查输入内容后重试"],
  [/Upstream|\b502\b/i, "云端上游模型服务异常（502），请稍后重试"],
  [/\b503\b|service unavailable/i, "云端服务暂时不可用（503），请稍后重试"],
  // Offline: the host's name cannot be looked up or nothing answers (curl's
  // and the system's own words for it). Put before the general network rule.
  [
    /could ?n[o']?t resolve|resolve host|resolving timed out|name or service not known|temporary failure in name resolution|could ?n[o']?t connect|failed to connect|connection timed out|network is unreachable|no route to host/i,
    NETWORK_UNREACHABLE,
  ],
  // The desktop has no program for opening a folder or a file (GIO's words).
  [/no application is registered|no default application|failed to find default application/i, NO_FILE_MANAGER],
  [/network|fetch|timeout|time out|timed out|timedout|connection|connect error|econnrefused|dns/i, "连接失败或超时，请检查网络后重试"],
  [/permission|denied|\b403\b/i, "访问被拒绝，请检查权限"],
];

function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return "";
  return String(error);
}

/** Chinese messages pass unchanged; English error texts get a fixed Chinese wording. */
export function localize_error(error: unknown): string {
  const text = error_text(error)
    .replace(/(^| · | \/ )(?:\w*Error:\s*)+/g, "$1")
    .trim();
  if (text === "" || CJK.test(text)) return text;
  for (const [pattern, wording] of WORDINGS) {
    if (pattern.test(text)) return wording;
  }
  const excerpt = text
    .replace(/bearer\s+\S+/gi, "[redacted]")
    .replace(/(?:authorization|token|api_key|api-key|apikey|key|secret|password|auth)["']?\s*[=:]\s*["']?\S+/gi, "[redacted]")
    .replace(/[A-Za-z0-9+/_-]{24,}/g, "[…]")
    .replace(/\s+/g, " ")
    .slice(0, 48)
    .trim();
  return excerpt === "" ? "操作未完成，请检查设置后重试" : `操作未完成（${excerpt}），请检查设置后重试`;
}
