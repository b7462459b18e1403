// What an asset still lacks, and the local-asset URLs of the files it has.
import type { AssetDocument } from "./contract";
import { asset_url } from "./ipc";

type MediaFields = Pick<AssetDocument, "mediaLocalPath" | "localImages" | "contentType" | "mediaCandidates">;

export function has_local_media(asset: Pick<AssetDocument, "mediaLocalPath" | "localImages">): boolean {
  return Boolean(asset.mediaLocalPath) || (asset.localImages?.length ?? 0) > 0;
}

/** Number of distinct picture positions among the asset's media links. */
export function distinct_candidate_indexes(asset: Pick<AssetDocument, "mediaCandidates">): number {
  const candidates = Array.isArray(asset.mediaCandidates) ? asset.mediaCandidates : [];
  return new Set(candidates.map((candidate) => candidate?.index)).size;
}

export function has_media_candidates(asset: Pick<AssetDocument, "mediaCandidates">): boolean {
  return Array.isArray(asset.mediaCandidates) && asset.mediaCandidates.length > 0;
}

export function needs_original(asset: MediaFields): boolean {
  if (!has_local_media(asset)) return true;
  if (asset.contentType !== "image_note") return false;
  return (asset.localImages?.length ?? 0) < distinct_candidate_indexes(asset);
}

export function local_media_urls(asset: Pick<AssetDocument, "mediaLocalPath" | "audioLocalPath">): string[] {
  const paths: string[] = [];
  for (const path of [asset.mediaLocalPath, asset.audioLocalPath]) {
    if (path && !paths.includes(path)) paths.push(path);
  }
  return paths.map(asset_url);
}

export function local_image_urls(asset: Pick<AssetDocument, "mediaLocalPath" | "localImages">): string[] {
  const images = asset.localImages ?? [];
  if (images.length > 0) return images.map(asset_url);
  return asset.mediaLocalPath ? [asset_url(asset.mediaLocalPath)] : [];
}
