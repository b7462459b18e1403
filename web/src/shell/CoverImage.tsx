// The picture of an asset on cards and lists. Covers are never loaded from a
// platform's address: the back end caches them (`cache_cover`) once the card
// comes near the visible area, and the page shows the cached file.
import { useEffect, useRef, useState } from "react";
import type { AssetDocument } from "../lib/contract";
import { cache_cover } from "../lib/covers";
import { asset_url } from "../lib/ipc";
import { local_image_urls, local_media_urls } from "../lib/media";
import { Icon } from "./Icon";

type CoverFields = Pick<AssetDocument, "id" | "coverUrl" | "mediaCandidates" | "contentType">;

function cover_source(asset: CoverFields): string | null {
  return asset.coverUrl || (Array.isArray(asset.mediaCandidates) ? asset.mediaCandidates[0]?.url : null) || null;
}

export function CoverImage({ asset }: { asset: CoverFields }) {
  const source = cover_source(asset);
  const [picture, setPicture] = useState({ key: "", url: "" });
  const [failedKey, setFailedKey] = useState("");
  const placeholder = useRef<HTMLDivElement>(null);
  const key = `${asset.id}\n${source ?? ""}`;
  const failed = failedKey === key;
  const shown = picture.key === key ? picture.url : "";

  useEffect(() => {
    if (!source || shown || failed) return;
    const element = placeholder.current;
    if (!element) return;
    let cancelled = false;
    const fetch = () => {
      cache_cover(asset.id).then(
        (path) => {
          if (!cancelled) setPicture({ key, url: asset_url(path) });
        },
        () => {
          if (!cancelled) setFailedKey(key);
        },
      );
    };
    if (typeof IntersectionObserver === "undefined") {
      fetch();
      return () => {
        cancelled = true;
      };
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer.disconnect();
          fetch();
        }
      },
      { rootMargin: "100px" },
    );
    observer.observe(element);
    return () => {
      cancelled = true;
      observer.disconnect();
    };
  }, [asset.id, source, key, shown, failed]);

  if (shown && !failed) {
    return <img src={shown} alt="" loading="lazy" referrerPolicy="no-referrer" onError={() => setFailedKey(key)} />;
  }
  const label = failed ? "封面未能加载" : source ? "正在载入封面" : "暂无封面";
  return (
    <div ref={placeholder} className="cover-fallback" role="img" aria-label={label}>
      <Icon name={asset.contentType === "image_note" ? "image" : "film"} size={26} />
    </div>
  );
}

/** True once the element has come within 100 px of the visible area. */
function useNearView(ref: React.RefObject<HTMLElement | null>, watch: boolean): boolean {
  const [near, setNear] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const element = ref.current;
    if (near || !watch || !element) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer.disconnect();
          setNear(true);
        }
      },
      { rootMargin: "100px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref, near, watch]);
  return near;
}

export function AssetThumb({ asset }: { asset: AssetDocument }) {
  const note = asset.contentType === "image_note";
  const source = (note ? local_image_urls(asset)[0] : local_media_urls(asset)[0]) ?? "";
  const [failed, setFailed] = useState("");
  const holder = useRef<HTMLDivElement>(null);
  const video = !note && Boolean(asset.mediaLocalPath) && Boolean(source) && failed !== source;
  // A video element loads its metadata as soon as it exists: it is made only
  // when the card comes near the visible area.
  const near = useNearView(holder, video);
  if (source && failed !== source) {
    if (note) {
      return <img src={source} alt="" loading="lazy" referrerPolicy="no-referrer" onError={() => setFailed(source)} />;
    }
    if (asset.mediaLocalPath) {
      if (!near) return <div ref={holder} className="cover-fallback" role="img" aria-label="正在载入封面" />;
      return (
        <video src={`${source}#t=0.1`} muted playsInline preload="metadata" onError={() => setFailed(source)} />
      );
    }
  }
  return <CoverImage asset={asset} />;
}
