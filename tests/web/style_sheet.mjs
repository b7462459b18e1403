// The page's style sheet as the build makes it: Tailwind's reset layer and
// then the program's own styles, none of Tailwind's theme variables or utility
// classes (the views style themselves).
//
//   node tests/web/style_sheet.mjs <build>/web-dist
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dist = process.argv[2];
assert.ok(dist, "usage: style_sheet.mjs <web-dist folder>");
const assets = join(dist, "assets");
const sheets = readdirSync(assets).filter((name) => name.endsWith(".css"));
assert.equal(sheets.length, 1, `one style sheet: ${sheets.join(", ")}`);
const css = readFileSync(join(assets, sheets[0]), "utf8");

// The reset layer: its rule that puts every box on border-box.
const reset = css.search(/::file-selector-button\s*\{\s*box-sizing:\s*border-box/);
assert.ok(reset >= 0, "Tailwind's reset layer is in the sheet");
// The program's own tokens come after it.
const own = css.indexOf("--bg-canvas:");
assert.ok(own > reset, "the program's styles follow the reset layer");
// Nothing of the rest of Tailwind: no theme or utility layer, no theme
// variables, no utility machinery.
for (const [pattern, what] of [
  [/@layer\s+(theme|utilities|components)\b/, "a Tailwind layer other than the reset"],
  [/--tw-[a-z-]+\s*:/, "Tailwind's utility variables"],
  [/--color-(red|blue|gray|slate)-\d+\s*:/, "Tailwind's colour palette"],
  [/--spacing\s*:/, "Tailwind's spacing scale"],
]) {
  const found = css.match(pattern);
  assert.ok(found === null, `${what} in the style sheet: ${found?.[0]}`);
}
console.log(`${sheets[0]}: reset layer and the program's styles only`);
