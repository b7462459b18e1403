// The build settings the engines need, read from config/build.json, the one
// file the back end's build reads as well: platform media domains, the
// platforms' public web origins, the Xiaohongshu video origin and the official
// Feishu and Lark domains. Lists are written there as comma-separated text.
import build from "../../../config/build.json";

function host_list(text: string): readonly string[] {
  return Object.freeze(
    text
      .split(",")
      .map((host) => host.trim().toLowerCase())
      .filter((host) => host !== ""),
  );
}

export const DOUYIN_WEB_ORIGIN: string = build.douyinWebOrigin;
export const XIAOHONGSHU_WEB_ORIGIN: string = build.xiaohongshuWebOrigin;
/** Origin of Xiaohongshu's video content host, for origin-video keys. */
export const XIAOHONGSHU_VIDEO_ORIGIN: string = build.xiaohongshuVideoOrigin;

/** The 13 Douyin media domains followed by the 3 Xiaohongshu ones. */
export const MEDIA_CDN_DOMAINS: readonly string[] = Object.freeze([
  ...host_list(build.douyinMediaHosts),
  ...host_list(build.xiaohongshuMediaHosts),
]);

/** Registrable domains of Feishu and Lark web links. */
export const FEISHU_LINK_DOMAINS: readonly string[] = host_list(build.linkDomainsFeishu);
