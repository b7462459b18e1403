// Captures as the platforms send them, end to end: the shipped extension in
// Debian's headless Chromium, paired with the real program in its window, on
// platform pages built from the capture rules' own patterns and field paths.
// A Xiaohongshu note page's state brings its work and its comments (one of
// them cut in the middle of an emoji) into the library; a Douyin author's
// picture posts arrive as picture notes, not as videos of their music.
//
// The extension reaches only the program's fixed bridge ports, so this runs
// alone among the tests that use them:
//   VANTREL_BINARY=<build>/vantrel flock /tmp/vantrel-ext.lock node --test tests/e2e/extension_captures.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchPaired } from "../browser/chromium.mjs";
import { html, json } from "../browser/sites.mjs";
import { openProgram, startPlane, until } from "./cloud_support.mjs";

const work = mkdtempSync(join(tmpdir(), "vantrel-e2e-extension-captures-"));
const dialogs = join(work, "dialogs.txt");

const NOTE_ID = "6761a3f2000000000b01c2d7";
const NOTE_PAGE = `https://www.xiaohongshu.com/explore/${NOTE_ID}?xsec_token=ABQwYq3Kd0pZ1nV8sF2cR7tL9mX4eH6jU5oI0aB3cD7e%3D&xsec_source=pc_feed`;

// A note page's state as the page script sets it: the client store with the
// note, the comments it has loaded (camel-cased like the rest of the store)
// and members JSON cannot carry.
const NOTE_STATE = `window.__INITIAL_STATE__ = {
  global: { appSettings: { notificationInterval: 30 }, serverTime: 1734430200000 },
  user: { loggedIn: false, activeTab: undefined },
  note: {
    prevRouteData: {},
    prevRoute: "Empty",
    commentTarget: {},
    isImgFullscreen: false,
    gotoPage: "",
    firstNoteId: "${NOTE_ID}",
    autoOpenNote: false,
    topCommentId: "",
    noteDetailMapAbTest: undefined,
    currentNoteId: "${NOTE_ID}",
    noteDetailMap: {
      "${NOTE_ID}": {
        comments: {
          list: [
            {
              id: "6761a5c1000000001e03a1b2",
              noteId: "${NOTE_ID}",
              content: "这个拉花也太好看了吧#咖啡[话题]#",
              likeCount: "1.2万",
              createTime: 1734431000000,
              ipLocation: "上海",
              liked: false,
              status: 0,
              atUsers: [],
              showTags: ["is_author"],
              userInfo: { userId: "5c1f0a0e000000000701f3d2", nickname: "拿铁星人", image: "https://sns-avatar-qc.xhscdn.com/avatar/1.jpg" },
              subCommentCount: "2",
              subCommentHasMore: false,
              subComments: [
                {
                  id: "6761a6d4000000001e00c9e8",
                  noteId: "${NOTE_ID}",
                  content: "同感！\\ud83d",
                  likeCount: "35",
                  createTime: 1734431600000,
                  userInfo: { userId: "5d2e1b1f000000000102a4e3", nickname: "豆子", image: "" },
                  targetComment: { id: "6761a5c1000000001e03a1b2", userInfo: { nickname: "拿铁星人" } },
                  showTags: [],
                },
              ],
            },
            {
              id: "6761a7e9000000001e01d4f5",
              noteId: "${NOTE_ID}",
              content: "求豆子链接",
              likeCount: "0",
              createTime: 1734432000000,
              userInfo: { userId: "5e3f2c20000000000103b5f4", nickname: "" },
              subCommentCount: "0",
              subComments: [],
            },
          ],
          cursor: "6761a7e9000000001e01d4f5",
          hasMore: true,
          loading: false,
          firstRequestFinish: true,
        },
        currentTime: 1734432100000,
        note: {
          noteId: "${NOTE_ID}",
          type: "video",
          title: "冬日燕麦拿铁在家做",
          desc: "三步做出咖啡馆的味道 #拿铁[话题]# #燕麦奶[话题]#",
          time: 1734430000000,
          lastUpdateTime: 1734430100000,
          ipLocation: "上海",
          xsecToken: "ABQwYq3Kd0pZ1nV8sF2cR7tL9mX4eH6jU5oI0aB3cD7e=",
          user: { userId: "5b0c9d8e000000000102f1a2", nickname: "周末咖啡师", avatar: "https://sns-avatar-qc.xhscdn.com/avatar/2.jpg", xsecToken: "ABu1" },
          interactInfo: { followed: false, relation: "none", liked: false, likedCount: "3.4万", collected: false, collectedCount: "5210", commentCount: "318", shareCount: "96" },
          tagList: [{ id: "5be00001", name: "拿铁", type: "topic" }, { id: "5be00002", name: "燕麦奶", type: "topic" }],
          imageList: [{ urlDefault: "https://sns-webpic-qc.xhscdn.com/202412171030/1a2b/cover!nd_dft_wlteh_webp_3", width: 1080, height: 1440, livePhoto: false }],
          video: {
            capa: { duration: 45 },
            consumer: { originVideoKey: "pre_post/1040g2t031bq8c5e2k0005p0hj4k08lm" },
            media: {
              videoId: 137548963221,
              video: { duration: 45, md5: "0c6d9c5d7e5a3a1f", hdrType: 0, drmType: 0, streamTypes: [259, 114] },
              stream: {
                h264: [{ masterUrl: "https://sns-video-bd.xhscdn.com/stream/110/259/01e7612a3f2b5c4d010370039375bd8e_259.mp4", backupUrls: ["https://sns-video-hw.xhscdn.com/stream/110/259/01e7612a3f2b5c4d010370039375bd8e_259.mp4"], duration: 45067, width: 1080, height: 1920, avgBitrate: 1537114, videoCodec: "h264", format: "mp4" }],
                h265: [],
                h266: [],
                av1: [],
              },
            },
          },
        },
      },
    },
    serverRequestInfo: { state: "success", errorCode: 0, errorMsg: "" },
  },
};`;

// A Douyin author's posts: two picture posts whose "video" is their music,
// one marked picture post that this list sends without pictures, one video.
const PICTURE_POSTS = JSON.parse(
  readFileSync(new URL("../../web/src/engines/fixtures/douyin_picture_posts.json", import.meta.url), "utf8"),
).rawPayload;
const PICTURES_PAGE = "https://www.douyin.com/user/MS4wLjABAAAA_pictures";

const routes = {
  "www.xiaohongshu.com /explore/6761a3f2000000000b01c2d7": html(
    '<div id="app"><div class="note-container"><div class="title">冬日燕麦拿铁在家做</div></div></div>',
    NOTE_STATE,
  ),
  "www.douyin.com /user/MS4wLjABAAAA_pictures": html(
    '<main id="list"></main>',
    "fetch('/aweme/v1/web/aweme/post/?device_platform=webapp&aid=6383&sec_user_id=MS4wLjABAAAA_pictures&max_cursor=0&count=18').then((r) => r.json());",
  ),
  "www.douyin.com /aweme/v1/web/aweme/post/": json(PICTURE_POSTS),
};

let plane;
let program;
let paired;
let chromium;

before(async () => {
  writeFileSync(dialogs, "");
  plane = await startPlane();
  program = await openProgram({
    plane,
    dataHome: join(work, "data"),
    dialogs,
    extraEnv: { VANTREL_BRIDGE_PORTS: "17865,17866,17867,17868,17869" },
  });
  paired = await launchPaired(program, routes);
  chromium = paired.chromium;
});

after(async () => {
  await paired?.close();
  await program?.close();
  plane?.stop();
  rmSync(work, { recursive: true, force: true });
});

// Opens `url` in a new tab and waits until the library holds assets of all
// `workIds`; resolves to those assets.
async function captureFrom(url, workIds) {
  const page = await chromium.browser.newPage();
  try {
    await page.goto(url, { waitUntil: "load" });
    return await until(async () => {
      const { assets } = await program.op("snapshot");
      const found = workIds.map((id) => assets.find((asset) => asset.workId === id));
      return found.every(Boolean) ? found : null;
    }, `the works ${workIds.join(", ")} in the library`);
  } finally {
    await page.close();
  }
}

describe("captures from platform pages", () => {
  it("takes a Xiaohongshu note page's work and its comments into the library", async () => {
    const [note] = await captureFrom(NOTE_PAGE, [NOTE_ID]);
    assert.equal(note.platform, "xiaohongshu");
    assert.equal(note.contentType, "video");
    assert.equal(note.title, "冬日燕麦拿铁在家做");
    // The stream's own milliseconds, not the whole seconds beside them.
    assert.equal(note.durationMs, 45067);

    // The comments come with the same capture: the three with text, the
    // reply cut in the middle of an emoji kept with a replacement character.
    const comments = await until(async () => {
      const detail = await program.op("detail", { assetId: note.id });
      return detail.comments.length === 3 ? detail.comments : null;
    }, "the note's comments");
    assert.deepEqual(
      comments.map(({ authorName, content, likes, createdAt }) => ({ authorName, content, likes, createdAt })),
      [
        { authorName: "拿铁星人", content: "这个拉花也太好看了吧#咖啡", likes: 12000, createdAt: "2024-12-17T10:23:20.000Z" },
        { authorName: "豆子", content: "同感！\ufffd", likes: 35, createdAt: "2024-12-17T10:33:20.000Z" },
        { authorName: "匿名用户", content: "求豆子链接", likes: 0, createdAt: "2024-12-17T10:40:00.000Z" },
      ],
    );
  });

  it("takes a Douyin author's picture posts in as picture notes with their pictures", async () => {
    const ids = PICTURE_POSTS.aweme_list.map((item) => item.aweme_id);
    const assets = await captureFrom(PICTURES_PAGE, ids);
    assert.deepEqual(
      assets.map((asset) => [asset.workId, asset.contentType, asset.url]),
      [
        [ids[0], "image_note", `https://www.douyin.com/note/${ids[0]}`],
        [ids[1], "image_note", `https://www.douyin.com/note/${ids[1]}`],
        [ids[2], "image_note", `https://www.douyin.com/note/${ids[2]}`],
        [ids[3], "video", `https://www.douyin.com/video/${ids[3]}`],
      ],
    );
    const [nineGrid] = assets;
    assert.deepEqual(
      nineGrid.mediaCandidates.map((candidate) => [candidate.index, new URL(candidate.url).host]),
      [[0, "p3-pc-sign.douyinpic.com"], [0, "p9-pc-sign.douyinpic.com"], [1, "p3-pc-sign.douyinpic.com"]],
    );
    for (const asset of assets) {
      assert.ok(asset.mediaCandidates.every((candidate) => !candidate.url.includes("ies-music")), asset.workId);
    }
  });
});
