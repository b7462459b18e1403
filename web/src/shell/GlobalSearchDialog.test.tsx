import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { GlobalSearchDialog } from "./GlobalSearchDialog";
import { FakeBackend } from "../lib/testing/fake_backend";
import type { AssetDocument } from "../lib/contract";

let fake: FakeBackend;
beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeBackend().install();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

async function tick(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function dialog(assets: AssetDocument[] = fake.assets) {
  const open = vi.fn();
  const close = vi.fn();
  render(<GlobalSearchDialog assets={assets} close={close} open={open} />);
  const input = screen.getByPlaceholderText("输入标题、文稿或画面文字") as HTMLInputElement;
  return { open, close, input };
}

const results = () => document.querySelector(".search-results")!;

describe("GlobalSearchDialog", () => {
  it("sends one search 160 ms after the last keystroke and shows the hits with their clock", async () => {
    const asset = fake.addAsset({ title: "火锅探店" });
    fake.addVersion(asset.id, { fullText: "x", segments: [{ seq: 0, startMs: 65_000, endMs: 66_000, text: "这家牛油火锅真不错" }] });
    const { input, open } = dialog();
    expect(document.activeElement).toBe(input);
    expect(results().textContent).toBe("输入关键词，搜索本机所有项目集。");
    for (const text of ["牛", "牛油", "牛油火", "牛油火锅", " 牛油火锅"]) {
      fireEvent.change(input, { target: { value: text } });
      await tick(100);
    }
    expect(results().textContent).toBe("正在检索…");
    expect(fake.calls("search")).toEqual([]);
    await tick(60);
    expect(fake.calls("search")).toEqual([{ query: "牛油火锅" }]);
    const hit = screen.getByText("01:05").closest("button")!;
    expect(hit.querySelector("mark")?.textContent).toBe("牛油火锅");
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    expect(open).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(open).toHaveBeenCalledWith(expect.objectContaining({ assetId: asset.id, startMs: 65_000 }));
  });

  it("ignores a reply that arrives after the query changed", async () => {
    fake.addAsset({ title: "旧词条" });
    fake.addAsset({ title: "新词条" });
    const { input } = dialog();
    const release = fake.holdOnce("search");
    fireEvent.change(input, { target: { value: "旧词条" } });
    await tick(200);
    fireEvent.change(input, { target: { value: "新词条" } });
    release();
    await tick(10);
    expect(results().textContent).toBe("正在检索…");
    await tick(200);
    expect([...results().querySelectorAll("b")].map((b) => b.textContent)).toEqual(["新词条"]);
  });

  it("hides hits of removed assets, sends nothing for blanks, and shows failures", async () => {
    const gone = fake.addAsset({ title: "已删除的火锅" });
    const { input } = dialog(fake.assets.filter((a) => a.id !== gone.id));
    fireEvent.change(input, { target: { value: "火锅" } });
    await tick(200);
    expect(results().textContent).toBe("没有找到匹配的素材。");
    fireEvent.change(input, { target: { value: "   " } });
    await tick(200);
    expect(fake.calls("search")).toHaveLength(1);
    expect(results().textContent).toBe("没有找到匹配的素材。");
    fireEvent.keyDown(input, { key: "Enter" });
    fake.failOnce("search", "database disk image is malformed");
    fireEvent.change(input, { target: { value: "火锅店" } });
    await tick(200);
    expect(screen.getByRole("alert").textContent).toBe("操作未完成（database disk image is malformed），请检查设置后重试");
    expect(input.maxLength).toBe(160);
  });

  it("stops its timer when closed", async () => {
    fake.addAsset({ title: "火锅" });
    const { input } = dialog();
    fireEvent.change(input, { target: { value: "火锅" } });
    cleanup();
    await tick(500);
    expect(fake.calls("search")).toEqual([]);
  });
  it("closes on Escape pressed in its search field, but not while an input method composes", async () => {
    const { input, close } = dialog();
    fireEvent.change(input, { target: { value: "火锅" } });
    fireEvent.keyDown(input, { key: "Escape", isComposing: true });
    expect(close).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
  });
});
