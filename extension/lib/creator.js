// The platforms' creator centres: which platform a creator-centre page is
// and whether it is a publish page.

export const CREATOR_ORIGINS = {
  douyin: 'https://creator.douyin.com',
  xiaohongshu: 'https://creator.xiaohongshu.com',
  wechat_channels: 'https://channels.weixin.qq.com',
};

const PUBLISH_PATHS = {
  douyin: ['/creator-micro/content/upload', '/creator-micro/content/post/image', '/creator-micro/content/post/video'],
  xiaohongshu: ['/publish/publish'],
  wechat_channels: ['/platform/post/create'],
};

export function creatorPlatform(pageUrl) {
  let url;
  try {
    url = new URL(pageUrl);
  } catch {
    return null;
  }
  const found = Object.entries(CREATOR_ORIGINS).find(([, origin]) => origin === url.origin);
  return found ? found[0] : null;
}

export function isPublishPage(pageUrl) {
  const platform = creatorPlatform(pageUrl);
  if (!platform) return false;
  const path = new URL(pageUrl).pathname.replace(/\/$/, '');
  return PUBLISH_PATHS[platform].includes(path);
}
