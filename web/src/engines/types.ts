// Records the engines read and produce: the back end's documents come from the
// front end's contract (lib/contract); what only the engines define is here.

export type {
  Analysis,
  AssetDetail,
  AssetDocument,
  AssetMetrics,
  CaptureEnvelope,
  DetailComment,
  MediaCandidate,
  OcrBlock,
  TranscriptSegment,
  TranscriptVersion,
} from "../lib/contract";

/** A comment read from a capture, as `applyCapture` stores it (a time that cannot be read is null). */
export interface CapturedComment {
  id: string;
  workId: string;
  authorName: string;
  content: string;
  likes: number;
  createdAt: string | null;
}

export const MAX_SAFE = Number.MAX_SAFE_INTEGER;

/** Reads an own member only: outside JSON may name `__proto__` or `constructor`. */
export function own(value: unknown, key: string): unknown {
  if (typeof value !== "object" || value === null) return undefined;
  return Object.prototype.hasOwnProperty.call(value, key) ? (value as Record<string, unknown>)[key] : undefined;
}

export function is_plain_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A new random version-4 UUID in lower case. */
export function random_uuid(): string {
  return crypto.randomUUID();
}
