import { errorText, isRecord } from './utils';

export type Level = 'info' | 'warn' | 'error';
export type Extra = Record<string, unknown>;

export const LOG_TAG = 'AgentPlayer';
export const DISPLAY_AREA = { allow_audio: false, id: 'default-agent-client' } as const;

// A call that the agent never answers must not stay open for ever: every
// cycle starts new calls, so hung ones would pile up.
const CALL_TIMEOUT_MS = 30_000;
// The first fallback call downloads the file before answering.
const FALLBACK_TIMEOUT_MS = 5 * 60_000;

function timeoutSignal(ms: number): AbortSignal | undefined {
  // Older web views lack AbortSignal.timeout; their calls go without a limit.
  return typeof AbortSignal.timeout === 'function' ? AbortSignal.timeout(ms) : undefined;
}

// The agent's local API as the page uses it.
export class Agent {
  constructor(private readonly baseUrl: string) {}

  private call(method: 'GET' | 'POST', path: string, body: unknown, timeoutMs = CALL_TIMEOUT_MS): Promise<Response> {
    return fetch(this.baseUrl + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'follow',
      signal: timeoutSignal(timeoutMs),
    });
  }

  // Fails with `failure` unless the agent answers with a success status.
  private async report(path: string, body: unknown, failure: string): Promise<void> {
    let res: Response;
    try {
      res = await this.call('POST', path, body);
    } catch (err) {
      throw new Error(failure, { cause: err });
    }
    await res.text().catch(() => undefined);
    if (!res.ok) throw new Error(failure, { cause: res.status });
  }

  // The "advertisement" entries of one ad request. An answer that is not a
  // success counts as an answer without ads; only a network failure throws.
  async requestAds(): Promise<unknown[]> {
    const res = await this.call('POST', '/ads/request', { display_area: [DISPLAY_AREA] });
    if (!res.ok) {
      await res.text().catch(() => undefined);
      return [];
    }
    const body: unknown = await res.json().catch(() => undefined);
    const list = isRecord(body) ? body['advertisement'] : undefined;
    return Array.isArray(list) ? list : [];
  }

  async getFallback(): Promise<unknown> {
    const failure = 'Failed to fetch the fallback spot.';
    let res: Response;
    try {
      res = await this.call('GET', '/fallback', undefined, FALLBACK_TIMEOUT_MS);
    } catch (err) {
      throw new Error(failure, { cause: err });
    }
    if (!res.ok) {
      await res.text().catch(() => undefined);
      throw new Error(failure, { cause: res.status });
    }
    try {
      return await res.json();
    } catch (err) {
      throw new Error(failure, { cause: err });
    }
  }

  startAd(id: string | number): Promise<void> {
    return this.report('/ads/start', { id }, `Ad start failed: ${id}`);
  }

  confirmAd(id: string | number, displayTime: number): Promise<void> {
    return this.report('/ads/confirm', { id, display_time: displayTime }, `Ad confirm failed: ${id}`);
  }

  expireAd(id: string | number): Promise<void> {
    return this.report('/ads/expire', { id }, `Ad expire failed: ${id}`);
  }

  confirmFallback(): Promise<void> {
    return this.report('/fallback/confirm', {}, 'Failed to confirm the fallback spot.');
  }

  log(level: Level, message: string, extra: Extra = {}): Promise<void> {
    return this.report('/log', { level, tag: LOG_TAG, message, extra }, 'Failed to log the message.');
  }
}

// Log lines go to the agent; a line the agent does not take goes to the
// console only, so logging never fails the caller.
export class Logger {
  constructor(private readonly agent: Agent) {}

  private write(level: Level, message: string, extra?: Extra): void {
    this.agent.log(level, message, extra).catch((err: unknown) => {
      console.error(`Failed to write to log: ${errorText(err)}`);
    });
  }

  info(message: string, extra?: Extra): void {
    this.write('info', message, extra);
  }

  warn(message: string, extra?: Extra): void {
    this.write('warn', message, extra);
  }

  error(message: string, extra?: Extra): void {
    this.write('error', message, extra);
  }
}
