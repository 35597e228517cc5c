import type { Agent, Logger } from './agent';
import { classify, contentFromAd, contentFromFallback, type Content } from './content';
import type { MediaPlayer, View } from './views';
import { errorText } from './utils';

export const RETRY_MS = 1000;
// The agent normally answers one ad per request and the page plays one per
// cycle; this bounds the list when it answers more than the page can play.
export const MAX_QUEUED_ADS = 20;

export interface PlayerOptions {
  agent: Agent;
  logger: Logger;
  container: HTMLElement;
  video: MediaPlayer;
  image: MediaPlayer;
}

function describe(content: Content): Record<string, unknown> {
  return { ...content };
}

// The play cycle: every cycle asks the agent for more ads and the fallback
// spot and plays the newest ad it already holds, or else the fallback.
export class Player {
  private readonly ads: Content[] = [];
  private fallback: Content | undefined;
  private adsInFlight = false;
  private fallbackInFlight = false;

  constructor(private readonly opts: PlayerOptions) {}

  start(): void {
    try {
      this.cycle();
    } catch (err) {
      this.opts.logger.warn('Cycle failed.', { error: errorText(err) });
      setTimeout(() => this.start(), RETRY_MS);
    }
  }

  private cycle(): void {
    const { logger } = this.opts;
    logger.info('Starting new cycle.', { time: Date.now() });
    this.fetchFallback();
    this.fetchAds();

    const content = this.ads.pop() ?? this.fallback;
    if (!content) throw new Error('Unable to prepare content.');

    let kind: string;
    try {
      kind = classify(content.contentType);
    } catch (err) {
      this.expire(content);
      throw err;
    }
    const player = kind === 'video' ? this.opts.video : kind === 'image' ? this.opts.image : undefined;
    if (!player) {
      this.expire(content);
      throw new Error(`Unsupported media type: ${kind}.`);
    }
    const view = player.createView(content);
    if (!view) {
      this.expire(content);
      throw new Error('Failed to create a view.');
    }
    view.on('started', () => this.onStarted(view));
    view.on('ended', () => this.onEnded(view));
    view.on('failed', (error) => this.onFailed(view, error));
    try {
      view.start();
    } catch (err) {
      view.abandon();
      this.expire(content);
      throw err;
    }
  }

  private fetchFallback(): void {
    if (this.fallbackInFlight) return;
    this.fallbackInFlight = true;
    this.opts.agent
      .getFallback()
      .then((body) => {
        const content = contentFromFallback(body);
        if (!content) throw new Error('Failed to fetch the fallback spot.');
        this.fallback = content;
      })
      .catch((err: unknown) => {
        this.opts.logger.warn('Failed to get fallback from the agent.', { error: errorText(err) });
      })
      .finally(() => {
        this.fallbackInFlight = false;
      });
  }

  private fetchAds(): void {
    if (this.adsInFlight || this.ads.length >= MAX_QUEUED_ADS) return;
    this.adsInFlight = true;
    this.opts.agent
      .requestAds()
      .then((entries) => {
        if (entries.length === 0) {
          this.opts.logger.info('The agent returned no ads.');
          return;
        }
        for (const entry of entries) {
          if (this.ads.length >= MAX_QUEUED_ADS) break;
          this.ads.push(contentFromAd(entry));
        }
      })
      .catch((err: unknown) => {
        this.opts.logger.warn('Failed to get ads from the agent.', { error: errorText(err) });
      })
      .finally(() => {
        this.adsInFlight = false;
      });
  }

  private expire(content: Content): void {
    if (content.kind !== 'ad') return;
    this.opts.agent
      .expireAd(content.id)
      .then(() => this.opts.logger.info('Expire sent.', { content: describe(content) }))
      .catch((err: unknown) =>
        this.opts.logger.warn('Failed to send expire.', { content: describe(content), error: errorText(err) }),
      );
  }

  private onStarted(view: View): void {
    for (const child of Array.from(this.opts.container.children)) {
      if (child instanceof HTMLElement) child.style.opacity = child === view.element ? '1' : '0';
    }
    if (view.content.kind !== 'ad') return;
    this.opts.agent.startAd(view.content.id).catch((err: unknown) => {
      this.opts.logger.warn('Failed to send start.', { content: describe(view.content), error: errorText(err) });
    });
  }

  private onEnded(view: View): void {
    const { content, startTime } = view;
    const pop =
      content.kind === 'ad' ? this.opts.agent.confirmAd(content.id, startTime) : this.opts.agent.confirmFallback();
    pop
      .then(() => this.opts.logger.info('POP sent.', { content: describe(content), startTime }))
      .catch((err: unknown) =>
        this.opts.logger.warn('Failed to send POP.', { content: describe(content), startTime, error: errorText(err) }),
      );
    this.start();
  }

  // A failed view waits like a failed cycle: content that fails at once
  // (a missing file) would otherwise spin the page through cycles.
  private onFailed(view: View, error: unknown): void {
    this.opts.logger.warn('View failed.', { content: describe(view.content), error: errorText(error) });
    this.expire(view.content);
    setTimeout(() => this.start(), RETRY_MS);
  }
}
