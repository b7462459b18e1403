// Small rules and texts of the settings view that do not need React.

// A Chromium extension id as the browser shows it: 32 letters "a" to "p".
// The back end refuses anything else; the view only enables its button.
export const EXTENSION_ID_PATTERN = /^[a-p]{32}$/;

export function is_extension_id(text: string): boolean {
  return EXTENSION_ID_PATTERN.test(text);
}

export function bridge_state(port: number): { text: string; online: boolean } {
  return port !== 0 ? { text: `127.0.0.1:${port}`, online: true } : { text: "未连接", online: false };
}

export function hot_folder_pick_notice(imported: number): string {
  return imported !== 0 ? `已设置热目录，入库 ${imported} 条` : "已设置热目录";
}

export function hot_folder_scan_notice(imported: number): string {
  return imported !== 0 ? `新入库 ${imported} 条视频号素材` : "热目录暂无新文件";
}

export function login_button_label(loggingIn: boolean, userReady: boolean): string {
  if (loggingIn) return "等待浏览器确认授权…";
  return userReady ? "重新授权飞书" : "一键授权飞书";
}

export function login_started_notice(userCode: string | undefined | null): string {
  return userCode
    ? `已在浏览器打开飞书授权页（验证码 ${userCode}），请完成确认…`
    : "已在浏览器打开飞书授权页，请完成确认…";
}

export function feishu_saved_notice(autoSync: boolean): string {
  return autoSync ? "飞书同步配置已保存，已开启采集自动同步" : "飞书同步配置已保存";
}

export function update_notice(info: { hasUpdate: boolean; latestVersion: string }): string {
  return info.hasUpdate ? `发现新版本 v${info.latestVersion}` : "当前已是最新版本";
}

// The text of whatever a failed step threw: the back end rejects with its
// message as a plain string, the page's own code with an Error.
export function error_text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  // DOM exceptions (a refused clipboard) are not Errors everywhere.
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
