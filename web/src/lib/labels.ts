// Display labels every view shares, and the one message for an original that
// can no longer be fetched.

export const PLATFORM_LABELS: Readonly<Record<string, string>> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  local: "本地",
  bilibili: "哔哩哔哩",
  wechat_channels: "视频号",
};

export const CONTENT_TYPE_LABELS: Readonly<Record<string, string>> = {
  video: "视频",
  audio: "音频",
  image_note: "图文",
};

export const ORIGINAL_LINK_EXPIRED = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";

export function platform_label(platform: string): string {
  return PLATFORM_LABELS[platform] ?? platform;
}

export function content_type_label(type: string): string {
  return CONTENT_TYPE_LABELS[type] ?? type;
}
