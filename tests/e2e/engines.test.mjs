// The front end's engines in the real window: WebKit's own DOMParser and
// selector engine read the built-in rules' page-markup selectors from fixture
// pages and must find the same cards as the unit tests do under jsdom; the
// built-in rules in force are the ones the fixtures copy; capture times and
// media links read the same in WebKit.
//
//   VANTREL_BINARY=<build>/vantrel node --test tests/e2e/engines.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endSession, openWindow } from "./webdriver.mjs";
import { WEB_DIR, bundleEnginesForBrowser } from "../web/engine_modules.mjs";

const binary = process.env.VANTREL_BINARY;
if (!binary) throw new Error("VANTREL_BINARY must name the test build's program");

const fixtures = join(WEB_DIR, "src", "engines", "fixtures");
const fixture = (name) => readFileSync(join(fixtures, name), "utf8");
const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-engines-"));
let driver;

before(async () => {
  const dialogs = join(work, "dialogs.txt");
  writeFileSync(dialogs, "");
  const bundle = await bundleEnginesForBrowser();
  driver = await openWindow(binary, {
    ...process.env,
    XDG_DATA_HOME: join(work, "data"),
    VANTREL_TEST_DIALOGS: dialogs,
    VANTREL_BRIDGE_PORTS: "0",
  });
  await driver.execute(`${bundle}\nwindow.VantrelEngines = VantrelEngines; return true;`);
});

after(async () => {
  await endSession(driver);
  rmSync(work, { recursive: true, force: true });
});

describe("engines in WebKit", () => {
  it("finds the built-in rules of a fresh library equal to the fixtures' copy", async () => {
    const reply = await driver.invoke("vantrel", { op: "snapshot", args: {} });
    assert.equal(reply.ok, true, reply.error);
    assert.deepEqual(reply.value.rules, JSON.parse(fixture("built_in_rules.json")));
  });

  it("reads the same cards with WebKit's parser and selectors as under jsdom", async () => {
    const rules = JSON.parse(fixture("built_in_rules.json"));
    for (const [platform, page] of [
      ["douyin", "l2_douyin"],
      ["xiaohongshu", "l2_xiaohongshu"],
    ]) {
      const cards = await driver.execute(
        `const [html, fallback] = arguments;
         const E = window.VantrelEngines;
         return E.dom_cards(E.parse_capture_html(html), fallback);`,
        [fixture(`${page}.html`), rules.platforms[platform].l2DomFallback],
      );
      assert.deepEqual(cards, JSON.parse(fixture(`${page}.cards.json`)), platform);
    }
  });

  it("normalises captured markup inertly, outside the live page", async () => {
    const envelope = {
      ...JSON.parse(fixture("l2_cards.json")),
      pageUrl: "https://www.douyin.com/user/abc",
      rawPayload: { html: fixture("l2_douyin.html") },
    };
    const result = await driver.executeAsync(
      `const [envelope, rules, done] = arguments;
       const normalised = window.VantrelEngines.normalize_capture(envelope, rules, "c");
       // Give an image error handler of the markup the chance to run, were it live.
       setTimeout(() => done({
         urls: normalised.assets.map((a) => [a.workId, a.url, a.coverUrl, a.contentType]),
         total: normalised.total,
         script: window.__captured_script_ran ?? null,
         handler: window.__captured_image_handler_ran ?? null,
         adopted: document.querySelectorAll("[data-e2e]").length,
       }), 500);`,
      [envelope, JSON.parse(fixture("built_in_rules.json"))],
    );
    assert.deepEqual(result, {
      urls: [
        ["7300000000000000001", "https://www.douyin.com/video/7300000000000000001", "https://p3-sign.douyinpic.com/l2-cover-1.jpeg", "video"],
        ["7300000000000000002", "https://www.douyin.com/note/7300000000000000002", "https://p9-sign.douyinpic.com/l2-cover-2.webp", "image_note"],
        ["7300000000000000003", "https://www.douyin.com/video/7300000000000000003", "https://p3-sign.douyinpic.com/l2-cover-3.jpeg", "video"],
      ],
      total: 5,
      script: null,
      handler: null,
      adopted: 0,
    });
  });

  it("reads capture times the same way as the unit tests", async () => {
    const cases = [
      [1700000000, "2023-11-14T22:13:20.000Z"],
      ["1700000000000", "2023-11-14T22:13:20.000Z"],
      ["2024-05-01T16:30:00.123456+0800", "2024-05-01T08:30:00.123Z"],
      ["2024-05-01", "2024-05-01T00:00:00.000Z"],
      ["2023-02-29T00:00Z", null],
      ["May 1, 2024", null],
      ["2024/05/01 08:30", null],
      ["Wed, 01 May 2024 08:30:00 GMT", null],
    ];
    const read = await driver.execute(
      "return arguments[0].map((value) => window.VantrelEngines.capture_time(value));",
      [cases.map(([value]) => value)],
    );
    assert.deepEqual(read, cases.map(([, expected]) => expected));
  });

  it("reads media links exactly as WebKit's URL parser does", async () => {
    // The media walk takes plain signed links as they are; every host, path and
    // query form where parsers rewrite a link must still come out as WebKit's
    // own parser gives it.
    const hosts = ["v3-web.douyinvod.com", "A.b", "xn--fiq228c.com", "a--b.com", "1.2.3", "0x7f.1", "a.b.123", "a..b", "a.b.", "-a.b",
      "a-.b", "a.b:443", "a.b:8080", "u:p@a.b", "é.com", "a_b.com", "[::1]"];
    const paths = ["", "/", "/x", "/./x", "/a/../x", "/.x", "/%2e/x", "/%2E%2e/", "/x^y", "/x`y", "/x{y}", "/x|y", "/x[y]", "/x\\y", "/x y",
      "/x\ty", '/x"y', "/x<y>", "/é", "/~!$&()*+,;=:@%/x", "/%zz", "/x\u007f"];
    const queries = ["", "?", "?a=1&b=%7C", "?a'b", "?a^b", "?é", "?a#f", "?/../", "??", "?a`b", "?a b"];
    const links = [];
    for (const scheme of ["https://", "http://", "HTTPS://"]) {
      for (const host of hosts) for (const path of paths) for (const query of queries) links.push(scheme + host + path + query);
    }
    const differing = await driver.execute(
      `const E = window.VantrelEngines;
       return arguments[0]
         .map((text) => [text, E.collect_media_candidates([text], false)[0]?.url ?? null, E.capture_url(text)?.href ?? null])
         .filter(([, walked, parsed]) => walked !== parsed);`,
      [links],
    );
    assert.deepEqual(differing, []);
  });
});
