// The player page in a real browser against a loopback stand-in of the agent.
// Usage: node page.test.mjs [scenario]   (all scenarios without an argument)
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { AgentSim, clientDir } from './agent_sim.mjs';
import { decodePng, encodePng } from './png.mjs';

const { chromium } = createRequire(path.join(clientDir, 'package.json'))('playwright-core');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];
const RETRY_MS = 1000;

const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
// Left half red, right half blue: a screenshot shows whether the image fills the page.
const SPLIT_PNG = encodePng(64, 36, (x) => (x < 32 ? RED : BLUE));
const GREEN_PNG = encodePng(8, 8, () => [0, 200, 0]);

function imageAd(sim, id, ms, file = 'green.png') {
  return {
    id,
    type: 'programmatic',
    mime_type: 'image/png',
    length_in_seconds: ms / 1000,
    length_in_milliseconds: ms,
    asset_url: `${sim.base}/media/${file}`,
  };
}

// A short WebM clip recorded from a canvas by the browser itself (no media
// files are shipped or downloaded).
async function recordClip(browser, ms) {
  const page = await browser.newPage();
  try {
    const b64 = await page.evaluate(async (length) => {
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 36;
      const g = canvas.getContext('2d');
      const rec = new MediaRecorder(canvas.captureStream(25), { mimeType: 'video/webm;codecs=vp8' });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      const stopped = new Promise((resolve) => (rec.onstop = resolve));
      rec.start();
      const start = performance.now();
      await new Promise((resolve) => {
        const draw = () => {
          g.fillStyle = `hsl(${(performance.now() - start) / 3}, 100%, 50%)`;
          g.fillRect(0, 0, 64, 36);
          if (performance.now() - start < length) requestAnimationFrame(draw);
          else resolve();
        };
        draw();
      });
      rec.stop();
      await stopped;
      const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    }, ms);
    return Buffer.from(b64, 'base64');
  } finally {
    await page.close();
  }
}

// The media elements of the page that are shown (opacity 1).
function shown(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#ad > *')]
      .filter((e) => e.style.opacity === '1')
      .map((e) => ({ tag: e.tagName.toLowerCase(), src: e.getAttribute('src') })),
  );
}

async function waitShown(page, srcEnd) {
  await page.waitForFunction(
    (end) =>
      [...document.querySelectorAll('#ad > *')].some(
        (e) => e.style.opacity === '1' && (e.getAttribute('src') ?? '').endsWith(end),
      ),
    srcEnd,
    { timeout: 15_000 },
  );
}

const scenarios = {
  // Right after loading nothing is known yet: the first cycle fails and the
  // next one, a second later, plays what the first one fetched.
  async 'first-cycle-retry'({ sim, page }) {
    sim.script.fallback = () => ({ contentType: 'image/png', duration: 60_000, url: `${sim.base}/media/green.png` });
    await page.goto(`${sim.base}/player/`);
    const starts = await sim.waitFor('two cycles', () => {
      const s = sim.logs('Starting new cycle.');
      return s.length >= 2 && s;
    });
    const [failed] = sim.logs('Cycle failed.');
    assert.deepEqual(failed.body, {
      level: 'warn',
      tag: 'AgentPlayer',
      message: 'Cycle failed.',
      extra: { error: 'Unable to prepare content.' },
    });
    // Page-side times: the calls themselves may reach the server in any order.
    const gap = starts[1].body.extra.time - starts[0].body.extra.time;
    assert.ok(gap >= RETRY_MS && gap < RETRY_MS + 1500, `retried after ${gap} ms`);
    assert.equal(starts[0].body.level, 'info');
    assert.equal(typeof starts[0].body.extra.time, 'number');

    const [adReq] = sim.to('/ads/request');
    assert.deepEqual(adReq.body, { display_area: [{ allow_audio: false, id: 'default-agent-client' }] });
    for (const c of sim.calls.filter((c) => c.method === 'POST')) assert.equal(c.contentType, 'application/json');
    assert.equal(sim.to('/fallback')[0].contentType, 'application/json');
    await sim.waitFor('the empty ad answer logged', () => sim.logs('The agent returned no ads.').length > 0);

    await waitShown(page, '/media/green.png');
    // A slow machine may need more than one retry before the answers are in.
    for (const c of sim.logs('Cycle failed.')) assert.equal(c.body.extra.error, 'Unable to prepare content.');
    assert.deepEqual(await page.title(), 'Agent Client');
  },

  // One answer with two ads: both are queued and the newer one plays first.
  async 'two-ads-newest-first'({ sim, page }) {
    sim.script.ads = (n) => (n === 0 ? [imageAd(sim, 'ad-1', 400), imageAd(sim, 'ad-2', 400)] : []);
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('two confirmations', () => sim.to('/ads/confirm').length >= 2);
    // A start's record may land after its confirmation's on a loaded machine.
    await sim.waitFor('two starts', () => sim.to('/ads/start').length >= 2);
    assert.deepEqual(
      sim.to('/ads/start').map((c) => c.body),
      [{ id: 'ad-2' }, { id: 'ad-1' }],
    );
    const confirms = sim.to('/ads/confirm').map((c) => c.body);
    assert.deepEqual(
      confirms.map((b) => b.id),
      ['ad-2', 'ad-1'],
    );
    for (const b of confirms) assert.ok(Number.isInteger(b.display_time), JSON.stringify(b));
    // No fallback in this strategy: the failure is logged with its text and play goes on.
    const [noFallback] = sim.logs('Failed to get fallback from the agent.');
    assert.deepEqual(noFallback.body.extra, { error: 'Failed to fetch the fallback spot.' });
    assert.equal(noFallback.body.level, 'warn');
    await sim.waitFor('POP logs', () => sim.logs('POP sent.').length >= 2);
    assert.equal(sim.logs('POP sent.')[0].body.extra.content.id, 'ad-2');
    assert.equal(sim.to('/ads/expire').length, 0);
    // The two plays used the player's two elements in turn.
    const srcs = await page.evaluate(() => [...document.querySelectorAll('#ad img')].map((e) => e.getAttribute('src')));
    assert.deepEqual(srcs, [`${sim.base}/media/green.png`, `${sim.base}/media/green.png`]);
  },

  // Videos play to their end, in turn on the two video elements, and are confirmed.
  async 'videos-play-and-confirm'({ sim, page, browser }) {
    sim.script.media['clip.webm'] = { type: 'video/webm', body: await recordClip(browser, 600) };
    const url = `${sim.base}/media/clip.webm`;
    const video = (id) => ({ id, mime_type: 'video/webm', length_in_milliseconds: 5000, asset_url: url });
    sim.script.ads = (n) => (n === 0 ? [video('v-1'), video('v-2')] : []);
    await page.addInitScript(() => {
      window.hostEvents = [];
      window.Orvane = { sendEvent: (e) => window.hostEvents.push(e) };
    });
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('two confirmations', () => sim.to('/ads/confirm').length >= 2);
    assert.deepEqual(
      sim.to('/ads/start').map((c) => c.body.id),
      ['v-2', 'v-1'],
    );
    const confirms = sim.to('/ads/confirm').map((c) => c.body);
    assert.deepEqual(
      confirms.map((b) => b.id),
      ['v-2', 'v-1'],
    );
    for (const b of confirms) assert.ok(Number.isInteger(b.display_time), JSON.stringify(b));
    assert.equal(sim.to('/ads/expire').length, 0);
    assert.deepEqual(await page.evaluate(() => window.hostEvents), []);
    const videos = await page.evaluate(() =>
      [...document.querySelectorAll('#ad video')].map((v) => ({
        src: v.getAttribute('src'),
        muted: v.muted,
        texture: v.getAttribute('texture'),
      })),
    );
    assert.deepEqual(videos, [
      { src: url, muted: true, texture: '' },
      { src: url, muted: true, texture: '' },
    ]);
  },

  // Content the page cannot show is expired and the cycle retried a second later.
  async 'unplayable-ads-expired'({ sim, page }) {
    const ad = (id, type) => ({ id, mime_type: type, length_in_milliseconds: 5000, asset_url: `${sim.base}/x/${id}` });
    // Newest first: html, then bundle, then unknown.
    sim.script.ads = (n) =>
      n === 0 ? [ad('odd', 'application/x-odd'), ad('bundle', 'orvane-bundle'), ad('html', 'text/html')] : [];
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('three expiries', () => sim.to('/ads/expire').length >= 3);
    assert.deepEqual(
      sim.to('/ads/expire').map((c) => c.body),
      [{ id: 'html' }, { id: 'bundle' }, { id: 'odd' }],
    );
    const errors = () => sim.logs('Cycle failed.').map((c) => c.body.extra.error);
    const unplayable = () => errors().filter((e) => e !== 'Unable to prepare content.');
    await sim.waitFor('three failed plays', () => unplayable().length >= 3);
    assert.equal(errors()[0], 'Unable to prepare content.');
    assert.deepEqual(unplayable(), [
      'Unsupported media type: webpage.',
      'Unsupported media type: bundle.',
      'Unknown mime type: application/x-odd',
    ]);
    await sim.waitFor('expiries logged', () => sim.logs('Expire sent.').length >= 3);
    // Every cycle here fails, so consecutive cycles are one retry apart.
    const times = sim.logs('Starting new cycle.').map((c) => c.body.extra.time).sort((a, b) => a - b);
    for (let i = 1; i < 4; i++) assert.ok(times[i] - times[i - 1] >= RETRY_MS, `cycles ${times}`);
    assert.equal(sim.to('/ads/start').length, 0);
  },

  // An image plays for its duration; its confirmation carries the start time
  // in whole seconds, rounded to the nearest one.
  async 'image-duration-and-start-time'({ sim, page }) {
    const DURATION = 3000;
    sim.script.ads = (n) => (n === 0 ? [imageAd(sim, 'img', DURATION)] : []);
    // x.6 s: rounding gives the next second, truncating would not.
    await page.clock.setFixedTime(1_700_000_000_600);
    // Date is fixed now, so the page's own monotonic clock times the play:
    // from arming the display timer to sending the confirmation.
    await page.addInitScript((duration) => {
      const setTimer = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms === duration) window.armedAt ??= performance.now();
        return setTimer.call(this, fn, ms, ...rest);
      };
      const send = window.fetch;
      window.fetch = function (input, init) {
        if (String(input).endsWith('/ads/confirm')) window.confirmedAt ??= performance.now();
        return send.call(this, input, init);
      };
    }, DURATION);
    await page.goto(`${sim.base}/player/`);
    const [start] = await sim.waitFor('the ad start', () => sim.to('/ads/start').length > 0 && sim.to('/ads/start'));
    assert.deepEqual(start.body, { id: 'img' });
    await waitShown(page, '/media/green.png');
    const [confirm] = await sim.waitFor('the confirmation', () => sim.to('/ads/confirm').length > 0 && sim.to('/ads/confirm'));
    assert.deepEqual(confirm.body, { id: 'img', display_time: 1_700_000_001 });
    const shownFor = await page.evaluate(() => window.confirmedAt - window.armedAt);
    assert.ok(shownFor >= DURATION && shownFor < 2 * DURATION, `shown for ${shownFor} ms`);
    const pop = await sim.waitFor('the POP log', () => sim.logs('POP sent.')[0]);
    assert.equal(pop.body.extra.startTime, 1_700_000_001);
    assert.equal(pop.body.extra.content.url, `${sim.base}/media/green.png`);
  },

  // A video that neither ends nor fails is reported slow, then stalled, and
  // then fails: it is expired, its download dropped, and the page goes on.
  async 'stalled-video-expired'({ sim, page }) {
    const LENGTH = 500; // its slow check is armed with 600 ms, as the init script expects
    const url = `${sim.base}/media/stuck.webm`;
    sim.script.media['stuck.webm'] = { type: 'video/webm', stall: true };
    sim.script.ads = (n) =>
      n === 0 ? [{ id: 'vid', mime_type: 'video/webm', length_in_milliseconds: LENGTH, asset_url: url }] : [];
    sim.script.fallback = () => ({ contentType: 'image/png', duration: 60_000, url: `${sim.base}/media/green.png` });
    await page.addInitScript(() => {
      window.hostEvents = [];
      window.Orvane = { sendEvent: (e) => window.hostEvents.push({ ...e, at: Date.now() }) };
      // When the page arms its slow-playback timer, on the page's own clock.
      const setTimer = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms === 600) window.slowTimerArmedAt ??= Date.now();
        return setTimer.call(this, fn, ms, ...rest);
      };
    });
    await page.goto(`${sim.base}/player/`);
    const [start] = await sim.waitFor('the video start', () => sim.to('/ads/start').length > 0 && sim.to('/ads/start'));
    assert.deepEqual(start.body, { id: 'vid' });
    const [expire] = await sim.waitFor('the expiry', () => sim.to('/ads/expire').length > 0 && sim.to('/ads/expire'));
    assert.deepEqual(expire.body, { id: 'vid' });
    // Server-side times are loose (the start call may arrive late); the exact
    // spacing is checked on the page's own clock below.
    assert.ok(expire.at - start.at >= LENGTH, `failed after ${expire.at - start.at} ms`);
    assert.equal(sim.to('/ads/confirm').length, 0);

    const events = await page.evaluate(() => window.hostEvents);
    const message = `duration: ${LENGTH}ms url: ${url}`;
    assert.deepEqual(
      events.map(({ name, severity, message }) => ({ name, severity, message })),
      [
        { name: 'video-playback-slow', severity: 'warning', message },
        { name: 'video-playback-stalled', severity: 'warning', message },
      ],
    );
    const armedAt = await page.evaluate(() => window.slowTimerArmedAt);
    const [slowAfter, stalledAfter] = events.map((e) => e.at - armedAt);
    assert.ok(slowAfter >= 1.2 * LENGTH, `slow after ${slowAfter} ms`);
    assert.ok(stalledAfter >= 2 * LENGTH, `stalled after ${stalledAfter} ms`);

    // The next cycle plays the fallback; the stuck element is hidden and its download ended.
    await waitShown(page, '/media/green.png');
    assert.ok(sim.logs('Starting new cycle.').some((c) => c.at > expire.at));
    await sim.waitFor('the stuck download closed', () => sim.calls.some((c) => c.method === 'CLOSED'));
    const videos = await page.evaluate(() =>
      [...document.querySelectorAll('#ad video')].map((v) => ({ opacity: v.style.opacity, src: v.getAttribute('src') })),
    );
    assert.deepEqual(videos, [
      { opacity: '0', src: null },
      { opacity: '0', src: null },
    ]);
  },

  // The fallback reports through its own endpoint only.
  async 'fallback-confirmed-only-through-fallback-confirm'({ sim, page }) {
    sim.script.fallback = () => ({ contentType: 'IMAGE/PNG', duration: 400, url: `${sim.base}/media/green.png` });
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('two fallback confirmations', () => sim.to('/fallback/confirm').length >= 2);
    for (const c of sim.to('/fallback/confirm')) assert.deepEqual(c.body, {});
    for (const p of ['/ads/start', '/ads/confirm', '/ads/expire']) assert.equal(sim.to(p).length, 0, p);
  },

  // A screenshot while an image plays shows that image over the whole page;
  // before any content the page is black.
  async 'screenshot-shows-image'({ sim, page }) {
    // The ad is handed out only once the empty page has been photographed.
    let handOut = false;
    sim.script.ads = () => (handOut ? ((handOut = false), [imageAd(sim, 'split', 60_000, 'split.png')]) : []);
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('the first cycle', () => sim.logs('Cycle failed.').length > 0);
    const blank = decodePng(await page.screenshot());
    for (let y = 0; y < blank.height; y += 7)
      for (let x = 0; x < blank.width; x += 7) assert.deepEqual(blank.at(x, y).slice(0, 3), [0, 0, 0], `(${x},${y})`);
    handOut = true;

    await waitShown(page, '/media/split.png');
    // Wait for the image to be decoded and its fade-in to be over.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#ad img')].some(
        (e) => e.complete && e.naturalWidth > 0 && getComputedStyle(e).opacity === '1',
      ),
    );
    const shot = decodePng(await page.screenshot());
    assert.equal(shot.width, 320);
    const close = (px, want) => px.slice(0, 3).every((v, i) => Math.abs(v - want[i]) <= 24);
    for (let y = 2; y < shot.height; y += 11) {
      for (let x = 2; x < shot.width; x += 11) {
        if (Math.abs(x - shot.width / 2) < 8) continue; // the scaled edge between the halves
        const want = x < shot.width / 2 ? RED : BLUE;
        assert.ok(close(shot.at(x, y), want), `pixel (${x},${y}) is ${shot.at(x, y)}, want ${want}`);
      }
    }
    assert.deepEqual(await shown(page), [{ tag: 'img', src: `${sim.base}/media/split.png` }]);
  },

  // The last good fallback stays in use while the agent fails, and an ad
  // request that is never answered is not repeated on top of itself.
  async 'fallback-kept-while-agent-fails'({ sim, page }) {
    sim.script.ads = () => 'hang';
    sim.script.fallback = (n) =>
      n === 0 ? { contentType: 'image/png', duration: 300, url: `${sim.base}/media/green.png` } : 500;
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('three fallback plays', () => sim.to('/fallback/confirm').length >= 3);
    assert.ok(sim.to('/fallback').length >= 3);
    assert.ok(sim.logs('Failed to get fallback from the agent.').length >= 2);
    assert.equal(sim.to('/ads/request').length, 1);
  },

  // An agent that fails everything and media that does not load: the page
  // keeps cycling with its fixed set of elements.
  async 'bad-agent-keeps-cycling'({ sim, page }) {
    sim.script.ads = (n) =>
      n === 0
        ? [imageAd(sim, 'missing', 5000, 'missing.png'), { id: 'no-fields' }]
        : 500;
    sim.script.fallback = () => 500;
    sim.script.status = () => 500;
    await page.goto(`${sim.base}/player/`);
    await sim.waitFor('both ads expired', () => sim.to('/ads/expire').length >= 2, 15_000);
    assert.deepEqual(
      sim.to('/ads/expire').map((c) => c.body.id),
      ['no-fields', 'missing'],
    );
    const failures = sim.logs('Cycle failed.').map((c) => c.body.extra.error);
    assert.ok(failures.includes('Unknown mime type: '), failures.join(' | '));
    await sim.waitFor('a broken image reported', () => sim.logs('View failed.').length > 0);
    const count = sim.logs('Starting new cycle.').length;
    await sim.waitFor('two more cycles', () => sim.logs('Starting new cycle.').length >= count + 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#ad > *').length), 4);
    assert.deepEqual(await shown(page), []);
  },
};

const only = process.argv[2];
if (only !== undefined && !(only in scenarios)) {
  console.error(`unknown scenario "${only}"; known: ${Object.keys(scenarios).join(', ')}`);
  process.exit(2);
}

for (const [name, run] of Object.entries(scenarios)) {
  if (only !== undefined && name !== only) continue;
  test(name, async () => {
    const sim = await new AgentSim({ media: { 'green.png': { type: 'image/png', body: GREEN_PNG }, 'split.png': { type: 'image/png', body: SPLIT_PNG } } }).start();
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
    const errors = [];
    try {
      const page = await browser.newPage({ viewport: { width: 320, height: 180 } });
      page.on('pageerror', (err) => errors.push(String(err)));
      await run({ sim, page, browser });
      assert.deepEqual(errors, [], 'uncaught errors in the page');
    } finally {
      await browser.close();
      await sim.stop();
    }
  });
}
