// The built-in compliance rules (advertising law and the platforms' published
// content rules) and the matcher that finds their terms and contact patterns
// in a work's texts. A hit is a prompt to review the wording in context;
// nothing is changed. Positions are UTF-16 offsets into the text as given,
// also where lower-casing changes the text's length.

export type ComplianceLevel = "red" | "orange" | "yellow" | "info";
export type CompliancePattern = "phone" | "wechat" | "url_qr";

export interface ComplianceRule {
  id: string;
  platforms: string[];
  level: ComplianceLevel;
  category: string;
  source: string;
  contextNote: string;
  suggestion: string;
  terms: string[];
  patternId?: CompliancePattern;
}

export interface ComplianceRuleSet {
  schemaVersion: 1;
  version: string;
  updatedAt: string;
  rules: ComplianceRule[];
  checklists: Record<string, string[]>;
}

export interface ComplianceHit {
  field: ComplianceField;
  term: string;
  index: number;
  excerpt: string;
  level: ComplianceLevel;
  category: string;
  source: string;
  contextNote: string;
  suggestion: string;
}

export const COMPLIANCE_FIELDS = ["title", "descText", "transcriptText", "ocrText", "polishedText"] as const;
export type ComplianceField = (typeof COMPLIANCE_FIELDS)[number];
export type ComplianceInput = Partial<Record<ComplianceField, string | null | undefined>>;

export interface ComplianceResult {
  hits: ComplianceHit[];
  /** The platform's pre-publish checklist; null for a platform without one. */
  checklist: string[] | null;
}

export const LEVEL_ORDER: readonly ComplianceLevel[] = ["red", "orange", "yellow", "info"];

const SUGGESTION = "结合出处核实适用场景，删去无依据的宣传或改用可核实的事实。";
const SUBJECTIVE = "请核对是否修饰商品。主观表达如「我最喜欢用」及「国家级自然保护区」可有合理语境。";
const QUALIFICATION = "请结合具体表述及对应业务资质人工核对。";
const NOTES = {
  N1: SUBJECTIVE,
  N2: "适用于蒲公英合作笔记。" + SUBJECTIVE,
  N3: "适用于蒲公英合作笔记。" + QUALIFICATION,
  N4: "绝对化与无法验证（营销信息规范），须核对发布场景。" + SUBJECTIVE,
  N5: "不实数据与稀缺话术（常见违规概览 4.11），须核对发布场景。" + QUALIFICATION,
  N6: "医疗健康夸大（运营规范 5.17.2），须核对发布场景。" + QUALIFICATION,
  N7: "诱导互动 / 诱导分享，须核对发布场景。" + QUALIFICATION,
  N8: "冒用平台身份，须核对发布场景。" + QUALIFICATION,
  N9: "绝对化用语（抖音开放平台创作者运营规范 3.1），须核对发布场景。" + SUBJECTIVE,
  N10: "站外联系方式（抖音开放平台创作者运营规范 3.3），须核对发布场景。" + QUALIFICATION,
  N11: "请人工核实是否用于违规引流。",
} as const;

type RuleRow = [
  id: string,
  platform: string,
  level: ComplianceLevel,
  category: string,
  source: string,
  note: keyof typeof NOTES,
  terms: string[] | CompliancePattern,
];

const ABSOLUTE_TERMS = ["国家级", "最高级", "最佳"];
const CONTACT_CATEGORY = "疑似联系方式或外部链接";
const CONTACT_SOURCES: Record<string, string> = {
  douyin: "抖音社区自律公约第34、36条 / 开放平台创作者运营规范3.3",
  xiaohongshu: "小红书蒲公英《内容审核规范》合作笔记引流规范",
  wechat_channels: "视频号常见违规内容概览 / 视频号视频直播营销信息发布规范 3.8",
};
const PUGONGYING = "蒲公英《内容审核规范》";

const RULE_ROWS: RuleRow[] = [
  ["ad-9-douyin", "douyin", "red", "商业广告绝对化用语", "广告法第九条；抖音电商创作者管理总则 4.2.3", "N1", ABSOLUTE_TERMS],
  ["ad-9-xiaohongshu", "xiaohongshu", "red", "商业广告绝对化用语", "广告法第九条；蒲公英《内容审核规范》（合作笔记投放广告）", "N1", ABSOLUTE_TERMS],
  ["ad-9-wechat_channels", "wechat_channels", "red", "商业广告绝对化用语", "广告法第九条；视频号视频/直播营销信息发布规范 3.6", "N1", ABSOLUTE_TERMS],
  ["xiaohongshu6", "xiaohongshu", "orange", "绝对化：与「最」有关", "蒲公英《内容审核规范》（合作笔记投放广告）", "N2",
    ["最", "最高", "最大", "最优", "最好", "最先进", "最新", "最低价", "最便宜", "最受欢迎", "史上最低价", "全网最低价", "最后一波", "最高荣誉"]],
  ["xiaohongshu7", "xiaohongshu", "orange", "绝对化：「级」「顶」「领」「绝」", PUGONGYING, "N2",
    ["极致", "极品", "极佳", "终极", "国际级", "世界级", "全球级", "千万级", "百万级", "特级", "宇宙级", "顶尖", "顶级", "顶流", "顶配",
      "遥遥领先", "领袖品牌", "世界领先", "领导品牌", "领军者", "领先者", "绝版", "绝佳", "空前绝后"]],
  ["xiaohongshu8", "xiaohongshu", "orange", "绝对化：「第一」「首」", PUGONGYING, "N2",
    ["第一", "NO.1", "TOP1", "全国第一", "中国第一", "全网第一", "销量第一", "排名第一", "第一品牌", "首个", "首选", "首款", "首家",
      "全国首发", "全球首发", "首席", "首屈一指", "首创"]],
  ["xiaohongshu9", "xiaohongshu", "orange", "绝对化：其他", PUGONGYING, "N2",
    ["销冠", "销量冠军", "完美", "100%", "百分之百", "万能", "性价比之王", "永久", "独家", "免检", "王牌", "无敌", "祖传", "特供", "专供",
      "金牌", "老字号", "唯一", "独一无二", "一流", "纯天然", "无添加", "鼻祖", "天花板", "不二之选", "全能", "尖端", "填补空白"]],
  ["xiaohongshu10", "xiaohongshu", "orange", "夸张用语", PUGONGYING, "N3",
    ["至臻", "无与伦比", "绝无仅有", "前所未有", "史无前例", "万人疯抢", "全民疯抢", "抢疯了", "亏本价", "再不抢就没了", "错过就没机会了",
      "卖疯了", "随时涨价", "立竿见影", "起死回生", "返老还童", "行业公认"]],
  ["xiaohongshu11", "xiaohongshu", "orange", "国家形象相关", PUGONGYING, "N3",
    ["国家免检", "中国驰名", "驰名商标", "领导人推荐", "国家领导人", "国宴", "国酒", "解放军", "部队", "武警", "免抽检"]],
  ["xiaohongshu12", "xiaohongshu", "orange", "承诺保证", PUGONGYING, "N3",
    ["无效退款", "零风险", "特效", "强效", "速效", "神效", "保证", "彻底解决", "根治", "1天见效", "100%有效", "保证收益", "不反弹", "不复发",
      "无副作用", "无风险", "彻底消除", "永不褪色"]],
  ["xiaohongshu13", "xiaohongshu", "orange", "医疗用语（无医疗资质不可提）", PUGONGYING, "N3",
    ["药用", "治疗", "医治", "消炎", "抗炎", "活血", "解毒", "抗敏", "祛疤", "手术", "排毒", "防癌", "抗癌", "降血压", "调节内分泌", "补肾", "安神"]],
  ["xiaohongshu14", "xiaohongshu", "orange", "食品功效（非保健食品不可提）", PUGONGYING, "N3",
    ["增强免疫力", "降血糖", "降血脂", "抗氧化", "提高记忆力", "护眼", "改善睡眠", "减肥", "瘦身", "减脂", "塑形", "护肝", "祛痘", "防辐射"]],
  ["xiaohongshu15", "xiaohongshu", "orange", "化妆品功效（非特殊化妆品不可提）", PUGONGYING, "N3",
    ["美白", "祛斑", "淡斑", "亮白", "焕白", "增白", "育发", "固发", "防脱发", "除臭", "去狐臭"]],
  ["xiaohongshu16", "xiaohongshu", "orange", "引流话术（联系方式导流）", PUGONGYING, "N3",
    ["看我主页", "dd我", "看我置顶", "微信号", "二维码", "邮箱", "电话"]],
  ["wechat_channels17", "wechat_channels", "orange", "绝对化与无法验证（营销信息规范）", "视频/直播营销信息发布规范 3.6，直播规范 3.2.2", "N4",
    ["全国第一", "最高", "效果最好", "第一", "顶级", "绝对有效", "功效万能"]],
  ["wechat_channels18", "wechat_channels", "orange", "不实数据与稀缺话术（常见违规概览 4.11）", "视频号常见违规内容概览 4.11.1 / 4.11.5", "N5",
    ["99%的孕妇", "破了全网价", "绝版货", "最后三天", "仅限一天", "最后500件", "前100名立减", "仅剩一天"]],
  ["wechat_channels19", "wechat_channels", "orange", "医疗健康夸大（运营规范 5.17.2）", "微信视频号运营规范 5.17.2", "N6",
    ["宫廷秘方", "祖传秘方", "一招见效", "根治", "根除", "包治百病", "神药", "灵丹妙药", "最", "唯一"]],
  ["wechat_channels20", "wechat_channels", "orange", "诱导互动 / 诱导分享", "常见违规概览 6.2；外部链接内容管理规范", "N7",
    ["不点赞不是中国人", "不转不是中国人", "不转发倒大霉", "是男人就看完", "转发后一生平安", "请好心人转发一下", "必转"]],
  ["wechat_channels21", "wechat_channels", "orange", "冒用平台身份", "常见违规内容概览 4.13.4", "N8", ["微信推荐", "视频号推荐"]],
  ["douyin23", "douyin", "orange", "绝对化用语（抖音开放平台创作者运营规范 3.1）", "抖音开放平台《创作者运营规范》3.1（适用挂载小程序的内容）", "N9",
    ["最全", "第一"]],
  ["douyin24", "douyin", "orange", "站外联系方式（抖音开放平台创作者运营规范 3.3）", "抖音开放平台《创作者运营规范》3.3", "N10",
    ["手机号", "微信", "QQ群"]],
];

for (const platform of ["douyin", "xiaohongshu", "wechat_channels"]) {
  for (const pattern of ["phone", "wechat", "url_qr"] as const) {
    RULE_ROWS.push([`${platform}-${pattern}`, platform, "yellow", CONTACT_CATEGORY, CONTACT_SOURCES[platform], "N11", pattern]);
  }
}

const CHECKLIST_TAIL = [
  "通过体验分享、测评等形式推销商品或服务并附购买方式时，显著标明「广告」（《互联网广告管理办法》第九条）",
  "核实虚构演绎声明",
  "检查跨平台水印和引流信息",
  "自查医疗、金融资质",
];

function freeze_rule_set(set: ComplianceRuleSet): Readonly<ComplianceRuleSet> {
  for (const rule of set.rules) {
    Object.freeze(rule.terms);
    Object.freeze(rule.platforms);
    Object.freeze(rule);
  }
  for (const list of Object.values(set.checklists)) Object.freeze(list);
  Object.freeze(set.rules);
  Object.freeze(set.checklists);
  return Object.freeze(set);
}

export const COMPLIANCE_RULE_SET: Readonly<ComplianceRuleSet> = freeze_rule_set({
  schemaVersion: 1,
  version: "1.0.1",
  updatedAt: "2026-12-09",
  rules: RULE_ROWS.map(([id, platform, level, category, source, note, terms]) => ({
    id,
    platforms: [platform],
    level,
    category,
    source,
    contextNote: NOTES[note],
    suggestion: SUGGESTION,
    terms: Array.isArray(terms) ? terms : [],
    ...(Array.isArray(terms) ? {} : { patternId: terms }),
  })),
  checklists: {
    douyin: ["核实 AI 内容声明（高级设置 → 发文助手自主声明 → 内容由AI生成）", ...CHECKLIST_TAIL],
    xiaohongshu: ["核实 AI 内容声明", ...CHECKLIST_TAIL],
    wechat_channels: ["核实 AI 内容声明", ...CHECKLIST_TAIL],
  },
});

// Letters of either case; \w and \d are ASCII, \s any Unicode white space.
const PATTERNS: Record<CompliancePattern, RegExp> = {
  phone: /(?<!\d)1[3-9]\d{9}(?!\d)/g,
  wechat:
    /(?:微信(?:号)?|(?<!\w)(?:wechat|vx|weixin)(?=\s{0,3}[:：-]|\s{1,3}[a-z][\w-]{0,17}[\d_-]))[\s:：-]{0,6}[a-z][\w-]{5,19}(?![\w-])/gi,
  url_qr: /https?:\/\/[^\s<>]{1,250}|二维码/gi,
};

const EXCERPT_REACH = 16;

/**
 * The text lower-cased for term search, and, when lower-casing changed its
 * length, the offset in the original text of every unit of the lowered one.
 */
function lowered_with_map(text: string): { lower: string; map: number[] | null } {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return { lower, map: null };
  const parts: string[] = [];
  const map: number[] = [];
  let offset = 0;
  for (const point of text) {
    const lowered = point.toLowerCase();
    parts.push(lowered);
    for (let i = 0; i < lowered.length; i++) map.push(offset);
    offset += point.length;
  }
  return { lower: parts.join(""), map };
}

/** Finds the rules' terms and patterns in up to five texts of a work, most severe first. */
export function match_compliance(input: ComplianceInput, platform: string): ComplianceResult {
  const rules = COMPLIANCE_RULE_SET.rules.filter((rule) => rule.platforms.includes(platform));
  const hits: ComplianceHit[] = [];
  for (const field of COMPLIANCE_FIELDS) {
    const text = input[field];
    if (typeof text !== "string" || text === "") continue;
    const { lower, map } = lowered_with_map(text);
    const keys = new Set<string>();
    const add = (rule: ComplianceRule, index: number, term: string) => {
      const key = `${index}|${term.toLowerCase()}`;
      if (keys.has(key)) return;
      keys.add(key);
      hits.push({
        field,
        term,
        index,
        excerpt: text.slice(Math.max(0, index - EXCERPT_REACH), index + term.length + EXCERPT_REACH),
        level: rule.level,
        category: rule.category,
        source: rule.source,
        contextNote: rule.contextNote,
        suggestion: rule.suggestion,
      });
    };
    for (const rule of rules) {
      if (rule.patternId !== undefined) {
        for (const match of text.matchAll(PATTERNS[rule.patternId])) add(rule, match.index, match[0]);
        continue;
      }
      for (const term of rule.terms) {
        const position = lower.indexOf(term.toLowerCase());
        if (position < 0) continue;
        const index = map === null ? position : map[position];
        add(rule, index, text.slice(index, index + term.length));
      }
    }
  }
  const rank = (level: ComplianceLevel) => LEVEL_ORDER.indexOf(level);
  hits.sort((a, b) => rank(a.level) - rank(b.level));
  const checklist = Object.prototype.hasOwnProperty.call(COMPLIANCE_RULE_SET.checklists, platform)
    ? [...COMPLIANCE_RULE_SET.checklists[platform]]
    : null;
  return { hits, checklist };
}
