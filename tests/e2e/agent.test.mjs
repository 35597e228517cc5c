// Whole-program tests: the built watchdog and agent, installed as watchdog.exe
// and agent.exe in a temporary installation folder, run against the simulator
// of the outside parties. They are driven only through their real interfaces:
// the management link (through the simulator's control API), the local HTTP
// APIs, their files and their processes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const repo = process.env.ORVANE_REPO;
const agentBin = process.env.ORVANE_AGENT;
const watchdogBin = process.env.ORVANE_WATCHDOG;
const simHttp = 'http://localhost:8480';
const agentApi = 'http://localhost:9999';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-'));
const appData = path.join(root, 'appdata');
const programFiles = path.join(root, 'programfiles');
const install = path.join(programFiles, 'Orvane', 'Agent');
const dataDir = path.join(appData, 'Orvane', 'Agent');
const simState = path.join(root, 'simulator');
const children = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 30000, everyMs = 250) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

async function control(p, body) {
  const res = await fetch(`${simHttp}/control/${p}`, body === undefined ? {} : {
    method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' },
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`control/${p}: ${res.status} ${text}`);
  return JSON.parse(text);
}

const state = () => control('state');
const command = (route, body) => control('command', body === undefined ? { route } : { route, body });

// Pids of running processes whose executable is the given path.
function pidsOf(exe) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === exe) out.push(Number(entry));
    } catch {
      /* gone or not ours */
    }
  }
  return out;
}

function logLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

before(async () => {
  assert.ok(repo && agentBin && watchdogBin, 'ORVANE_REPO, ORVANE_AGENT and ORVANE_WATCHDOG must be set');
  fs.mkdirSync(install, { recursive: true });
  fs.mkdirSync(appData, { recursive: true });
  fs.copyFileSync(agentBin, path.join(install, 'agent.exe'));
  fs.copyFileSync(watchdogBin, path.join(install, 'watchdog.exe'));
  fs.chmodSync(path.join(install, 'agent.exe'), 0o755);
  fs.chmodSync(path.join(install, 'watchdog.exe'), 0o755);
  // Both programs read config.json beside their executable; the short check
  // interval stands in for the minute of the real programs.
  fs.writeFileSync(path.join(install, 'config.json'), JSON.stringify({
    checker: { intervalMs: '2000' },
    updater: { tmpDir: path.join(root, 'updater') },
  }));

  const sim = spawn(process.execPath, [path.join(repo, 'tools', 'simulator', 'simulator.mjs'),
    '--state', simState, '--ad-length', '3', '--scheduled-length', '3', '--programmatic-length', '6'],
  { stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(sim);
  await waitFor('the simulator', () => fs.existsSync(path.join(simState, 'ready.json')), 30000, 100);

  const env = { ...process.env, APPDATA: appData, PROGRAMFILES: programFiles, SSL_CERT_FILE: path.join(simState, 'ca.pem') };
  // The watchdog starts the agent on its first check. Their standard error is
  // this test's, so that a sanitizer report of either fails it (CMakeLists.txt).
  const wd = spawn(path.join(install, 'watchdog.exe'), [], { env, stdio: ['ignore', 'ignore', 'inherit'], detached: false });
  children.push(wd);
});

after(async () => {
  for (const exe of ['agent.exe', 'watchdog.exe']) {
    for (const pid of pidsOf(path.join(install, exe))) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
  for (const c of children) c.kill('SIGKILL');
  await sleep(200);
  if (!process.env.ORVANE_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
});

test('the watchdog starts the agent, which connects to the management server', async () => {
  await waitFor('the agent to connect', async () => (await state()).connected, 60000);
  assert.equal(pidsOf(path.join(install, 'agent.exe')).length, 1);
  const wd = await (await fetch('http://localhost:9998/status')).json();
  assert.equal(wd.version, '2.45.2');
});

test('identify, set-id and verify', async () => {
  let reply = await command('/identify');
  assert.equal(reply.status, 0);
  let id = JSON.parse(reply.body);
  assert.equal(id.id, '');
  assert.equal(id.isAgent, true);
  assert.equal(id.version, '2.45.2');
  assert.equal(id['os.platform'], 'win32');
  assert.ok(Array.isArray(id['os.macs']));
  assert.match(id.timezone, /^[+-]\d{4}$/);

  reply = await command('/set-id', { id: 'device-e2e', code: 'C0DE' });
  assert.equal(reply.status, 0, reply.body);
  reply = await command('/verify');
  assert.equal(reply.status, 0, reply.body);
  id = JSON.parse((await command('/identify')).body);
  assert.equal(id.id, 'device-e2e');
  const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'storage', 'registration.json'), 'utf8'));
  assert.deepEqual(stored, { 'client.id': 'device-e2e', 'client.code': 'C0DE', 'client.registered': true });

  reply = await command('/set-id', 'not json');
  assert.equal(reply.status, 3);
});

test('a deployed configuration shows in /status with the stats readings', async () => {
  const reply = await control('deploy', {});
  assert.equal(reply.status, 0, reply.body);
  const status = JSON.parse((await command('/status')).body);
  assert.equal(status.player.online, true);
  assert.equal(status.player.hibernating, false);
  assert.ok(Array.isArray(status.stats));
  assert.equal(status.strategy.name, 'Demo strategy', JSON.stringify(status.strategy));
});

test('the local API answers /status and serves the player page', async () => {
  const status = await (await fetch(`${agentApi}/status`)).json();
  assert.equal(status.version, '2.45.2');
  assert.equal(status.pid, pidsOf(path.join(install, 'agent.exe'))[0]);
  assert.equal(status.update, null);
  const page = await fetch(`${agentApi}/player/`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /text\/html/);
});

test('the ad loop plays scheduled slots and ads, and proofs of play reach their URLs', async () => {
  const post = async (p, body) => {
    const res = await fetch(`${agentApi}${p}`, { method: 'POST', body: JSON.stringify(body) });
    return { status: res.status, text: await res.text() };
  };
  const seen = { scheduled: 0, programmatic: 0 };
  let displayTime = 1700000000;
  await waitFor('a scheduled slot and an ad', async () => {
    const r = await post('/ads/request', {});
    assert.equal(r.status, 200, r.text);
    for (const item of JSON.parse(r.text).advertisement) {
      const media = await fetch(item.asset_url);
      assert.equal(media.status, 200, `media of ${item.type} at ${item.asset_url}`);
      assert.ok(item.asset_url.startsWith(`${agentApi}/cache/`), item.asset_url);
      await media.arrayBuffer();
      assert.equal(item.proof_of_play_url, undefined);
      displayTime += 1;
      const c = await post('/ads/confirm', { id: item.id, display_time: displayTime });
      assert.equal(c.status, 200, c.text);
      seen[item.type] = displayTime;
    }
    return seen.scheduled && seen.programmatic;
  }, 60000, 300);
  const st = await waitFor('both proofs of play', async () => {
    const x = await state();
    const tracked = x.tracking.some((t) => t.query.display_time === String(seen.scheduled));
    const proved = x.proofs.some((p) => p.body && p.body.display_time === seen.programmatic);
    return tracked && proved ? x : null;
  }, 20000);
  assert.ok(st.loops.length >= 1);
  // The confirmations are published as "content-rendered" with the remote media URL.
  await waitFor('content-rendered', async () => (await state()).events.some(
    (e) => e.name === 'content-rendered' && e.message.startsWith(simHttp)), 150000, 1000);
});

test('the player page served by the agent plays the deployed content in a browser', { skip: !fs.existsSync('/usr/bin/chromium') }, async () => {
  const { chromium } = createRequire(import.meta.url)(path.join(repo, 'client', 'node_modules', 'playwright-core'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  try {
    const before = await state();
    const opened = Math.floor(Date.now() / 1000);
    const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
    await page.goto(`${agentApi}/player/`);
    // An image from the agent's cache is shown...
    await page.waitForFunction(() => [...document.querySelectorAll('img')].some((img) =>
      img.complete && img.naturalWidth > 0 && img.src.includes('/cache/') && getComputedStyle(img).opacity === '1'),
    null, { timeout: 60000 });
    // ...and its play is confirmed: a proof of play or a tracking call with a
    // display time in whole seconds since the page opened.
    await waitFor('a proof of play from the page', async () => {
      const now = await state();
      const times = [...now.proofs.slice(before.proofs.length).map((p) => p.body?.display_time),
        ...now.tracking.slice(before.tracking.length).map((t) => Number(t.query.display_time))];
      return times.some((t) => Number.isInteger(t) && t >= opened - 1 && t <= Math.ceil(Date.now() / 1000));
    }, 60000, 500);
    const shot = await page.screenshot();
    assert.ok(shot.length > 1000);
  } finally {
    await browser.close();
  }
});

test('get-logs returns the start-up line and get-player-internals every module', async () => {
  const now = Math.floor(Date.now() / 1000);
  const logs = JSON.parse((await command('/get-logs', { level: 'all', start: now - 1800, end: now + 1 })).body);
  assert.ok(logs.some((l) => l.message === 'Agent is starting.' && l.tag === 'Main'), JSON.stringify(logs.slice(0, 3)));
  const warnOnly = JSON.parse((await command('/get-logs', { level: 'warning', start: now - 1800, end: now + 1 })).body);
  assert.deepEqual(warnOnly, []);

  const internals = JSON.parse((await command('/get-player-internals')).body);
  for (const name of ['registration', 'parameters', 'agent', 'system::cpu', 'system::memory', 'system::storage',
    'system::network', 'system::display', 'WatchdogChecker', 'updater', 'flags', 'cache', 'uas_client',
    'ad_client', 'ad_bandwidth_stats', 'asset_cacher', 'local_server']) {
    assert.ok(name in internals.data, `collector ${name} missing: ${Object.keys(internals.data)}`);
  }
});

test('the agent-restarted event reaches the management server', async () => {
  // The publish cycle runs once a minute.
  const events = await waitFor('agent-restarted', async () => {
    const evs = (await state()).events.filter((e) => e.name === 'agent-restarted');
    return evs.length ? evs : null;
  }, 150000, 1000);
  assert.equal(events[0].source, 'player');
  assert.equal(events[0].severity, 'info');
  assert.match(events[0].message, /^version: 2\.45\.2, hash: [0-9a-f]{40}$/);
});

test('a burst of commands is answered, and a dropped link comes back', async () => {
  const replies = await Promise.all(Array.from({ length: 30 }, () => command('/status')));
  for (const r of replies) assert.equal(r.status, 0, r.body);
  const connections = (await state()).connections.length;
  await control('disconnect', {});
  // The agent reconnects 5 seconds after a drop.
  await waitFor('the agent to reconnect', async () => (await state()).connections.length > connections, 30000);
  assert.equal((await command('/identify')).status, 0);
});

test('restart-player ends the agent and the watchdog starts a new one', async () => {
  const exe = path.join(install, 'agent.exe');
  const [before] = pidsOf(exe);
  const connections = (await state()).connections.length;
  const reply = await command('/restart-player');
  assert.equal(reply.status, 0);
  assert.equal(reply.body, '');
  await waitFor('the old agent to end', () => !pidsOf(exe).includes(before), 20000);
  await waitFor('a new agent', () => pidsOf(exe).length === 1, 30000);
  await waitFor('the new agent to connect', async () => (await state()).connections.length > connections, 30000);
  const restarted = logLines(path.join(dataDir, 'log', 'agent.json')).filter((l) => l.message === 'Agent is starting.');
  assert.ok(restarted.length >= 2);
});

function publishCopy(name, version) {
  // A distinct file (the program with bytes appended) so that the installed
  // executable can be told apart from the old one by its digest.
  const src = name === 'agent' ? agentBin : watchdogBin;
  const file = path.join(root, `${name}-${version}.bin`);
  fs.writeFileSync(file, Buffer.concat([fs.readFileSync(src), Buffer.from(`\n${name} ${version}\n`)]));
  return { file, hash: crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') };
}

const digest = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');

test('a watchdog update announced by the server is installed by the agent', async () => {
  const exe = path.join(install, 'watchdog.exe');
  const { file, hash } = publishCopy('watchdog', '2.46.0');
  const reply = await control('update', { target: 'watchdog', version: '2.46.0', file });
  assert.equal(reply.reply.status, 0, reply.reply.body);
  await waitFor('the new watchdog file', () => digest(exe) === hash, 60000);
  assert.ok(fs.existsSync(`${exe}.old`));
  assert.equal(digest(`${exe}.old`), digest(watchdogBin));
  await waitFor('the new watchdog to answer', async () => (await fetch('http://localhost:9998/status')).ok, 30000);
  assert.equal(pidsOf(exe).length, 1);
});

test('an agent update announced by the server is offered on /status and installed by the watchdog', async () => {
  const exe = path.join(install, 'agent.exe');
  const { file, hash } = publishCopy('agent', '2.46.0');
  const reply = await control('update', { target: 'agent', version: '2.46.0', file });
  assert.equal(reply.reply.status, 0, reply.reply.body);
  await waitFor('the new agent file', () => digest(exe) === hash, 90000);
  assert.equal(digest(`${exe}.old`), digest(agentBin));
  await waitFor('the new agent to answer', async () => (await fetch(`${agentApi}/status`)).ok, 30000);
  assert.equal(pidsOf(exe).length, 1);
  const downloads = (await state()).downloads.map((d) => d.file);
  assert.ok(downloads.includes('agent-2.46.0.exe'));
});

test('damaged state files do not keep the agent from coming back', async () => {
  const exe = path.join(install, 'agent.exe');
  fs.writeFileSync(path.join(dataDir, 'storage', 'registration.json'), '{"client.id": "trunc');
  fs.writeFileSync(path.join(dataDir, 'flags'), '\u0000garbage');
  fs.writeFileSync(path.join(dataDir, 'cache', 'cache.json'), '[not json');
  const connections = (await state()).connections.length;
  for (const pid of pidsOf(exe)) process.kill(pid, 'SIGKILL');
  // The watchdog finds the agent gone and starts it again.
  await waitFor('a new agent to connect', async () => (await state()).connections.length > connections, 60000);
  const id = JSON.parse((await command('/identify')).body);
  assert.equal(id.id, '');
  assert.equal((await fetch(`${agentApi}/status`)).status, 200);
  const warnings = logLines(path.join(dataDir, 'log', 'agent.json')).filter((l) => l.level === 'warn').map((l) => l.tag);
  assert.ok(warnings.includes('Registrator'), warnings.join(','));
});
