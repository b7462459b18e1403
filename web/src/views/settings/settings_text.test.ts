import { describe, expect, it } from "vitest";
import { error_text, is_extension_id } from "./settings_text";

describe("is_extension_id", () => {
  const a32 = "abcdefghijklmnopabcdefghijklmnop";
  it.each([
    [a32, true],
    ["p".repeat(32), true],
    ["a".repeat(31), false],
    ["a".repeat(33), false],
    ["A" + a32.slice(1), false],
    ["q" + a32.slice(1), false],
    [` ${a32}`, false],
    [`${a32}\n`, false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(is_extension_id(text)).toBe(expected);
  });
});

describe("error_text", () => {
  it("takes the text of strings, errors and other values", () => {
    expect(error_text("热目录不可用，请重新选择")).toBe("热目录不可用，请重新选择");
    expect(error_text(new Error("Write permission denied"))).toBe("Write permission denied");
    expect(error_text({ name: "NotAllowedError", message: "Document is not focused." })).toBe("Document is not focused.");
    expect(error_text(42)).toBe("42");
  });
});
