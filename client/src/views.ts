import type { Content } from './content';
import { Emitter, applyStyle, errorText, positiveMs, uniqueId, unixSeconds } from './utils';

export interface ViewEvents {
  [name: string]: unknown[];
  started: [];
  ended: [];
  failed: [error: unknown];
}

// An image without a usable duration would end at once and make the page
// spin through cycles; it is shown this long instead.
export const DEFAULT_IMAGE_MS = 10_000;
// A video without a duration has no stall check of its own; this bounds it so
// that a video that neither ends nor fails cannot stop the page.
export const VIDEO_WITHOUT_DURATION_LIMIT_MS = 10 * 60_000;

const ELEMENTS_PER_PLAYER = 2;

const MEDIA_STYLE = {
  height: '100%',
  width: '100%',
  position: 'absolute',
  top: '0',
  left: '0',
  'object-fit': 'fill',
  opacity: '0',
};

type Media = HTMLImageElement | HTMLVideoElement;

// Raises an event through the hosting player's `Orvane` global; a plain
// browser has none and the event is dropped.
export function raiseHostEvent(name: string, severity: string, message: string): void {
  const host = (globalThis as { Orvane?: { sendEvent?: unknown } }).Orvane;
  if (!host || typeof host.sendEvent !== 'function') return;
  try {
    (host.sendEvent as (event: { name: string; severity: string; message: string }) => void).call(host, {
      name,
      severity,
      message,
    });
  } catch (err) {
    console.error(`Failed to raise ${name}: ${errorText(err)}`);
  }
}

// One play of one content item on one element. It ends or fails exactly once;
// from then on its element is back in the pool and its listeners are gone.
export abstract class View extends Emitter<ViewEvents> {
  startTime = 0; // seconds since the Unix epoch
  protected readonly listeners = new AbortController();
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private finished = false;

  constructor(
    readonly content: Content,
    readonly element: Media,
    private readonly release: (failed: boolean) => void,
  ) {
    super();
  }

  abstract start(): void;

  protected after(ms: number, fn: () => void): void {
    this.timers.push(setTimeout(fn, ms));
  }

  protected end(): void {
    if (this.finish(false)) this.emit('ended');
  }

  protected fail(error: unknown): void {
    if (this.finish(true)) this.emit('failed', error);
  }

  // Gives the element back without any event, for a view that could not start.
  abandon(): void {
    this.finish(true);
  }

  private finish(failed: boolean): boolean {
    if (this.finished) return false;
    this.finished = true;
    this.listeners.abort();
    for (const t of this.timers) clearTimeout(t);
    this.timers.length = 0;
    this.release(failed);
    return true;
  }
}

// A fixed set of elements handed out in turn, so consecutive views alternate
// and the one that is fading out is never the one being loaded.
class Pool<E extends Media> {
  private readonly free: E[] = [];

  constructor(container: HTMLElement, make: () => E, count: number) {
    for (let i = 0; i < count; i++) {
      const el = make();
      applyStyle(el, MEDIA_STYLE);
      container.appendChild(el);
      this.free.push(el);
    }
  }

  acquire(): E | undefined {
    return this.free.shift();
  }

  release(el: E): void {
    if (!this.free.includes(el)) this.free.push(el);
  }
}

// A failed element is hidden and emptied so that nothing broken stays on
// screen; an ended one keeps its last picture until the next view covers it.
function blank(el: Media): void {
  el.style.opacity = '0';
  if (el instanceof HTMLVideoElement) el.pause();
  el.removeAttribute('src');
  if (el instanceof HTMLVideoElement) el.load();
}

export interface MediaPlayer {
  createView(content: Content): View | undefined;
}

class ImageView extends View {
  constructor(content: Content, element: HTMLImageElement, release: (failed: boolean) => void) {
    super(content, element, release);
    element.addEventListener('error', () => this.fail(new Error(`Failed to load the image: ${content.url}`)), {
      signal: this.listeners.signal,
    });
    element.src = content.url;
  }

  start(): void {
    this.startTime = unixSeconds();
    this.emit('started');
    this.after(positiveMs(this.content.duration) ?? DEFAULT_IMAGE_MS, () => this.end());
  }
}

export class ImagePlayer implements MediaPlayer {
  private readonly pool: Pool<HTMLImageElement>;

  constructor(container: HTMLElement) {
    this.pool = new Pool(
      container,
      () => {
        const img = document.createElement('img');
        img.id = uniqueId('image');
        // An empty alt keeps the browser from drawing a broken-image icon.
        img.alt = '';
        img.decoding = 'async';
        return img;
      },
      ELEMENTS_PER_PLAYER,
    );
  }

  createView(content: Content): View | undefined {
    const el = this.pool.acquire();
    if (!el) return undefined;
    return new ImageView(content, el, (failed) => {
      if (failed) blank(el);
      this.pool.release(el);
    });
  }
}

class VideoView extends View {
  constructor(content: Content, private readonly video: HTMLVideoElement, release: (failed: boolean) => void) {
    super(content, video, release);
    const signal = this.listeners.signal;
    video.addEventListener('ended', () => this.end(), { signal });
    video.addEventListener('error', () => this.fail(new Error(`Failed to play the video: ${content.url}`)), {
      signal,
    });
    video.src = content.url;
    video.load();
  }

  start(): void {
    this.startTime = unixSeconds();
    this.emit('started');
    const duration = positiveMs(this.content.duration);
    if (duration !== undefined) {
      const message = `duration: ${duration}ms url: ${this.content.url}`;
      this.after(duration * 1.2, () => raiseHostEvent('video-playback-slow', 'warning', message));
      this.after(duration * 2, () => {
        raiseHostEvent('video-playback-stalled', 'warning', message);
        this.video.pause();
        this.fail(new Error(`Video playback stalled: ${this.content.url}`));
      });
    } else {
      this.after(VIDEO_WITHOUT_DURATION_LIMIT_MS, () => {
        this.video.pause();
        this.fail(new Error(`Video playback stalled: ${this.content.url}`));
      });
    }
    this.video.play().catch((err: unknown) => this.fail(err));
  }
}

export class VideoPlayer implements MediaPlayer {
  private readonly pool: Pool<HTMLVideoElement>;

  constructor(container: HTMLElement) {
    this.pool = new Pool(
      container,
      () => {
        const video = document.createElement('video');
        video.id = uniqueId('video');
        video.muted = true;
        video.defaultMuted = true;
        video.playsInline = true;
        video.preload = 'auto';
        video.setAttribute('texture', '');
        return video;
      },
      ELEMENTS_PER_PLAYER,
    );
  }

  createView(content: Content): View | undefined {
    const el = this.pool.acquire();
    if (!el) return undefined;
    return new VideoView(content, el, (failed) => {
      if (failed) blank(el);
      this.pool.release(el);
    });
  }
}
