// Shared pieces of the fault tests: the simulator and the agent as child
// processes (the agent started directly, without its watchdog, so that a test
// decides when it dies), the simulator's control API, a continuous prober of
// the agent's "/status", and checks of the agent's state files.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

export const repo = process.env.ORVANE_REPO;
export const agentBin = process.env.ORVANE_AGENT;
export const simHttp = 'http://localhost:8480';
export const agentApi = 'http://localhost:9999';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 200) {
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

// A small seeded generator (mulberry32), so that a failing run can be replayed.
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export async function control(p, body) {
  const res = await fetch(`${simHttp}/control/${p}`, body === undefined ? {} : {
    method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' },
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`control/${p}: ${res.status} ${text}`);
  return JSON.parse(text);
}

export const simState = () => control('state');
export const command = (route, body, timeoutMs) =>
  control('command', { route, ...(body === undefined ? {} : { body }), ...(timeoutMs ? { timeoutMs } : {}) });

// Requests to the agent's local API on one kept-alive connection pool.
const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 8 });

export function agentRequest(method, p, body, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request(`${agentApi}${p}`, {
      method, agent: keepAlive, timeout: timeoutMs,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${p} within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// The programs' ports are fixed; another run on the machine (another
// checkout's tests, a demo) may hold them for a while.
export async function waitForFixedPorts(timeoutMs = 300000) {
  const ports = [8443, 8480, 9999, 9998];
  const until = Date.now() + timeoutMs;
  for (;;) {
    const taken = [];
    for (const p of ports) if (!(await portFree(p))) taken.push(p);
    if (taken.length === 0) return;
    if (Date.now() > until) throw new Error(`ports ${taken} stay taken by another process`);
    console.log(`# ports ${taken} are taken by another process; waiting`);
    await sleep(3000);
  }
}

export async function startSimulator(stateDir, args = []) {
  await waitForFixedPorts();
  fs.rmSync(path.join(stateDir, 'ready.json'), { force: true });
  const out = fs.openSync(path.join(path.dirname(stateDir), 'simulator.log'), 'a');
  const sim = spawn(process.execPath, [path.join(repo, 'tools', 'simulator', 'simulator.mjs'), '--state', stateDir, ...args],
    { stdio: ['ignore', out, out] });
  await waitFor('the simulator', () => fs.existsSync(path.join(stateDir, 'ready.json')), 30000, 100);
  return sim;
}

// One agent process over a data folder: `appData` is what APPDATA names, the
// data folder is appData/Orvane/Agent. Its configuration file and the flag that
// keeps it from starting a watchdog are written before it starts.
export class Agent {
  constructor({ root, appData, config = {}, env = {}, wrapper = [] }) {
    this.root = root;
    this.appData = appData;
    this.dataDir = path.join(appData, 'Orvane', 'Agent');
    this.configFile = path.join(root, 'agent-config.json');
    this.config = config;
    this.env = env;
    this.wrapper = wrapper;
    this.proc = null;
    this.exits = [];
  }

  writeSetup() {
    fs.mkdirSync(this.dataDir, { recursive: true });
    fs.mkdirSync(path.join(this.root, 'programfiles'), { recursive: true });
    fs.writeFileSync(this.configFile, JSON.stringify(this.config));
    const flags = path.join(this.dataDir, 'flags');
    if (!fs.existsSync(flags)) fs.writeFileSync(flags, JSON.stringify({ flags: { '--disable-watchdog': 'true' } }));
  }

  // Starts the process; `ready` waits until its "/status" names its pid.
  async start({ ready = true, setup = true } = {}) {
    if (setup) this.writeSetup();
    const log = fs.openSync(path.join(this.root, 'agent-output.log'), 'a');
    const [cmd, ...pre] = this.wrapper.length ? this.wrapper : [agentBin];
    const args = [...(this.wrapper.length ? [...pre, agentBin] : []), '-config', this.configFile];
    const proc = spawn(cmd, args, {
      env: {
        ...process.env,
        APPDATA: this.appData,
        PROGRAMFILES: path.join(this.root, 'programfiles'),
        SSL_CERT_FILE: path.join(this.root, 'simulator', 'ca.pem'),
        ...this.env,
      },
      stdio: ['ignore', log, log],
    });
    this.proc = proc;
    proc.exitInfo = null;
    proc.on('exit', (code, signal) => {
      proc.exitInfo = { code, signal };
      this.exits.push({ pid: proc.pid, code, signal });
    });
    if (ready) await this.waitReady();
    return proc;
  }

  async waitReady(timeoutMs = 60000) {
    const proc = this.proc;
    await waitFor('the agent to answer /status', async () => {
      if (proc.exitInfo) throw new Error(`the agent ended: ${JSON.stringify(proc.exitInfo)}`);
      const r = await agentRequest('GET', '/status', undefined, 2000);
      return r.status === 200 && JSON.parse(r.body).pid > 0;
    }, timeoutMs, 100);
  }

  get alive() {
    return this.proc !== null && this.proc.exitInfo === null;
  }

  async kill(signal = 'SIGKILL') {
    const proc = this.proc;
    if (!proc || proc.exitInfo) return proc?.exitInfo;
    const ended = new Promise((r) => proc.once('exit', () => r()));
    proc.kill(signal);
    await ended;
    return proc.exitInfo;
  }

  logLines() {
    const file = path.join(this.dataDir, 'log', 'agent.json');
    if (!fs.existsSync(file)) return [];
    const out = [];
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      if (!line) continue;
      try {
        out.push(JSON.parse(line));
      } catch {
        /* a line cut by a kill */
      }
    }
    return out;
  }
}

// Asks "/status" again and again, one request at a time, and keeps every
// answer's latency. A missing answer, or one later than `limitMs`, is kept as
// a failure. The limit is well above the watchdog's 500 ms: measured from this
// process, an answer also carries the machine's scheduling, and a shared
// 2-core machine running builds showed single answers over 500 ms while the
// agent's handler never took 1 ms (the network test asserts that part against
// the 500 ms from the agent's own request statistics).
export class StatusProbe {
  constructor({ gapMs = 20, limitMs = 1500 } = {}) {
    this.gapMs = gapMs;
    this.limitMs = limitMs;
    this.latencies = [];
    this.failures = [];
    this.slow = []; // answers over 50 ms: when they were asked, how long they took
    this.running = false;
  }

  start() {
    this.running = true;
    this.done = (async () => {
      while (this.running) {
        const t0 = process.hrtime.bigint();
        try {
          const r = await agentRequest('GET', '/status', undefined, 5000);
          const ms = Number(process.hrtime.bigint() - t0) / 1e6;
          if (r.status !== 200) this.failures.push(`status ${r.status}: ${r.body.toString().slice(0, 200)}`);
          else this.latencies.push(ms);
          if (ms > 50) this.slow.push({ at: new Date(Date.now() - ms).toISOString(), ms: Number(ms.toFixed(1)) });
          if (ms > this.limitMs) this.failures.push(`answer after ${ms.toFixed(1)} ms`);
        } catch (e) {
          this.failures.push(e.message);
        }
        await sleep(this.gapMs);
      }
    })();
    return this;
  }

  async stop() {
    this.running = false;
    await this.done;
    const sorted = [...this.latencies].sort((a, b) => a - b);
    const pick = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN);
    return {
      answers: sorted.length,
      maxMs: sorted.length ? Number(sorted[sorted.length - 1].toFixed(2)) : NaN,
      p99Ms: Number(pick(0.99).toFixed(2)),
      medianMs: Number(pick(0.5).toFixed(2)),
      failures: this.failures,
      over50Ms: this.slow.length,
      over500Ms: this.slow.filter((s) => s.ms > 500).length,
      slowest: [...this.slow].sort((a, b) => b.ms - a.ms).slice(0, 3),
    };
  }
}

// Appends one measurement to the results file (JSON lines) and prints it.
export function recordResult(kind, name, figures) {
  const file = process.env.ORVANE_FAULTS_RESULTS || path.resolve('fault-results.jsonl');
  const entry = { at: new Date().toISOString(), kind, name, ...figures };
  fs.appendFileSync(file, `${JSON.stringify(entry)}\n`);
  console.log(`# result ${JSON.stringify(entry)}`);
}

// The SQLite stores of a stopped agent pass integrity_check. A copy is checked
// (the main file and its write-ahead log) so that the check does not change
// what the next start finds.
export function checkSqlite(file, scratch) {
  fs.mkdirSync(scratch, { recursive: true });
  const copy = path.join(scratch, path.basename(file));
  for (const suffix of ['', '-wal']) {
    fs.rmSync(copy + suffix, { force: true });
    if (fs.existsSync(file + suffix)) fs.copyFileSync(file + suffix, copy + suffix);
  }
  fs.rmSync(`${copy}-shm`, { force: true });
  const out = execFileSync('sqlite3', [copy, 'PRAGMA integrity_check;'], { encoding: 'utf8' }).trim();
  assert.equal(out, 'ok', `integrity_check of ${file}: ${out}`);
}

export function hasSqlite3() {
  try {
    execFileSync('sqlite3', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Every state file of a stopped agent parses, and every cache entry names a
// complete file. Returns the parsed cache index.
export function checkStateFiles(dataDir, scratch) {
  const parse = (file) => {
    try {
      return JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      throw new Error(`${file} does not parse: ${e.message}`);
    }
  };
  for (const f of [path.join(dataDir, 'storage', 'registration.json'), path.join(dataDir, 'storage', 'secret.json'),
    path.join(dataDir, 'flags')]) {
    if (fs.existsSync(f)) parse(f);
  }
  const loops = path.join(dataDir, 'loops');
  if (fs.existsSync(loops)) for (const f of fs.readdirSync(loops)) parse(path.join(loops, f));
  let index = {};
  const cacheJson = path.join(dataDir, 'cache', 'cache.json');
  if (fs.existsSync(cacheJson)) {
    index = parse(cacheJson);
    for (const [url, entry] of Object.entries(index)) {
      if (entry.contentType === 'application/orvane-bundle') continue;
      assert.ok(fs.existsSync(entry.path), `cache entry of ${url}: ${entry.path} is missing`);
      assert.equal(fs.statSync(entry.path).size, entry.contentLength, `cache entry of ${url}: size of ${entry.path}`);
    }
  }
  const dbDir = path.join(dataDir, 'db');
  if (fs.existsSync(dbDir)) {
    for (const f of fs.readdirSync(dbDir).filter((n) => n.endsWith('.db'))) checkSqlite(path.join(dbDir, f), scratch);
  }
  return index;
}
