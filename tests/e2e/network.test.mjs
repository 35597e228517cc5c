// Network faults of the outside parties, played by the simulator: a management
// server that refuses, stalls, half-closes, answers slowly or sends garbage;
// UAS and ad servers slower than the agent's limits; a media download cut in
// the middle. The agent must recover once each fault clears, and its
// "/status" must keep answering all the while: it is asked continuously during
// every fault, each answer must come (within a bound generous enough for a
// loaded machine), the agent's own handling of it must stay under the
// watchdog's 500 ms, and the longest answer per fault is written to the
// results file.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Agent, agentRequest, command, control, recordResult, repo, simHttp, simState, sleep, startSimulator, StatusProbe,
  waitFor,
} from './harness.mjs';

const { generatedSha256 } = await import(path.join(repo, 'tools', 'simulator', 'genmedia.mjs'));

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-netfaults-'));
const children = [];
const agent = new Agent({
  root,
  appData: path.join(root, 'appdata'),
  // The link's time limits are shortened (pings every second, a dead link
  // noticed after 5 s, a handshake given 4 s) so that each fault plays out in
  // seconds; the pause between attempts keeps its real 5 s.
  config: {
    publisher: { intervalMs: '1000', retryPauseMs: '300' },
    link: { pingIntervalMs: '1000', pongTimeoutMs: '5000', handshakeTimeoutMs: '4000', sessionTimeoutMs: '15000' },
    checker: { disableUpdates: true },
  },
});

before(async () => {
  children.push(await startSimulator(path.join(root, 'simulator'), ['--deploy-on-connect',
    '--ad-length', '2', '--scheduled-length', '2', '--programmatic-length', '4']));
  await agent.start();
  await waitFor('the agent to connect', async () => (await simState()).connected, 60000);
});

after(async () => {
  await agent.kill();
  for (const c of children) c.kill('SIGKILL');
  await sleep(200);
  if (!process.env.ORVANE_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`# kept ${root}`);
});

// Runs one fault with "/status" probed throughout, records the figures and
// asserts that every answer came in time.
const probeLimitMs = 1500;

async function underProbe(name, fn) {
  const probe = new StatusProbe({ limitMs: probeLimitMs }).start();
  let figures;
  try {
    await fn();
  } finally {
    figures = await probe.stop();
    recordResult('network', name, { answers: figures.answers, maxMs: figures.maxMs, p99Ms: figures.p99Ms,
      medianMs: figures.medianMs, over50Ms: figures.over50Ms, over500Ms: figures.over500Ms, slowest: figures.slowest, failures: figures.failures.length });
  }
  assert.ok(figures.answers > 0, `${name}: no /status answer`);
  assert.deepEqual(figures.failures, [], `${name}: /status answers missing or later than ${probeLimitMs} ms`);
  assert.ok(agent.alive, `${name}: the agent ended`);
}

const linkFaultCount = async (what) => (await simState()).linkFaults.filter((f) => f.what === what).length;
const connectionCount = async () => (await simState()).connections.length;

async function expectReconnectAndCommands(before, timeoutMs = 60000) {
  await waitFor('the agent to reconnect', async () => (await connectionCount()) > before && (await simState()).connected,
    timeoutMs, 250);
  const reply = await command('/identify', undefined, 20000);
  assert.equal(reply.status, 0, reply.body);
  assert.equal(JSON.parse(reply.body).version, '2.45.2');
}

test('the management link recovers from refused, stalled and half-closed connections', async (t) => {
  const cases = [
    // fault, the record that shows the agent kept trying while it lasted, how many
    { link: 'refuse', shows: 'connection refused', times: 2 },
    { link: 'stall', shows: 'connection held', times: 2 },
    { link: 'halfClose', shows: 'new link half-closed', times: 1 },
  ];
  for (const c of cases) {
    await t.test(c.link, async () => {
      await underProbe(`link ${c.link}`, async () => {
        const seen = await linkFaultCount(c.shows);
        await control('faults', { link: c.link });
        try {
          await waitFor(`${c.times} more "${c.shows}"`, async () => (await linkFaultCount(c.shows)) >= seen + c.times, 90000, 250);
        } finally {
          const before = await connectionCount();
          await control('faults', { link: null });
          await expectReconnectAndCommands(before);
        }
      });
    });
  }
});

test('a slow management server: commands and event batches still get through', async () => {
  await underProbe('link slow (3 s per packet)', async () => {
    await control('faults', { linkDelayMs: 3000 });
    try {
      const t0 = Date.now();
      const reply = await command('/identify', undefined, 30000);
      assert.equal(reply.status, 0, reply.body);
      assert.ok(Date.now() - t0 >= 3000, 'the reply came before the delay');
      const message = `slow link ${crypto.randomUUID()}`;
      const r = await agentRequest('POST', '/event', { name: 'slow-link-check', severity: 'info', message });
      assert.equal(r.status, 200, r.body.toString());
      await waitFor('the event through the slow link', async () => (await simState()).events.some((e) => e.message === message),
        60000, 500);
    } finally {
      await control('faults', { linkDelayMs: 0 });
    }
  });
});

test('garbage from the management server ends the connection and the agent reconnects', async (t) => {
  for (const kind of ['notProtobuf', 'badZlib', 'zlibBomb', 'oversized']) {
    await t.test(kind, async () => {
      await underProbe(`garbage ${kind}`, async () => {
        await waitFor('a live link', async () => (await simState()).connected, 30000);
        const before = await connectionCount();
        await control('garbage', { kind });
        await expectReconnectAndCommands(before);
      });
    });
  }
});

test('UAS and ad servers slower than their limits: requests end in time and the last loop plays on', async () => {
  // A loop known before the fault.
  await waitFor('a scheduled slot', async () => {
    const r = await agentRequest('POST', '/ads/request', {});
    return r.status === 200 && JSON.parse(r.body).advertisement.some((a) => a.type === 'scheduled');
  }, 60000, 300);
  const logStart = agent.logLines().length;
  const durations = [];
  const seen = { scheduled: 0, failedSlots: 0 };
  await underProbe('UAS 7 s and ad server 12 s slow', async () => {
    await control('faults', { uasDelayMs: 7000, adDelayMs: 12000 });
    try {
      // Long enough for a whole pass over the loop and the refill after it.
      const until = Date.now() + 40000;
      while (Date.now() < until && !(seen.scheduled >= 3 && seen.failedSlots >= 1)) {
        const t0 = Date.now();
        const r = await agentRequest('POST', '/ads/request', {}, 60000);
        durations.push(Date.now() - t0);
        assert.equal(r.status, 200, r.body.toString());
        const items = JSON.parse(r.body).advertisement;
        seen.scheduled += items.filter((a) => a.type === 'scheduled').length;
        if (items.length === 0) seen.failedSlots += 1;
      }
      const fallback = await agentRequest('GET', '/fallback');
      assert.equal(fallback.status, 200, fallback.body.toString());
    } finally {
      await control('faults', { uasDelayMs: 0, adDelayMs: 0 });
    }
  });
  const figures = { requests: durations.length, maxAdRequestMs: Math.max(...durations), ...seen };
  recordResult('network', 'slow UAS and ad server: /ads/request', figures);
  // The ad client gives up after 10 s, the loop request after 5 s; a request
  // may wait for one refill and one ad.
  assert.ok(figures.maxAdRequestMs < 17000, JSON.stringify(figures));
  assert.ok(seen.scheduled >= 3 && seen.failedSlots >= 1, JSON.stringify(figures));
  const messages = agent.logLines().slice(logStart).map((l) => l.message);
  assert.ok(messages.includes('Failed to get loop, playing the last known loop'), 'no fallback to the last loop logged');
  assert.ok(messages.includes('Failed to get next slot'), 'no failed programmatic slot logged');
});

test('a media download cut in the middle resumes and the cached file is complete', async () => {
  const size = 3 * 1024 * 1024;
  const name = `fallback-${crypto.randomUUID().slice(0, 8)}.bin`;
  const url = `${simHttp}/media/gen/${size}/${name}`;
  const config = await control('demo-config');
  const spot = config.screens[0].zones[0].strategy.fallback.spots[0];
  spot.content.url = url;
  const deployed = await control('deploy', { config });
  assert.equal(deployed.status, 0, deployed.body);

  let answer;
  await underProbe('media download cut twice', async () => {
    await control('faults', { cutMedia: { afterBytes: 1000000, times: 2 }, mediaBytesPerSecond: 2 << 20 });
    try {
      const statuses = [];
      answer = await waitFor('the fallback content', async () => {
        const r = await agentRequest('GET', '/fallback', undefined, 60000);
        statuses.push(r.status);
        return r.status === 200 ? JSON.parse(r.body) : null;
      }, 90000, 200);
      assert.ok(statuses.filter((s) => s === 500).length >= 2, `statuses ${statuses}`);
    } finally {
      await control('faults', { cutMedia: null, mediaBytesPerSecond: 0 });
    }
  });
  const requests = (await simState()).media.filter((m) => m.path.endsWith(name));
  assert.deepEqual(requests.map((m) => m.range), [null, 'bytes=1000000-', 'bytes=2000000-'], JSON.stringify(requests));
  const cached = await fetch(answer.url); // the local URL redirects to its form with a final "/"
  assert.equal(cached.status, 200);
  const body = Buffer.from(await cached.arrayBuffer());
  assert.equal(body.length, size);
  assert.equal(crypto.createHash('sha256').update(body).digest('hex'), generatedSha256(name, size));
});

// Duration text of the agent's statistics ("492.632µs", "1.5ms", "2s") in ms.
function durationMs(text) {
  const m = /^([0-9.]+)(ns|µs|ms|s)$/.exec(text);
  assert.ok(m, `duration ${text}`);
  return Number(m[1]) * { ns: 1e-6, µs: 1e-3, ms: 1, s: 1000 }[m[2]];
}

test('the agent\'s own handling time of /status over all the faults', async () => {
  // The local API's request statistics: the handler's time alone, without
  // the network, the accept queue and the scheduling of this test's process.
  const internals = JSON.parse((await command('/get-player-internals')).body);
  const stat = internals.data.local_server['/status'];
  assert.ok(stat && stat.total > 0, JSON.stringify(stat));
  assert.deepEqual(Object.keys(stat.statuses), ['200'], JSON.stringify(stat));
  // The watchdog's limit, on the part that is the agent's own.
  assert.ok(durationMs(stat.max_latency) < 500, JSON.stringify(stat));
  recordResult('network', 'agent-side handling of /status (whole run)', {
    total: stat.total, maxLatency: stat.max_latency, avgLatency: stat.avg_latency, statuses: stat.statuses });
});
