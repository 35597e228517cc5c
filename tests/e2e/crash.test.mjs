// Crash safety of the whole agent: while events, proofs of play and cache
// downloads are in flight, the agent is killed with SIGKILL at random moments
// and started again. After every kill each state file must parse, each SQLite
// store must pass integrity_check and each cache entry must name a complete
// file; after the last round nothing the agent accepted may be missing at the
// simulator. ORVANE_CRASH_SEED replays a run; ORVANE_CRASH_ROUNDS sets how many.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Agent, agentRequest, checkStateFiles, command, control, hasSqlite3, recordResult, repo, seededRandom, simState, sleep,
  startSimulator, waitFor,
} from './harness.mjs';

const { generatedSha256 } = await import(path.join(repo, 'tools', 'simulator', 'genmedia.mjs'));

const seed = Number(process.env.ORVANE_CRASH_SEED || Math.floor(Math.random() * 2 ** 31));
const rounds = Number(process.env.ORVANE_CRASH_ROUNDS || 6);
// Kill moments come from their own generator so that a seed replays them
// whatever the workers' timing; the workers' pauses draw from another.
const killRandom = seededRandom(seed);
const random = seededRandom(seed ^ 0x5bd1e995);
console.log(`# crash test seed ${seed} (replay: ORVANE_CRASH_SEED=${seed}), ${rounds} rounds`);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-crash-'));
const children = [];
const assetBytes = 1536 * 1024;
const agent = new Agent({
  root,
  appData: path.join(root, 'appdata'),
  // Cycles of a second instead of a minute, so that accepted work drains fast.
  config: {
    publisher: { intervalMs: '1000', retryPauseMs: '300' },
    httpqueue: { intervalMs: '1000' },
    checker: { disableUpdates: true },
  },
});

before(async () => {
  children.push(await startSimulator(path.join(root, 'simulator'), ['--deploy-on-connect',
    '--ad-length', '2', '--scheduled-length', '2', '--programmatic-length', '4']));
});

after(async () => {
  await agent.kill();
  for (const c of children) c.kill('SIGKILL');
  await sleep(200);
  if (!process.env.ORVANE_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`# kept ${root}`);
});

// What the agent accepted: events answered 2xx, and proofs of play whose
// confirmation said they were sent or kept for a retry.
const accepted = { events: new Map(), proofs: new Map() };
let displayTime = 1800000000;

async function eventWorker(round, stop) {
  for (let i = 0; !stop.done; i++) {
    const body = { name: `crash-${round}-${i}`, severity: 'info', message: `seed ${seed} round ${round} event ${i}` };
    try {
      const r = await agentRequest('POST', '/event', body, 5000);
      if (r.status >= 200 && r.status < 300) accepted.events.set(body.message, round);
    } catch {
      return; // the agent is gone
    }
    await sleep(5 + random() * 20);
  }
}

async function adWorker(round, stop) {
  while (!stop.done) {
    let items = [];
    try {
      const r = await agentRequest('POST', '/ads/request', {}, 30000);
      if (r.status === 200) items = JSON.parse(r.body).advertisement;
    } catch {
      return;
    }
    for (const item of items) {
      const t = ++displayTime;
      try {
        const c = await agentRequest('POST', '/ads/confirm', { id: item.id, display_time: t }, 40000);
        const text = c.body.toString();
        if (c.status === 200 || text.includes('request will be retried.')) {
          accepted.proofs.set(t, { type: item.type, round });
        }
      } catch {
        return;
      }
    }
    await sleep(items.length ? 10 : 150);
  }
}

// Remote commands that rewrite state files: "/set-id" (the registration file)
// and "/update-device-flags" (the flags file). Returns what was sent, in
// order, with whether the agent acknowledged it.
async function commandWorker(round, stop) {
  const sent = [];
  for (let i = 0; !stop.done; i++) {
    const id = `crash-${seed}-${round}-${i}`;
    const entry = { id, acked: false };
    sent.push(entry);
    try {
      const r = await command('/set-id', { id, code: 'C0DE' }, 5000);
      entry.acked = r.status === 0;
      await command('/update-device-flags', { flags: { '--disable-watchdog': 'true', '--syslog-facility': id } }, 5000);
    } catch {
      /* not connected yet, or the agent is gone */
    }
    await sleep(50 + random() * 150);
  }
  return sent;
}

// The registration file holds the last acknowledged id or one sent after it:
// an acknowledged "/set-id" survives the kill.
function checkRegistration(dataDir, sent) {
  const lastAcked = sent.map((e) => e.acked).lastIndexOf(true);
  if (lastAcked < 0) return;
  const file = path.join(dataDir, 'storage', 'registration.json');
  assert.ok(fs.existsSync(file), 'registration.json missing after an acknowledged /set-id');
  const id = JSON.parse(fs.readFileSync(file, 'utf8'))['client.id'];
  const at = sent.findIndex((e) => e.id === id);
  assert.ok(at >= lastAcked, `registration.json holds ${id}; the last acknowledged id was ${sent[lastAcked].id}`);
}

async function fallbackWorker(stop) {
  while (!stop.done) {
    try {
      await agentRequest('GET', '/fallback', undefined, 30000);
    } catch {
      return;
    }
    await sleep(200 + random() * 300);
  }
}

test('SIGKILL at random moments loses no accepted event or proof of play and leaves every store readable',
  { skip: hasSqlite3() ? false : 'the sqlite3 program is not installed (scripts/install-deps.sh installs it)' }, async () => {
    // Proofs of play fail (and wait in the queue), every packet to the agent is
    // late (publish calls are in flight), ads carry slow downloads of their own.
    await control('faults', { popStatus: 503, popDelayMs: 50, linkDelayMs: 300, adAssetBytes: assetBytes,
      mediaBytesPerSecond: 4 << 20 });
    const scratch = path.join(root, 'scratch');
    const killedAfter = [];
    let setIdsAcked = 0;
    for (let round = 0; round < rounds; round++) {
      await agent.start();
      const stop = { done: false };
      const commands = commandWorker(round, stop);
      const workers = [eventWorker(round, stop), adWorker(round, stop), fallbackWorker(stop), commands];
      // The first round waits for a deployed configuration so that ads flow.
      if (round === 0) await waitFor('a deployed configuration', async () => (await simState()).replies.length > 0, 60000);
      const delay = Math.floor(500 + killRandom() * 3500);
      killedAfter.push(delay);
      await sleep(delay);
      const exit = await agent.kill('SIGKILL');
      assert.equal(exit.signal, 'SIGKILL', `round ${round}: the agent ended before the kill: ${JSON.stringify(exit)}`);
      stop.done = true;
      await Promise.all(workers);
      const index = checkStateFiles(agent.dataDir, scratch);
      const sent = await commands;
      setIdsAcked += sent.filter((e) => e.acked).length;
      checkRegistration(agent.dataDir, sent);
      for (const [url, entry] of Object.entries(index)) {
        const m = /\/media\/gen\/(\d+)\/([^/]+)$/.exec(url);
        if (!m) continue;
        const data = fs.readFileSync(entry.path);
        assert.equal(data.length, Number(m[1]), `${url} in the cache`);
        assert.equal(generatedSha256(m[2], Number(m[1])), (await import('node:crypto')).createHash('sha256').update(data).digest('hex'),
          `content of ${url} in the cache`);
      }
    }

    // The last start: the proof-of-play endpoint and the link recover.
    await control('faults', { popStatus: 204, popDelayMs: 0, linkDelayMs: 0, adAssetBytes: 0, mediaBytesPerSecond: 0 });
    await agent.start();
    const t0 = Date.now();
    let missing = null;
    await waitFor('every accepted event and proof of play at the simulator', async () => {
      const s = await simState();
      const events = new Set(s.events.map((e) => e.message));
      const proofs = new Set([
        ...s.proofs.map((p) => p.body?.display_time),
        ...s.tracking.map((t) => Number(t.query.display_time)),
      ]);
      missing = {
        events: [...accepted.events.keys()].filter((m) => !events.has(m)),
        proofs: [...accepted.proofs.entries()].filter(([t]) => !proofs.has(t)),
      };
      return missing.events.length === 0 && missing.proofs.length === 0;
    }, 120000, 500).catch((e) => assert.fail(`seed ${seed}: ${e.message}; missing ${JSON.stringify(missing).slice(0, 2000)}`));

    const downloads = (await simState()).media.filter((m) => m.path.includes('/media/gen/'));
    const figures = {
      seed, rounds, killedAfterMs: killedAfter,
      eventsAccepted: accepted.events.size,
      proofsAccepted: accepted.proofs.size,
      setIdsAcked,
      mediaRequests: downloads.length,
      resumedMediaRequests: downloads.filter((m) => m.range).length,
      drainSeconds: Number(((Date.now() - t0) / 1000).toFixed(1)),
    };
    recordResult('crash', 'sigkill-rounds', figures);
    assert.ok(accepted.events.size > 0 && accepted.proofs.size > 0, JSON.stringify(figures));
  });
