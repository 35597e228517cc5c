import { isRecord } from './utils';

export type ContentKind = 'ad' | 'fallback';

// One thing the page can play: an ad of the agent or the fallback spot.
export interface Content {
  contentType: string;
  duration: number | undefined; // milliseconds
  id: string | number;
  kind: ContentKind;
  url: string;
}

export type MediaKind = 'video' | 'image' | 'bundle' | 'webpage';

function text(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

function duration(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

export function contentFromAd(entry: unknown): Content {
  const ad = isRecord(entry) ? entry : {};
  return {
    contentType: text(ad['mime_type']),
    duration: duration(ad['length_in_milliseconds']),
    id: text(ad['id']),
    kind: 'ad',
    url: text(ad['asset_url']),
  };
}

// Undefined when the answer does not describe a playable spot.
export function contentFromFallback(body: unknown): Content | undefined {
  if (!isRecord(body)) return undefined;
  const url = body['url'];
  const contentType = body['contentType'];
  if (typeof url !== 'string' || url === '' || typeof contentType !== 'string') return undefined;
  return { contentType, duration: duration(body['duration']), id: 0, kind: 'fallback', url };
}

export function classify(contentType: string): MediaKind {
  const lower = contentType.toLowerCase();
  if (lower.startsWith('video')) return 'video';
  if (lower.startsWith('image')) return 'image';
  if (contentType === 'application/orvane-bundle' || contentType === 'orvane-bundle') return 'bundle';
  if (contentType === 'webpage' || contentType === 'text/html') return 'webpage';
  throw new Error(`Unknown mime type: ${contentType}`);
}
