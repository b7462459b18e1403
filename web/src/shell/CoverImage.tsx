// The picture of an asset on cards and lists. Covers are never loaded from a
// platform's address: the back end caches them (`cache_cover`) once the card
// comes near the visible area, and the page shows the cached file.
import { useCallback, useEffect, useRef, useState } from "react";
import type { AssetDocument } from "../lib/contract";
import { cache_cover } from "../lib/covers";
import { asset_url } from "../lib/ipc";
import { local_image_urls, local_media_urls } from "../lib/media";
import { VIDEO_SLOTS } from "../lib/media_slots";
import { Icon } from "./Icon";

type CoverFields = Pick<AssetDocument, "id" | "coverUrl" | "mediaCandidates" | "contentType">;

function cover_source(asset: CoverFields): string | null {
  return asset.coverUrl || (Array.isArray(asset.mediaCandidates) ? asset.mediaCandidates[0]?.url : null) || null;
}

// Which cards have come within 100 px of the visible area, for every card of
// the page in one observer: with one per card, each frame of a scroll went
// through as many observers as there were cards drawn. A card is watched
// until it first comes near; the observer goes once no card waits.
type Nearby = { observer: IntersectionObserver; waiting: Map<Element, Set<() => void>> };
let nearby: Nearby | null = null;

function forget(shared: Nearby, element: Element) {
  shared.waiting.delete(element);
  shared.observer.unobserve(element);
  if (shared.waiting.size > 0) return;
  shared.observer.disconnect();
  if (nearby === shared) nearby = null;
}

/** Calls `near` once `element` comes within 100 px of the visible area; gives the function that stops watching. */
function when_near(element: Element, near: () => void): () => void {
  if (!nearby) {
    const shared: Nearby = {
      waiting: new Map(),
      observer: new IntersectionObserver(
        (entries) => {
          for (const entry of entries) {
            const calls = entry.isIntersecting ? shared.waiting.get(entry.target) : undefined;
            if (!calls) continue;
            forget(shared, entry.target);
            for (const call of calls) call();
          }
        },
        { rootMargin: "100px" },
      ),
    };
    nearby = shared;
  }
  const shared = nearby;
  const calls = shared.waiting.get(element);
  if (calls) calls.add(near);
  else {
    shared.waiting.set(element, new Set([near]));
    shared.observer.observe(element);
  }
  return () => {
    const waiting = shared.waiting.get(element);
    if (waiting?.delete(near) && waiting.size === 0) forget(shared, element);
  };
}

/**
 * Once `element` has left the page, gives its picture back: an image's
 * source, a canvas's pixels. A card the board no longer draws would keep
 * them until its element is garbage-collected, and with them the decoded
 * picture in WebKit's memory; without them WebKit can free it at once. (Not
 * while the element is still in the page: a ref let go and taken again at
 * once leaves it where it was.)
 */
export function release_picture(element: HTMLImageElement | HTMLCanvasElement | null) {
  if (!element) return;
  queueMicrotask(() => {
    if (element.isConnected) return;
    if (element instanceof HTMLCanvasElement) {
      element.width = 0;
      element.height = 0;
    } else element.removeAttribute("src");
  });
}

// A ref for a picture element that gives its picture back when it goes.
const releasing = (element: HTMLImageElement | HTMLCanvasElement | null) => () => release_picture(element);

// A cover or note picture from `src`, fetched without a referrer, that gives
// its picture back when it leaves the page.
function Picture({ src, fail }: { src: string; fail: () => void }) {
  return <img ref={releasing} src={src} alt="" loading="lazy" referrerPolicy="no-referrer" onError={fail} />;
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
    const stop = when_near(element, fetch);
    return () => {
      cancelled = true;
      stop();
    };
  }, [asset.id, source, key, shown, failed]);

  if (shown && !failed) {
    return <Picture src={shown} fail={() => setFailedKey(key)} />;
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
    return when_near(element, () => setNear(true));
  }, [ref, near, watch]);
  return near;
}

// How long a thumbnail video may take to show its first frame before its
// slot goes to the next one (a file that never decodes must not hold it). A
// busy machine can be that slow with a good file: the video then waits for a
// slot again, with twice the time, before the card gives up on its frame.
export const VIDEO_FRAME_TIMEOUT_MS = 15_000;
export const VIDEO_FRAME_TRIES = 3;

/** Gives a media element's source back, so WebKit frees its decoder now rather than at garbage collection. */
export function release_media(element: HTMLMediaElement | null) {
  if (!element || !element.getAttribute("src")) return;
  element.pause();
  element.removeAttribute("src");
  element.load();
}

/**
 * A local video's first frame. The video loads in one of the page's few
 * media slots; its frame is drawn into a canvas of the card's size, and the
 * video then gives its source back. What stays is a still picture: no
 * decoder, no media buffers, whatever the number of cards.
 */
function VideoFrame({ source, fail }: { source: string; fail: () => void }) {
  const [loading, setLoading] = useState(false);
  const [drawn, setDrawn] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const attachCanvas = useCallback((element: HTMLCanvasElement | null) => {
    canvas.current = element;
    return () => release_picture(element);
  }, []);
  const failRef = useRef(fail);
  failRef.current = fail;
  // However the video leaves the page, its source goes with it.
  const attach = useCallback((element: HTMLVideoElement | null) => {
    video.current = element;
    return () => release_media(element);
  }, []);
  const slot = useRef<{ release: () => void; timer?: ReturnType<typeof setTimeout> } | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    const mine: { release: () => void; timer?: ReturnType<typeof setTimeout> } = { release: () => {} };
    slot.current = mine;
    mine.release = VIDEO_SLOTS.acquire(() => {
      setLoading(true);
      mine.timer = setTimeout(() => {
        if (attempt + 1 >= VIDEO_FRAME_TRIES) {
          failRef.current();
          return;
        }
        // Too slow this time: the slot goes to the next card and this one
        // queues again.
        release_media(video.current);
        mine.release();
        setLoading(false);
        setAttempt(attempt + 1);
      }, VIDEO_FRAME_TIMEOUT_MS * 2 ** attempt);
    });
    return () => {
      clearTimeout(mine.timer);
      mine.release();
      slot.current = null;
    };
  }, [attempt]);

  // The frame is drawn (or the video failed): the source and the slot go back.
  const finish = (ok: boolean) => {
    release_media(video.current);
    const mine = slot.current;
    if (mine) {
      clearTimeout(mine.timer);
      mine.release();
    }
    setLoading(false);
    if (ok) setDrawn(true);
    else failRef.current();
  };

  const draw = () => {
    const element = video.current;
    const target = canvas.current;
    if (!element || !target || element.seeking || element.readyState < 2 || !element.videoWidth) return;
    // The card's size in device pixels (never more than the video's); CSS
    // fits the picture into the card as it fits the video.
    const box = Math.max(element.clientWidth, element.clientHeight * (element.videoWidth / (element.videoHeight || 1)));
    const scale = Math.min(1, ((box || element.videoWidth) * (window.devicePixelRatio || 1)) / element.videoWidth);
    const width = Math.max(1, Math.round(element.videoWidth * scale));
    const height = Math.max(1, Math.round(element.videoHeight * scale));
    const context = target.getContext("2d");
    if (!context) return;
    target.width = width;
    target.height = height;
    context.drawImage(element, 0, 0, width, height);
    finish(true);
  };

  return (
    <>
      <canvas ref={attachCanvas} className={drawn ? undefined : "frame-pending"} aria-hidden="true" />
      {loading ? (
        <video
          ref={attach}
          src={`${source}#t=0.1`}
          muted
          playsInline
          preload="metadata"
          onLoadedData={draw}
          onSeeked={draw}
          onError={() => finish(false)}
        />
      ) : null}
    </>
  );
}

export function AssetThumb({ asset }: { asset: AssetDocument }) {
  const note = asset.contentType === "image_note";
  const source = (note ? local_image_urls(asset)[0] : local_media_urls(asset)[0]) ?? "";
  const [failed, setFailed] = useState("");
  const holder = useRef<HTMLDivElement>(null);
  // Audio has no picture: it shows the cover or the placeholder.
  const video = !note && asset.contentType !== "audio" && Boolean(asset.mediaLocalPath) && Boolean(source) && failed !== source;
  // A video loads only once the card comes near the visible area.
  const near = useNearView(holder, video);
  if (source && failed !== source) {
    if (note) {
      return <Picture src={source} fail={() => setFailed(source)} />;
    }
    if (video) {
      if (!near) return <div ref={holder} className="cover-fallback" role="img" aria-label="正在载入封面" />;
      return <VideoFrame key={source} source={source} fail={() => setFailed(source)} />;
    }
  }
  return <CoverImage asset={asset} />;
}
