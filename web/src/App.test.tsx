import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "./App";
import { FakeBackend } from "./lib/testing/fake_backend";

afterEach(cleanup);

describe("App", () => {
  it("shows the workbench with its rail in a browser preview, without polling", () => {
    render(<App />);
    const nav = screen.getByRole("navigation", { name: "工作台视图" });
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "爆款选品台",
      "拉片精修台",
      "对标资产库",
      "发布与账号",
    ]);
    expect(screen.getByRole("alert").textContent).toBe("浏览器预览。请在桌面应用中打开以访问本机工作区。");
  });

  it("reads the workspace at once inside the window", async () => {
    const fake = new FakeBackend().install();
    fake.addAsset({ title: "火锅探店" });
    try {
      render(<App />);
      await waitFor(() => expect(fake.calls("snapshot")).toHaveLength(1));
      expect(screen.queryByRole("alert")).toBeNull();
    } finally {
      fake.uninstall();
    }
  });
});
