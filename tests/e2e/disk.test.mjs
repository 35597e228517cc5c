// Disk faults: the agent's whole data folder (cache, stores, loops and log) on
// a small tmpfs that is filled up, then made read-only. The agent must keep
// answering "/status", refuse what it cannot keep with a clear error instead
// of accepting and losing it, and work again once space or write access
// returns. As root the tmpfs is mounted directly; otherwise in a user and
// mount namespace (unshare -rm) that the agent then runs in; where neither
// is allowed the tests are skipped with the reason.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  Agent, agentRequest, control, recordResult, repo, simHttp, simState, sleep, startSimulator, StatusProbe, waitFor,
} from './harness.mjs';

const { generatedSha256 } = await import(path.join(repo, 'tools', 'simulator', 'genmedia.mjs'));

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-disk-'));
const mountPoint = path.join(root, 'appdata');
fs.mkdirSync(mountPoint);

// A tmpfs at mountPoint, and the way to act on it: directly as root, or from
// inside the namespace of a holder process.
class Lab {
  static create(size) {
    const direct = new Lab(null);
    if (process.getuid?.() === 0 && process.env.ORVANE_DISK_MODE !== 'userns') {
      try {
        direct.run(['mount', '-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'orvane-test', mountPoint]);
        return direct;
      } catch (e) {
        console.log(`# mounting a tmpfs as root failed (${e.message.split('\n')[0]}), trying a user namespace`);
      }
    }
    const holder = spawn('unshare', ['-rm', '--propagation', 'private', 'sleep', '100000'], { stdio: 'ignore' });
    const lab = new Lab(holder);
    try {
      waitSync(() => fs.readlinkSync(`/proc/${holder.pid}/ns/mnt`) !== fs.readlinkSync('/proc/self/ns/mnt'));
      lab.run(['mount', '-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'orvane-test', mountPoint]);
      return lab;
    } catch (e) {
      holder.kill('SIGKILL');
      return { skip: `neither a tmpfs mount as root nor one in a user namespace (unshare -rm) is allowed here: ${e.message.split('\n')[0]}` };
    }
  }

  constructor(holder) {
    this.holder = holder;
  }

  // The command prefix that enters the namespace (empty as root).
  get prefix() {
    return this.holder ? ['nsenter', '-t', String(this.holder.pid), '-U', '-m', '--preserve-credentials'] : [];
  }

  run(args) {
    const [cmd, ...rest] = [...this.prefix, ...args];
    return execFileSync(cmd, rest, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  // A path of the tmpfs as this process reaches it.
  path(p) {
    return this.holder ? `/proc/${this.holder.pid}/root${p}` : p;
  }

  // Fills the tmpfs up to the last byte.
  fill() {
    const file = this.path(path.join(mountPoint, 'filler'));
    const fd = fs.openSync(file, 'a');
    const chunk = Buffer.alloc(1 << 20);
    let size = chunk.length;
    try {
      for (;;) {
        try {
          fs.writeSync(fd, chunk, 0, size);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
          if (size === 1) break;
          size = Math.max(1, size >> 2);
        }
      }
    } finally {
      fs.closeSync(fd);
    }
  }

  unfill() {
    fs.rmSync(this.path(path.join(mountPoint, 'filler')), { force: true });
  }

  // A read-only bind mount over the folder: what is reached by path from now
  // on is read-only (files the agent holds open stay writable, as they would
  // on a disk remounted read-only after an error only until their next open).
  setReadOnly(ro) {
    if (ro) {
      this.run(['mount', '--bind', mountPoint, mountPoint]);
      this.run(['mount', '-o', 'remount,bind,ro', mountPoint]);
    } else {
      this.run(['umount', mountPoint]);
    }
  }

  close() {
    try {
      this.run(['umount', '-l', mountPoint]);
    } catch {
      /* already gone */
    }
    this.holder?.kill('SIGKILL');
  }
}

function waitSync(fn, ms = 5000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      if (fn()) return;
    } catch {
      /* not yet */
    }
    execFileSync('sleep', ['0.05']);
  }
  throw new Error('the namespace did not come up');
}

const lab = Lab.create('32m');
if (lab.skip) console.log(`# SKIP disk faults: ${lab.skip}`);
const skip = lab.skip ?? false;

const children = [];
let agent;

before(async () => {
  if (skip) return;
  children.push(await startSimulator(path.join(root, 'simulator'), ['--deploy-on-connect',
    '--ad-length', '2', '--scheduled-length', '2', '--programmatic-length', '4']));
  agent = new Agent({
    root,
    appData: mountPoint,
    config: {
      publisher: { intervalMs: '1000', retryPauseMs: '300' },
      httpqueue: { intervalMs: '1000' },
      checker: { disableUpdates: true },
    },
    wrapper: lab.prefix,
  });
  // The agent's own files are reached through the namespace when there is one.
  agent.dataDir = lab.path(path.join(mountPoint, 'Orvane', 'Agent'));
  fs.mkdirSync(agent.dataDir, { recursive: true });
});

after(async () => {
  if (skip) return;
  await agent?.kill();
  for (const c of children) c.kill('SIGKILL');
  lab.close();
  await sleep(200);
  if (!process.env.ORVANE_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`# kept ${root}`);
});

const accepted = { events: new Map(), proofs: new Set() };
let displayTime = 1900000000;

// Posts events; each is accepted (2xx) or refused with a server error that
// says why. Returns the statuses.
async function postEvents(label, n) {
  const statuses = [];
  for (let i = 0; i < n; i++) {
    const message = `${label} ${i} ${'x'.repeat(400)}`;
    const r = await agentRequest('POST', '/event', { name: 'disk-fault-check', severity: 'info', message }, 10000);
    statuses.push(r.status);
    if (r.status >= 200 && r.status < 300) accepted.events.set(message, label);
    else {
      assert.equal(r.status, 500, r.body.toString());
      assert.match(r.body.toString(), /event/i);
    }
  }
  return statuses;
}

// Plays the ad loop for a while; proofs whose confirmation says they were sent
// or kept for a retry are accepted.
async function playAds(rounds) {
  const answers = [];
  for (let i = 0; i < rounds; i++) {
    const r = await agentRequest('POST', '/ads/request', {}, 30000);
    assert.equal(r.status, 200, r.body.toString());
    for (const item of JSON.parse(r.body).advertisement) {
      const t = ++displayTime;
      const c = await agentRequest('POST', '/ads/confirm', { id: item.id, display_time: t }, 40000);
      const text = c.body.toString();
      answers.push(`${c.status} ${text.trim()}`);
      if (c.status === 200 || text.includes('request will be retried.')) accepted.proofs.add(t);
    }
    await sleep(100);
  }
  return answers;
}

async function deployFallback(size, name = `disk-${crypto.randomUUID().slice(0, 8)}.bin`) {
  const config = await control('demo-config');
  config.screens[0].zones[0].strategy.fallback.spots[0].content.url = `${simHttp}/media/gen/${size}/${name}`;
  const deployed = await control('deploy', { config });
  assert.equal(deployed.status, 0, deployed.body);
  return name;
}

async function expectCachedFallback(name, size) {
  const answer = await waitFor('the fallback content', async () => {
    const r = await agentRequest('GET', '/fallback', undefined, 60000);
    return r.status === 200 ? JSON.parse(r.body) : null;
  }, 60000, 500);
  const body = Buffer.from(await (await fetch(answer.url)).arrayBuffer());
  assert.equal(body.length, size);
  assert.equal(crypto.createHash('sha256').update(body).digest('hex'), generatedSha256(name, size));
}

async function expectAllAcceptedDelivered() {
  let missing;
  await waitFor('every accepted event and proof of play at the simulator', async () => {
    const s = await simState();
    const events = new Set(s.events.map((e) => e.message));
    const proofs = new Set([...s.proofs.map((p) => p.body?.display_time), ...s.tracking.map((t) => Number(t.query.display_time))]);
    missing = {
      events: [...accepted.events.keys()].filter((m) => !events.has(m)).map((m) => m.slice(0, 40)),
      proofs: [...accepted.proofs].filter((t) => !proofs.has(t)),
    };
    return missing.events.length === 0 && missing.proofs.length === 0;
  }, 90000, 500).catch((e) => assert.fail(`${e.message}; missing ${JSON.stringify(missing).slice(0, 1500)}`));
}

const probeLimitMs = 1500;

async function underProbe(name, fn) {
  const probe = new StatusProbe({ limitMs: probeLimitMs }).start();
  let figures;
  try {
    return await fn();
  } finally {
    figures = await probe.stop();
    recordResult('disk', name, { answers: figures.answers, maxMs: figures.maxMs, p99Ms: figures.p99Ms,
      medianMs: figures.medianMs, over50Ms: figures.over50Ms, over500Ms: figures.over500Ms, slowest: figures.slowest, failures: figures.failures.length });
    assert.deepEqual(figures.failures, [], `${name}: /status answers missing or later than ${probeLimitMs} ms`);
    assert.ok(agent.alive, `${name}: the agent ended`);
  }
}

function agentOutput() {
  const file = path.join(root, 'agent-output.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Every line of the agent's log file is one JSON record (no line cut by a
// failed write and glued to the next).
function checkLogLines() {
  const file = path.join(agent.dataDir, 'log', 'agent.json');
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  for (const line of lines) assert.doesNotThrow(() => JSON.parse(line), `log line ${line.slice(0, 300)}`);
  return lines.length;
}

test('a full disk under the data, cache and log folders: clear refusals, no crash, service resumes', { skip }, async () => {
  await agent.start();
  await waitFor('a deployed configuration', async () => (await simState()).replies.length > 0, 60000);
  await waitFor('the ad loop', async () => (await playAds(1)).length > 0, 60000, 300);
  await control('faults', { popStatus: 503 });
  const size = 2 * 1024 * 1024;
  const fallbackName = await deployFallback(size);

  lab.fill();
  const during = await underProbe('disk full', async () => {
    const statuses = await postEvents('full', 300);
    const proofs = await playAds(4);
    const fallback = await agentRequest('GET', '/fallback', undefined, 60000);
    assert.equal(fallback.status, 500, fallback.body.toString());
    assert.equal(fallback.body.toString(), 'Failed to cache the fallback content.\n');
    return { eventsAccepted: statuses.filter((s) => s < 300).length, eventsRefused: statuses.filter((s) => s >= 500).length,
      proofAnswers: proofs };
  });
  recordResult('disk', 'disk full: what the agent answered', { ...during, proofAnswers: during.proofAnswers.slice(0, 5) });
  assert.match(agentOutput(), /No space left on device/, 'the failed writes are reported');

  lab.unfill();
  await underProbe('disk space back', async () => {
    await control('faults', { popStatus: 204 });
    await postEvents('space back', 5);
    await playAds(2);
    await expectCachedFallback(fallbackName, size);
    await expectAllAcceptedDelivered();
    const r = await agentRequest('POST', '/log', { tag: 'DiskFaultTest', level: 'info', message: 'space is back' });
    assert.equal(r.status, 200);
    await waitFor('the log line', () => agent.logLines().some((l) => l.message === 'space is back'), 10000);
  });
  checkLogLines();
});

test('a read-only data folder: clear refusals, no crash, and a restart works once it is writable', { skip }, async () => {
  if (!agent.alive) await agent.start();
  const size = 1024 * 1024;
  const fallbackName = await deployFallback(size);
  lab.setReadOnly(true);
  try {
    await underProbe('read-only data folder', async () => {
        const statuses = await postEvents('read-only', 50);
      const proofs = await playAds(3);
      const fallback = await agentRequest('GET', '/fallback', undefined, 60000);
      assert.equal(fallback.status, 500, fallback.body.toString());
      recordResult('disk', 'read-only: what the agent answered', {
        eventsAccepted: statuses.filter((s) => s < 300).length, eventsRefused: statuses.filter((s) => s >= 500).length,
        proofAnswers: proofs.slice(0, 3) });
    });
    // A start on a read-only folder either serves or ends with a clear
    // message and the fatal status, never with a signal.
    await agent.kill('SIGKILL');
    await agent.start({ ready: false, setup: false });
    const outcome = await waitFor('the agent to serve or end', async () => {
      if (agent.proc.exitInfo) return { ended: agent.proc.exitInfo };
      const r = await agentRequest('GET', '/status', undefined, 2000).catch(() => null);
      return r?.status === 200 ? { serving: true } : null;
    }, 60000, 200);
    recordResult('disk', 'start on a read-only data folder', outcome);
    if (outcome.ended) {
      assert.equal(outcome.ended.code, 2, JSON.stringify(outcome));
      assert.match(agentOutput(), /read-only file system/i);
    }
  } finally {
    lab.setReadOnly(false);
  }
  await agent.kill();
  const deploys = (await simState()).replies.length;
  await agent.start();
  // The simulator deploys its demo configuration on every connection; ours follows it.
  await waitFor('the configuration deployed on connection', async () => (await simState()).replies.length > deploys, 60000);
  await deployFallback(size, fallbackName);
  await underProbe('data folder writable again', async () => {
    await postEvents('writable', 5);
    await expectCachedFallback(fallbackName, size);
    await expectAllAcceptedDelivered();
  });
  checkLogLines();
});
