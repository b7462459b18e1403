import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Highlight } from "./Highlight";
import { RatioBadge } from "./RatioBadge";
import { Modal } from "./Modal";
import { ICON_NAMES, Icon } from "./Icon";
import { CoverImage, AssetThumb } from "./CoverImage";
import { FakeBackend, make_asset } from "../lib/testing/fake_backend";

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

  it("shows a local video's first frame and a picture note's first picture", () => {
    const { container, rerender } = render(<AssetThumb asset={make_asset({ mediaLocalPath: "/c/v.mp4" })} />);
    const video = container.querySelector("video")!;
    expect(video.getAttribute("src")).toBe(`${window.__VANTREL_IPC__!.assetUrl("/c/v.mp4")}#t=0.1`);
    expect(video.muted).toBe(true);
    expect(video.getAttribute("preload")).toBe("metadata");
    rerender(<AssetThumb asset={make_asset({ contentType: "image_note", localImages: ["/c/1.jpg"], mediaLocalPath: "/c/1.jpg" })} />);
    expect(container.querySelector("img")!.getAttribute("src")).toBe(window.__VANTREL_IPC__!.assetUrl("/c/1.jpg"));
  });
});
