// A few slots for media elements that hold a decoder. WebKit's media player
// keeps a decoder and several megabytes per element that has a source, and a
// page that loads dozens at once stalls while they start: the page's video
// thumbnails take a slot, draw their frame, give their source back and free
// the slot, so only a handful are ever loading at the same time.

/** How many media elements may load at once. */
export const MEDIA_SLOTS = 3;

export interface MediaSlots {
  /**
   * Waits for a free slot. `granted` runs when this request gets one (maybe
   * at once); the returned function gives the slot back, or withdraws a
   * request still waiting. Calling it more than once does nothing.
   */
  acquire(granted: () => void): () => void;
  /** Slots in use. */
  readonly busy: number;
  /** Requests waiting for a slot. */
  readonly waiting: number;
}

/** Runs `work` at once. */
export const AT_ONCE = (work: () => void) => work();

/**
 * Runs `work` once the page has drawn its next frame. A media element that
 * gets a source makes WebKit build a media player on the page's main thread
 * (hundreds of milliseconds on a slow machine); started in the frame that
 * first shows a view, it held that frame back until the player was built.
 */
export function after_next_frame(work: () => void): void {
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(work, 0);
    return;
  }
  // A task queued from a frame's callback runs after that frame is drawn.
  requestAnimationFrame(() => setTimeout(work, 0));
}

/** Slots of which `limit` are granted at a time; grants run through `schedule`. */
export function media_slots(limit = MEDIA_SLOTS, schedule: (work: () => void) => void = AT_ONCE): MediaSlots {
  let busy = 0;
  let scheduled = false;
  const queue: { granted: () => void; done: boolean }[] = [];
  const grant = () => {
    scheduled = false;
    while (busy < limit && queue.length > 0) {
      const request = queue.shift()!;
      busy += 1;
      request.granted();
    }
  };
  const next = () => {
    if (scheduled || busy >= limit || queue.length === 0) return;
    scheduled = true;
    schedule(grant);
  };
  return {
    acquire(granted) {
      const request = { granted, done: false };
      let holds = false;
      const wrapped = () => {
        holds = true;
        granted();
      };
      request.granted = wrapped;
      queue.push(request);
      next();
      return () => {
        if (request.done) return;
        request.done = true;
        if (holds) {
          busy -= 1;
          next();
        } else {
          const i = queue.indexOf(request);
          if (i >= 0) queue.splice(i, 1);
        }
      };
    },
    get busy() {
      return busy;
    },
    get waiting() {
      return queue.length;
    },
  };
}

/**
 * The page's one set of slots for video thumbnails. A slot is granted after
 * the next frame: a view shows its cards or rows first, then their videos
 * start loading.
 */
export const VIDEO_SLOTS = media_slots(MEDIA_SLOTS, after_next_frame);
