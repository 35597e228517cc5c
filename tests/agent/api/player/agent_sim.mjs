// A loopback stand-in for the agent's local API as the player page sees it:
// the page under /player, the ad, fallback, log and event endpoints with
// their answers scripted per test, and media files. Every call is recorded.
import { EventEmitter } from 'node:events';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const clientDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../client');
const buildDir = path.join(clientDir, 'build');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.map': 'application/json' };
const NO_FALLBACK =
  'No fallback content specified in the strategy, please make sure you have at least one image in the fallback loop.';

function plainError(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  res.end(`${message}\n`);
}

function json(res, value) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

export class AgentSim {
  // script: {
  //   ads(n)       -> list of ads for the n-th (0-based) ad request, a number (status to fail
  //                   with) or 'hang' (never answered)
  //   fallback(n)  -> FallbackResponse object, or a number (status to fail with); default 404
  //   status(path) -> status for the report endpoints (/ads/start, /log ...); default 200
  //   media        -> { name: { type, body } | { type, stall: true } }
  // }
  constructor(script = {}) {
    this.script = script;
    this.calls = [];
    this.events = new EventEmitter();
    this.held = new Set();
    this.counts = { ads: 0, fallback: 0 };
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => plainError(res, 500, String(err)));
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    for (const res of this.held) res.destroy();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  record(call) {
    this.calls.push(call);
    this.events.emit('change');
  }

  // Calls to one path, in order.
  to(p) {
    return this.calls.filter((c) => c.path === p);
  }

  logs(message) {
    return this.to('/log').filter((c) => message === undefined || c.body?.message === message);
  }

  // Resolves with the predicate's first truthy value; it is re-checked on
  // every recorded call, so nothing waits longer than needed.
  waitFor(what, predicate, timeoutMs = 15_000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = predicate();
        if (v) {
          cleanup();
          resolve(v);
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        const seen = this.calls.map((c) => `${c.method} ${c.path} ${JSON.stringify(c.body ?? null)}`).join('\n  ');
        reject(new Error(`timed out waiting for ${what}; calls so far:\n  ${seen}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.events.off('change', check);
      };
      this.events.on('change', check);
      check();
    });
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    let body;
    if (text !== '') {
      try {
        body = JSON.parse(text);
      } catch {
        body = { unparsable: text };
      }
    }
    const call = { method: req.method, path: p, body, contentType: req.headers['content-type'], at: Date.now() };

    if (p === '/player') {
      res.writeHead(301, { Location: '/player/' });
      return res.end();
    }
    if (p.startsWith('/player/')) {
      const name = p === '/player/' ? 'index.html' : p.slice('/player/'.length);
      if (!/^[a-z.]+$/.test(name)) return plainError(res, 404, '404 page not found');
      const data = await readFile(path.join(buildDir, name)).catch(() => undefined);
      if (!data) return plainError(res, 404, '404 page not found');
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
      return res.end(data);
    }
    if (p.startsWith('/media/')) {
      this.record(call);
      const media = this.script.media?.[p.slice('/media/'.length)];
      if (!media) return plainError(res, 404, 'Not found');
      if (media.stall) {
        // Headers and then nothing: a stream that never delivers a frame.
        res.writeHead(200, { 'Content-Type': media.type });
        res.flushHeaders();
        this.held.add(res);
        res.on('close', () => {
          this.held.delete(res);
          this.record({ method: 'CLOSED', path: p, at: Date.now() });
        });
        return undefined;
      }
      res.writeHead(200, { 'Content-Type': media.type, 'Content-Length': media.body.length });
      return res.end(media.body);
    }

    this.record(call);
    if (p === '/ads/request' && req.method === 'POST') {
      const ads = this.script.ads?.(this.counts.ads++) ?? [];
      if (ads === 'hang') {
        // An agent that takes the request and never answers.
        this.held.add(res);
        res.on('close', () => this.held.delete(res));
        return undefined;
      }
      if (typeof ads === 'number') return plainError(res, ads, 'Server not ready');
      return json(res, { advertisement: ads });
    }
    if (p === '/fallback' && req.method === 'GET') {
      const fb = this.script.fallback?.(this.counts.fallback++) ?? 404;
      if (typeof fb === 'number') return plainError(res, fb, NO_FALLBACK);
      return json(res, fb);
    }
    if (['/ads/start', '/ads/confirm', '/ads/expire', '/fallback/confirm', '/log', '/event'].includes(p)) {
      if (req.method !== 'POST') return plainError(res, 405, 'Method Not Allowed');
      const status = this.script.status?.(p) ?? 200;
      if (status !== 200) return plainError(res, status, 'failed');
      return json(res, {});
    }
    return plainError(res, 404, '404 page not found');
  }
}
