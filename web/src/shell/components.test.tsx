import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { Highlight } from "./Highlight";
import { RatioBadge } from "./RatioBadge";
import { Modal } from "./Modal";
import { ICON_NAMES, Icon } from "./Icon";
import { CoverImage, AssetThumb, VIDEO_FRAME_TIMEOUT_MS, VIDEO_FRAME_TRIES } from "./CoverImage";
import { FakeBackend, make_asset } from "../lib/testing/fake_backend";
import { FakeObserver } from "../lib/testing/fake_observer";

afterEach(cleanup);

describe("Highlight", () => {
  it.each([
    ["Hot Pot", "pot", ["Hot ", "Pot", ""]],
    ["火锅火锅", "火锅", ["", "火锅", "火锅"]],
    ["plain", "", null],
    ["plain", "zz", null],
  ])("%s / %s", (text, query, parts) => {
    const { container } = render(<Highlight text={text} query={query} />);
    const mark = container.querySelector("mark");
    if (parts === null) {
      expect(mark).toBeNull();
      expect(container.textContent).toBe(text);
    } else {
      expect(mark?.textContent).toBe(parts[1]);
      expect(container.textContent).toBe(parts.join(""));
    }
  });

  it("renders markup in the text as text", () => {
    const { container } = render(<Highlight text="<img src=x onerror=alert(1)>" query="img" />);
    expect(container.querySelector("img")).toBeNull();
  });
});

describe("RatioBadge", () => {
  it.each([
    [null, false, ""],
    [3.456, true, "赞粉比 3.46×"],
    [0.5, false, "藏赞比 50%"],
    [0.126, false, "藏赞比 13%"],
  ])("%s like=%s", (value, like, text) => {
    const { container } = render(<RatioBadge value={value} like={like} />);
    expect(container.textContent).toBe(text);
  });
});

describe("Icon", () => {
  it("has thirty single-path icons hidden from assistive technology", () => {
    expect(ICON_NAMES).toHaveLength(30);
    for (const name of ICON_NAMES) {
      const { container } = render(<Icon name={name} />);
      const svg = container.querySelector("svg")!;
      expect(svg.getAttribute("aria-hidden")).toBe("true");
      expect(svg.querySelectorAll("path")).toHaveLength(1);
      expect(svg.getAttribute("width")).toBe("18");
      cleanup();
    }
  });
});

describe("Modal", () => {
  it("asks its owner to close on Escape and on the close button", () => {
    const close = vi.fn();
    render(
      <Modal title="删除素材" close={close}>
        <p>内容</p>
      </Modal>,
    );
    const dialog = screen.getByRole("dialog", { name: "删除素材", hidden: true });
    expect(dialog.className).toBe("modal");
    const cancel = new Event("cancel", { cancelable: true });
    dialog.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(close).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByLabelText("关闭"));
    expect(close).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByText("内容"));
    expect(close).toHaveBeenCalledTimes(2);
  });
});

describe("Modal and Escape", () => {
  it("closes only the innermost dialog on an Escape pressed in one of its fields", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <Modal title="外层" close={outer}>
        <Modal title="内层" close={inner}>
          <input aria-label="字段" type="search" />
        </Modal>
      </Modal>,
    );
    fireEvent.keyDown(screen.getByLabelText("字段"), { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("covers", () => {
  let fake: FakeBackend;
  beforeEach(() => {
    fake = new FakeBackend().install();
  });
  afterEach(() => fake.uninstall());

  it("fetches the cover through the back end's cache and marks a failure", async () => {
    const cached = fake.addAsset({ coverUrl: "https://p3.douyinpic.com/c.jpg" });
    await act(async () => {
      render(<CoverImage asset={cached} />);
    });
    const img = document.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(window.__VANTREL_IPC__!.assetUrl(`/data/Vantrel/media/cover-${cached.id}.jpg`));
    expect(img.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(img.getAttribute("alt")).toBe("");
    fireEvent.error(img);
    expect(screen.getByRole("img", { name: "封面未能加载" })).toBeTruthy();
    cleanup();

    const none = fake.addAsset({ contentType: "image_note" });
    render(<CoverImage asset={none} />);
    expect(screen.getByRole("img", { name: "暂无封面" })).toBeTruthy();
    expect(fake.calls("cacheCover")).toHaveLength(1);
  });

  it("watches every card of the page with one observer and loads each cover once its card comes near", async () => {
    FakeObserver.forget();
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    try {
      const covers = [0, 1, 2].map((i) => fake.addAsset({ coverUrl: `https://p3.douyinpic.com/${i}.jpg` }));
      const videos = [0, 1].map((i) => make_asset({ id: `w${i}`, mediaLocalPath: `/c/w${i}.mp4` }));
      const { container, unmount } = render(
        <>
          {covers.map((asset) => (
            <div key={asset.id} data-id={asset.id}>
              <CoverImage asset={asset} />
            </div>
          ))}
          {videos.map((asset) => (
            <div key={asset.id} data-id={asset.id}>
              <AssetThumb asset={asset} />
            </div>
          ))}
        </>,
      );
      const card = (id: string) => container.querySelector(`[data-id="${id}"] > *`)!;
      expect(FakeObserver.made).toHaveLength(1);
      const [watcher] = FakeObserver.made;
      expect(watcher.observed.size).toBe(5);
      expect(fake.calls("cacheCover")).toHaveLength(0);
      expect(container.querySelector("video")).toBeNull();

      // A card that is only reported, not near, stays waiting.
      await watcher.reach([card(covers[0].id)], false);
      expect(fake.calls("cacheCover")).toHaveLength(0);
      // The second cover and the first video come near: only they load, and
      // they are no longer watched.
      await watcher.reach([card(covers[1].id), card("w0")]);
      // A video starts loading once the page has drawn its next frame.
      await act(() => new Promise<void>((drawn) => requestAnimationFrame(() => setTimeout(drawn, 0))));
      expect(fake.calls("cacheCover")).toEqual([{ assetId: covers[1].id }]);
      expect(container.querySelector(`[data-id="${covers[1].id}"] img`)).not.toBeNull();
      expect(container.querySelector('[data-id="w0"] video')).not.toBeNull();
      expect(container.querySelector('[data-id="w1"] video')).toBeNull();
      expect(watcher.observed.size).toBe(3);

      // Cards leaving the page are no longer watched; the observer goes with the last.
      unmount();
      expect(watcher.observed.size).toBe(0);
      expect(FakeObserver.made).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("shows a local video's first frame and a picture note's first picture", () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<AssetThumb asset={make_asset({ mediaLocalPath: "/c/v.mp4" })} />);
    // A video starts loading once the page has drawn the frame that shows it.
    expect(container.querySelector("video")).toBeNull();
    next_frame();
    vi.useRealTimers();
    const video = container.querySelector("video")!;
    expect(video.getAttribute("src")).toBe(`${window.__VANTREL_IPC__!.assetUrl("/c/v.mp4")}#t=0.1`);
    expect(video.muted).toBe(true);
    expect(video.getAttribute("preload")).toBe("metadata");
    rerender(<AssetThumb asset={make_asset({ contentType: "image_note", localImages: ["/c/1.jpg"], mediaLocalPath: "/c/1.jpg" })} />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe(window.__VANTREL_IPC__!.assetUrl("/c/1.jpg"));
  });
});

/** Lets the page draw a frame: video slots are granted after it. */
function next_frame() {
  act(() => void vi.advanceTimersByTime(50));
}

describe("AssetThumb's video frame", () => {
  let fake: FakeBackend;
  beforeEach(() => {
    fake = new FakeBackend().install();
  });
  afterEach(() => fake.uninstall());

  // jsdom neither decodes video nor draws: the element reports a decoded
  // frame, and the canvas a context that takes it.
  function decoded(video: HTMLVideoElement) {
    Object.defineProperty(video, "readyState", { configurable: true, value: 2 });
    Object.defineProperty(video, "videoWidth", { configurable: true, value: 720 });
    Object.defineProperty(video, "videoHeight", { configurable: true, value: 1280 });
  }

  it("draws the first frame, then gives the source back; only a few videos load at once", () => {
    vi.useFakeTimers();
    const drawn: unknown[] = [];
    const context = vi
      .spyOn(HTMLCanvasElement.prototype, "getContext")
      .mockImplementation(() => ({ drawImage: (v: unknown) => drawn.push(v) }) as unknown as CanvasRenderingContext2D);
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    try {
      const assets = [0, 1, 2, 3, 4].map((i) => make_asset({ id: `v${i}`, mediaLocalPath: `/c/${i}.mp4` }));
      const { container, unmount } = render(
        <>
          {assets.map((asset) => (
            <div key={asset.id} data-id={asset.id}>
              <AssetThumb asset={asset} />
            </div>
          ))}
        </>,
      );
      const videos = () => [...container.querySelectorAll("video")];
      next_frame();
      expect(videos()).toHaveLength(3);

      const first = videos()[0];
      decoded(first);
      fireEvent.loadedData(first);
      expect(drawn).toEqual([first]);
      // The source went back (WebKit frees the decoder on load() without one)
      // and the frame stays as a picture; the freed slot went to the fourth.
      expect(first.hasAttribute("src")).toBe(false);
      expect(load).toHaveBeenCalledTimes(1);
      const frame = container.querySelector('[data-id="v0"] canvas')!;
      expect(frame.className).toBe("");
      expect(container.querySelector('[data-id="v0"] video')).toBeNull();
      next_frame();
      expect(videos().map((v) => v.closest("[data-id]")!.getAttribute("data-id"))).toEqual(["v1", "v2", "v3"]);

      // A video that fails gives its slot back and shows the cover instead.
      fireEvent.error(videos()[0]);
      expect(container.querySelector('[data-id="v1"] video')).toBeNull();
      next_frame();
      expect(videos()).toHaveLength(3);

      // Leaving the page releases what is still loading.
      const loading = videos();
      unmount();
      for (const video of loading) expect(video.hasAttribute("src")).toBe(false);
    } finally {
      vi.useRealTimers();
      context.mockRestore();
      load.mockRestore();
      pause.mockRestore();
    }
  });

  it("gives the pictures of a card back when it leaves the page, not while it stays", async () => {
    vi.useFakeTimers();
    const context = vi
      .spyOn(HTMLCanvasElement.prototype, "getContext")
      .mockImplementation(() => ({ drawImage: () => {} }) as unknown as CanvasRenderingContext2D);
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    try {
      const cover = fake.addAsset({ coverUrl: "https://p3.douyinpic.com/c.jpg" });
      const note = make_asset({ id: "n", contentType: "image_note", localImages: ["/c/1.jpg"], mediaLocalPath: "/c/1.jpg" });
      const clip = make_asset({ id: "v", mediaLocalPath: "/c/v.mp4" });
      // Under StrictMode every ref is let go and taken again once at mount.
      const { container, unmount } = render(
        <StrictMode>
          <CoverImage asset={cover} />
          <AssetThumb asset={note} />
          <AssetThumb asset={clip} />
        </StrictMode>,
      );
      next_frame();
      const video = container.querySelector("video")!;
      decoded(video);
      fireEvent.loadedData(video);
      await act(async () => {
        vi.useRealTimers();
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
      const images = [...container.querySelectorAll("img")];
      const canvas = container.querySelector("canvas")!;
      expect(images.map((img) => img.getAttribute("src"))).toEqual([
        window.__VANTREL_IPC__!.assetUrl(`/data/Vantrel/media/cover-${cover.id}.jpg`),
        window.__VANTREL_IPC__!.assetUrl("/c/1.jpg"),
      ]);
      expect([canvas.width, canvas.height]).toEqual([720, 1280]);

      unmount();
      await Promise.resolve();
      expect(images.map((img) => img.hasAttribute("src"))).toEqual([false, false]);
      expect([canvas.width, canvas.height]).toEqual([0, 0]);
    } finally {
      vi.useRealTimers();
      context.mockRestore();
      load.mockRestore();
      pause.mockRestore();
    }
  });

  it("lets a video too slow for its first frame queue again with more time before it gives up", () => {
    vi.useFakeTimers();
    const load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
    try {
      const assets = [0, 1, 2, 3].map((i) => make_asset({ id: `s${i}`, mediaLocalPath: `/c/s${i}.mp4` }));
      const { container } = render(
        <>
          {assets.map((asset) => (
            <div key={asset.id} data-id={asset.id}>
              <AssetThumb asset={asset} />
            </div>
          ))}
        </>,
      );
      const loading = () => [...container.querySelectorAll("video")].map((v) => v.closest("[data-id]")!.getAttribute("data-id"));
      next_frame();
      expect(loading()).toEqual(["s0", "s1", "s2"]);
      // The first three take too long: their slots go on, and they queue again.
      act(() => void vi.advanceTimersByTime(VIDEO_FRAME_TIMEOUT_MS));
      next_frame();
      expect(loading()).toEqual(["s0", "s1", "s3"]);
      expect(container.querySelector('[data-id="s0"] canvas')).not.toBeNull();
      // Each further try has twice the time; after the last the card shows its cover.
      for (let i = 0; i < VIDEO_FRAME_TRIES * 2; i += 1) {
        act(() => void vi.advanceTimersByTime(VIDEO_FRAME_TIMEOUT_MS * 2 ** (VIDEO_FRAME_TRIES - 1)));
      }
      expect(loading()).toEqual([]);
      expect(container.querySelector('[data-id="s0"] canvas')).toBeNull();
    } finally {
      vi.useRealTimers();
      load.mockRestore();
      pause.mockRestore();
    }
  });

  it("shows an audio import's placeholder, never a video", () => {
    const { container } = render(
      <AssetThumb asset={make_asset({ contentType: "audio", mediaLocalPath: "/c/a.mp3", audioLocalPath: "/c/a.mp3" })} />,
    );
    expect(container.querySelector("video")).toBeNull();
    expect(screen.getByRole("img", { name: "暂无封面" })).toBeTruthy();
  });
});
