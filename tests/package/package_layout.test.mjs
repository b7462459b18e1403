// The Debian package that scripts/package.sh makes, unpacked with
// `dpkg-deb -x` into a temporary root: what it installs where, what it
// depends on, and that the program in it starts from its link in /usr/bin.
//
// VANTREL_RELEASE_TREE names the release build that holds package/*.deb.
// Exits 77 (skipped) when there is no package.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const packageDir = process.env.VANTREL_RELEASE_TREE && join(process.env.VANTREL_RELEASE_TREE, "package");
const debs = packageDir && existsSync(packageDir) ? readdirSync(packageDir).filter((f) => f.endsWith(".deb")) : [];
if (debs.length === 0) {
  console.log(`no package in ${packageDir}: run scripts/package.sh (scripts/test.sh does)`);
  process.exit(77);
}
const source = process.env.VANTREL_SOURCE_DIR;
const deb = join(packageDir, debs[0]);
const version = JSON.parse(readFileSync(join(source, "config", "build.json"), "utf8")).version;
const appId = "com.vantrel.desktop";

let root;
before(() => {
  root = mkdtempSync(join(tmpdir(), "vantrel-package-"));
  execFileSync("dpkg-deb", ["-x", deb, root]);
});
after(() => rmSync(root, { recursive: true, force: true }));

const field = (name) => execFileSync("dpkg-deb", ["-f", deb, name], { encoding: "utf8" }).trim();

// Every file and link under a folder, as paths relative to it.
function listTree(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listTree(path).map((p) => join(entry.name, p)));
    else out.push(entry.name);
  }
  return out.sort();
}

// Width and height from a PNG's header.
function pngSize(path) {
  const png = readFileSync(path);
  assert.equal(png.toString("latin1", 1, 4), "PNG", path);
  return `${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`;
}

describe("the Debian package", () => {
  it("is named and described for this version and machine", () => {
    const arch = execFileSync("dpkg", ["--print-architecture"], { encoding: "utf8" }).trim();
    assert.equal(debs.length, 1, `one package: ${debs}`);
    assert.equal(debs[0], `vantrel_${version}_${arch}.deb`);
    assert.equal(field("Package"), "vantrel");
    assert.equal(field("Version"), version);
    assert.equal(field("Architecture"), arch);
  });

  it("names what the program needs at run time", () => {
    const depends = field("Depends").split(/,\s*/).map((d) => d.split(" ")[0]);
    // ffmpeg is run as a program; the rest are the libraries it links.
    for (const pkg of ["ffmpeg", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libsodium23", "libcurl4", "libbrotli1"]) {
      assert.ok(depends.includes(pkg), `Depends lacks ${pkg}: ${depends}`);
    }
    for (const pkg of ["gstreamer1.0-plugins-good", "gstreamer1.0-libav", "fonts-noto-cjk"]) {
      assert.match(field("Recommends"), new RegExp(pkg.replaceAll(".", "\\.")));
    }
  });

  it("puts the program, ffmpeg and the extension in /usr/lib/vantrel, linked from /usr/bin", () => {
    const lib = join(root, "usr/lib/vantrel");
    const program = join(lib, "vantrel");
    assert.ok(statSync(program).mode & 0o111, "the program is executable");
    assert.equal(readFileSync(program).subarray(0, 4).toString("latin1"), "\x7fELF");

    const bin = join(root, "usr/bin/vantrel");
    assert.ok(lstatSync(bin).isSymbolicLink());
    assert.ok(!readlinkSync(bin).startsWith("/"), "a relative link works under any root");
    assert.equal(realpathSync(bin), realpathSync(program));

    // The program runs the ffmpeg beside it: the system's, which the package
    // depends on.
    assert.equal(readlinkSync(join(lib, "ffmpeg")), "/usr/bin/ffmpeg");

    const shipped = listTree(join(lib, "extension"));
    // The folder as the extension's own files, not any packages installed in it for work on it.
    const sourceFiles = listTree(join(source, "extension")).filter((p) => !p.startsWith("node_modules/"));
    assert.deepEqual(shipped, sourceFiles);
    assert.ok(shipped.includes("manifest.json"));
    for (const file of shipped) {
      assert.ok(readFileSync(join(lib, "extension", file)).equals(readFileSync(join(source, "extension", file))), file);
    }
  });

  it("ships a valid desktop entry and the icon in the hicolor theme", () => {
    const entry = join(root, "usr/share/applications", `${appId}.desktop`);
    const checked = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.equal(checked.stdout.trim(), "");
    const text = readFileSync(entry, "utf8");
    assert.match(text, /^Exec=vantrel$/m);
    assert.match(text, new RegExp(`^Icon=${appId}$`, "m"));
    assert.match(text, new RegExp(`^StartupWMClass=${appId}$`, "m"));

    const hicolor = join(root, "usr/share/icons/hicolor");
    for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
      assert.equal(pngSize(join(hicolor, `${size}x${size}`, "apps", `${appId}.png`)), `${size}x${size}`);
    }
    assert.match(readFileSync(join(hicolor, "scalable/apps", `${appId}.svg`), "utf8"), /<svg[\s>]/);
  });

  it("installs nothing else", () => {
    const files = listTree(root).filter(
      (p) => !p.startsWith("usr/lib/vantrel/extension/") && !p.startsWith("usr/share/icons/hicolor/"));
    assert.deepEqual(files, [
      "usr/bin/vantrel",
      "usr/lib/vantrel/ffmpeg",
      "usr/lib/vantrel/vantrel",
      `usr/share/applications/${appId}.desktop`,
    ]);
  });

  it("starts from its /usr/bin link with every library found, and refuses --automation", () => {
    const program = join(root, "usr/lib/vantrel/vantrel");
    const ldd = execFileSync("ldd", [program], { encoding: "utf8" });
    assert.doesNotMatch(ldd, /not found/);
    const run = spawnSync(join(root, "usr/bin/vantrel"), ["--automation"], { encoding: "utf8", timeout: 20000 });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, /--automation/);
  });
});
