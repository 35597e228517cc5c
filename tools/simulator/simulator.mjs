#!/usr/bin/env node
// Simulator of every party outside the agent, for the demo and the end-to-end
// tests: the management server (WebSocket over TLS speaking the packet
// protocol), the fleet API, the UAS server, the ad server with its asset,
// proof-of-play and expiry endpoints, a host for update executables, and demo
// media that it draws itself. Everything it receives is kept in memory and in
// JSON-lines files of its state folder; tests and people drive it through the
// control API under /control/ on the HTTP port.

import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import url from 'node:url';
import zlib from 'node:zlib';

import protobuf from 'protobufjs';
import { WebSocketServer } from 'ws';

import { generatedSlice } from './genmedia.mjs';
import { makePng } from './png.mjs';

const here = path.dirname(url.fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');

// ---------------------------------------------------------------- options

function parseArgs(argv) {
  const opts = {
    wssPort: 8443,
    httpPort: 8480,
    host: '127.0.0.1',
    state: path.join(repoRoot, '.run', 'simulator'),
    protoDir: path.join(repoRoot, 'proto'),
    uasApp: 'com.orvane.uas',
    adApp: 'com.orvane.adserving',
    deployOnConnect: false,
    adLengthSeconds: 10,
    programmaticSeconds: 20,
    scheduledSeconds: 8,
  };
  for (let i = 0; i < argv.length; i++) {
    const [k, inline] = argv[i].replace(/^--?/, '').split('=', 2);
    const next = () => (inline !== undefined ? inline : argv[++i]);
    switch (k) {
      case 'wss-port': opts.wssPort = Number(next()); break;
      case 'http-port': opts.httpPort = Number(next()); break;
      case 'state': opts.state = path.resolve(next()); break;
      case 'proto-dir': opts.protoDir = path.resolve(next()); break;
      case 'uas-app': opts.uasApp = next(); break;
      case 'ad-app': opts.adApp = next(); break;
      case 'deploy-on-connect': opts.deployOnConnect = inline === undefined ? true : inline === 'true'; break;
      case 'ad-length': opts.adLengthSeconds = Number(next()); break;
      case 'programmatic-length': opts.programmaticSeconds = Number(next()); break;
      case 'scheduled-length': opts.scheduledSeconds = Number(next()); break;
      case 'help':
        console.log('usage: simulator.mjs [--wss-port 8443] [--http-port 8480] [--state DIR] [--deploy-on-connect]');
        process.exit(0);
      default:
        console.error(`unknown option ${argv[i]}`);
        process.exit(2);
    }
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
fs.mkdirSync(opts.state, { recursive: true });
const mediaDir = path.join(opts.state, 'media');
const updatesDir = path.join(opts.state, 'updates');
const recordsDir = path.join(opts.state, 'records');
for (const d of [mediaDir, updatesDir, recordsDir]) fs.mkdirSync(d, { recursive: true });

const httpBase = `http://localhost:${opts.httpPort}`;

// ---------------------------------------------------------------- records

const records = {
  events: [], // events published by the agent
  proofs: [], // proofs of play of programmatic ads
  tracking: [], // proofs of play of scheduled slots (tracking URLs)
  expiries: [], // expiry notices of programmatic ads
  registrations: [], // fleet API auto-registrations
  loops: [], // loop requests of the UAS server
  adRequests: [], // ad requests
  assetRequests: [], // asset requests
  downloads: [], // update downloads
  replies: [], // replies to remote commands
  connections: [], // agent connections to the management server
  media: [], // requests of /media/ files: path, range, and whether the answer was cut
  linkFaults: [], // what a link fault did: connections refused, held, half-closed; garbage sent
};

function record(kind, value) {
  const entry = { at: new Date().toISOString(), ...value };
  records[kind].push(entry);
  if (records[kind].length > 10000) records[kind].shift();
  fs.appendFileSync(path.join(recordsDir, `${kind}.jsonl`), JSON.stringify(entry) + '\n');
}

// ---------------------------------------------------------------- scripted faults

const faults = {
  uasDown: false, // UAS answers 503
  adDown: false, // ad server answers 503
  popStatus: 204, // status of the proof-of-play endpoints
  delayMs: 0, // delay before every UAS and ad server answer
  dropAfterCommand: false, // close the link right after the next command is sent
  // The management server's link: null (healthy), "refuse" (new connections
  // are closed at once; setting it drops the live link), "stall" (new
  // connections are accepted and never answered; the live link is no longer
  // read, so pings go unanswered), "halfClose" (the server ends its side of
  // the live link and of every new one right after the upgrade).
  link: null,
  linkDelayMs: 0, // delay before every packet sent to the agent
  uasDelayMs: 0, // extra delay before UAS answers
  adDelayMs: 0, // extra delay before ad server answers (requests and assets)
  popDelayMs: 0, // delay before proof-of-play, tracking and expiry answers
  mediaBytesPerSecond: 0, // throttle of /media/ answers (0: as fast as possible)
  cutMedia: null, // {afterBytes, times}: the next `times` /media/ answers end after that many body bytes
  adAssetBytes: 0, // when set, every ad plays its own generated file of this size
};

// ---------------------------------------------------------------- TLS

function ensureCertificates() {
  const ca = path.join(opts.state, 'ca.pem');
  const caKey = path.join(opts.state, 'ca.key');
  const cert = path.join(opts.state, 'server.pem');
  const key = path.join(opts.state, 'server.key');
  if (![ca, caKey, cert, key].every((f) => fs.existsSync(f))) {
    const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '3650', '-subj', '/CN=Orvane Simulator CA',
      '-keyout', caKey, '-out', ca);
    const csr = path.join(opts.state, 'server.csr');
    const ext = path.join(opts.state, 'server.ext');
    fs.writeFileSync(ext, 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
    run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', key, '-out', csr);
    run('x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-days', '3650',
      '-extfile', ext, '-out', cert);
    fs.chmodSync(caKey, 0o600);
    fs.chmodSync(key, 0o600);
  }
  return { ca, cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
}

// ---------------------------------------------------------------- protocol

const root = new protobuf.Root();
root.resolvePath = (origin, target) => {
  const local = path.join(opts.protoDir, target);
  if (fs.existsSync(local)) return local;
  return protobuf.util.path.resolve(origin, target);
};
root.loadSync([path.join(opts.protoDir, 'binary_message.proto'), path.join(opts.protoDir, 'config.proto')],
  { keepCase: true });
const Packet = root.lookupType('net.Packet');
const Config = root.lookupType('client.Config');
const Status = { OK: 0, NOT_FOUND: 1, BAD_REQUEST: 2, ERROR: 3, INTERNAL_ERROR: 4 };

function encodePacket(p) {
  return zlib.deflateSync(Packet.encode(Packet.create(p)).finish(), { level: 9 });
}

function decodePacket(buf) {
  return Packet.toObject(Packet.decode(zlib.inflateSync(buf)), { defaults: true, bytes: Buffer });
}

let link = null; // the connected agent: { ws, pending: Map<session, resolve> }
const heldSockets = new Set(); // connections accepted under a "stall" fault

function sendToAgent(ws, buf) {
  if (!faults.linkDelayMs) return ws.send(buf);
  setTimeout(() => { if (ws.readyState === ws.OPEN) ws.send(buf); }, faults.linkDelayMs);
}

// Applies a change of the link fault to the live link and the held connections.
function applyLinkFault(previous) {
  if (previous === faults.link) return;
  if (previous === 'stall') {
    for (const s of heldSockets) s.destroy();
    heldSockets.clear();
  }
  if (!link) return;
  const sock = link.ws._socket;
  if (faults.link === 'refuse') {
    link.ws.terminate();
  } else if (faults.link === 'stall') {
    sock.pause();
    record('linkFaults', { what: 'live link no longer read' });
  } else if (faults.link === 'halfClose') {
    sock.end();
    record('linkFaults', { what: 'live link half-closed' });
  } else if (previous === 'stall') {
    link.ws.terminate();
  }
}

// One message the agent cannot take as a packet.
function garbageMessage(kind) {
  switch (kind) {
    case 'notProtobuf': // valid zlib around bytes no protobuf parser accepts (wire type 7)
      return zlib.deflateSync(Buffer.from([0x0f, 0x0f, 0x0f, 0x0f]));
    case 'badZlib':
      return Buffer.concat([Buffer.from([0x13, 0x37]), crypto.randomBytes(510)]);
    case 'zlibBomb': // a small message that inflates beyond any sane packet
      return zlib.deflateSync(Buffer.alloc(100 << 20), { level: 9 });
    case 'oversized': // one frame larger than the agent accepts
      return Buffer.alloc(80 << 20, 0x78);
    default:
      throw new Error(`unknown garbage kind ${kind}`);
  }
}

function sendCommand(route, body, timeoutMs = 65000) {
  return new Promise((resolve, reject) => {
    if (!link) return reject(new Error('no agent connected'));
    const session = crypto.randomUUID();
    const timer = setTimeout(() => {
      link?.pending.delete(session);
      reject(new Error(`no reply to ${route} within ${timeoutMs} ms`));
    }, timeoutMs);
    link.pending.set(session, (reply) => {
      clearTimeout(timer);
      resolve(reply);
    });
    const bodyBuf = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8');
    sendToAgent(link.ws, encodePacket({ session, route, body: bodyBuf }));
    if (faults.dropAfterCommand) {
      faults.dropAfterCommand = false;
      link.ws.terminate();
    }
  });
}

function handleAgentRequest(ws, packet) {
  // Requests that the agent opens: only "/publish-events" is known.
  let status = Status.OK;
  let body = Buffer.alloc(0);
  if (packet.route === '/publish-events') {
    try {
      const req = JSON.parse(packet.body.toString('utf8'));
      for (const ev of req.customEvents ?? []) record('events', { cycleTime: req.time, ...ev });
    } catch (e) {
      status = Status.BAD_REQUEST;
      body = Buffer.from(String(e.message));
    }
  } else {
    status = Status.NOT_FOUND;
    body = Buffer.from(`Unknown route ${packet.route}`);
  }
  sendToAgent(ws, encodePacket({ session: packet.session, route: packet.route, body, status }));
}

function startManagementServer(tls) {
  const server = https.createServer({ cert: tls.cert, key: tls.key });
  // A plain TCP front decides, per connection, what the link fault makes of it.
  const front = net.createServer((sock) => {
    sock.on('error', () => {});
    if (faults.link === 'refuse') {
      record('linkFaults', { what: 'connection refused' });
      return sock.destroy();
    }
    if (faults.link === 'stall') {
      sock.pause();
      heldSockets.add(sock);
      sock.on('close', () => heldSockets.delete(sock));
      record('linkFaults', { what: 'connection held' });
      return;
    }
    server.emit('connection', sock);
  });
  const wss = new WebSocketServer({ server, path: '/compressed', perMessageDeflate: false, maxPayload: 256 << 20 });
  wss.on('connection', (ws, req) => {
    if (link) link.ws.terminate(); // one agent at a time: the newest wins
    const me = { ws, pending: new Map() };
    link = me;
    record('connections', { remote: req.socket.remoteAddress });
    log('agent connected');
    ws.on('error', () => {});
    if (faults.link === 'halfClose') {
      ws._socket.end();
      record('linkFaults', { what: 'new link half-closed' });
    }
    ws.on('message', (data, isBinary) => {
      let packet;
      try {
        packet = decodePacket(Buffer.from(data));
      } catch (e) {
        log(`undecodable message from the agent: ${e.message}`);
        return;
      }
      const waiter = me.pending.get(packet.session);
      if (waiter) {
        me.pending.delete(packet.session);
        waiter({ status: packet.status, body: packet.body.toString('utf8'), bodyBase64: packet.body.toString('base64') });
        return;
      }
      if (packet.route) handleAgentRequest(ws, packet);
    });
    ws.on('close', () => {
      if (link === me) link = null;
      log('agent disconnected');
    });
    if (opts.deployOnConnect) {
      setTimeout(() => deployDemo().catch((e) => log(`deploy failed: ${e.message}`)), 200);
    }
  });
  return new Promise((resolve) => front.listen(opts.wssPort, opts.host, () => {
    log(`management server on wss://localhost:${opts.wssPort}/compressed`);
    resolve(front);
  }));
}

// ---------------------------------------------------------------- demo content

const palette = [
  ['scheduled-1', [0x1d, 0x4e, 0x89], 'Scheduled A'],
  ['scheduled-2', [0x2a, 0x9d, 0x8f], 'Scheduled B'],
  ['ad-1', [0xe7, 0x6f, 0x51], 'Ad 1'],
  ['ad-2', [0xf4, 0xa2, 0x61], 'Ad 2'],
  ['ad-3', [0x8e, 0x44, 0xad], 'Ad 3'],
  ['fallback', [0x26, 0x46, 0x53], 'Fallback'],
];

function makeDemoMedia() {
  for (const [name, color] of palette) {
    const file = path.join(mediaDir, `${name}.png`);
    if (!fs.existsSync(file)) fs.writeFileSync(file, makePng(640, 360, color));
  }
  // A short video where Debian's ffmpeg is present; the demo works without it.
  const video = path.join(mediaDir, 'clip.mp4');
  if (!fs.existsSync(video)) {
    try {
      execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25',
        '-t', '6', '-pix_fmt', 'yuv420p', '-y', video], { stdio: 'ignore' });
    } catch {
      /* no ffmpeg: images only */
    }
  }
}

function mediaUrl(name) {
  return `${httpBase}/media/${name}`;
}

function demoLoop() {
  const assets = [
    { url: mediaUrl('scheduled-1.png'), mime_type: 'image/png' },
    { url: mediaUrl('scheduled-2.png'), mime_type: 'image/png' },
  ];
  const slots = [
    { type: 'scheduled', length_in_seconds: opts.scheduledSeconds, asset_url: assets[0].url,
      tracking_url: `${httpBase}/uas/track?slot=scheduled-1&display_time=0` },
    { type: 'programmatic', length_in_seconds: opts.programmaticSeconds },
    { type: 'scheduled', length_in_seconds: opts.scheduledSeconds, asset_url: assets[1].url,
      tracking_url: `${httpBase}/uas/track?slot=scheduled-2&display_time=0` },
  ];
  if (fs.existsSync(path.join(mediaDir, 'clip.mp4'))) {
    assets.push({ url: mediaUrl('clip.mp4'), mime_type: 'video/mp4' });
    slots.push({ type: 'scheduled', length_in_seconds: 6, asset_url: mediaUrl('clip.mp4'),
      tracking_url: `${httpBase}/uas/track?slot=clip&display_time=0` });
  }
  return { assets, slots };
}

let adCounter = 0;
function demoAd() {
  const count = adCounter++;
  const n = (count % 3) + 1;
  const id = crypto.randomUUID();
  const generated = faults.adAssetBytes > 0;
  return {
    id,
    asset_url: generated ? mediaUrl(`gen/${faults.adAssetBytes}/ad-${count}.bin`) : mediaUrl(`ad-${n}.png`),
    mime_type: generated ? 'application/octet-stream' : 'image/png',
    length_in_seconds: opts.adLengthSeconds,
    length_in_milliseconds: opts.adLengthSeconds * 1000,
    required_view_seconds: Math.min(5, opts.adLengthSeconds),
    lease_expiry: Math.floor(Date.now() / 1000) + 3600,
    proof_of_play_url: `${httpBase}/ads/pop/${id}`,
    expiration_url: `${httpBase}/ads/expire/${id}`,
    creative: `demo-${n}`,
  };
}

// The strategy that the demo deploys: a main loop played through the UAS
// application, a fallback image, and the parameters that the advertising
// modules read.
function demoConfig() {
  const struct = (obj) => ({
    fields: Object.fromEntries(Object.entries(obj).map(([k, v]) => [k, structValue(v)])),
  });
  const structValue = (v) => {
    if (v === null) return { nullValue: 0 };
    if (Array.isArray(v)) return { listValue: { values: v.map(structValue) } };
    if (typeof v === 'number') return { numberValue: v };
    if (typeof v === 'boolean') return { boolValue: v };
    if (typeof v === 'object') return { structValue: struct(v) };
    return { stringValue: String(v) };
  };
  const uasParams = {
    uas_url: `${httpBase}/uas/loop`,
    url: `${httpBase}/ads/request`,
    asset_cache_endpoint: `${httpBase}/ads/assets`,
    api_key: 'demo-api-key',
    network_id: 'demo-network',
    venue_id: 'demo-venue',
    width: 1920,
    height: 1080,
    mime_types: ['image/png', 'image/jpeg', 'video/mp4'],
  };
  const adParams = { asset_cache_interval: 3600000 };
  const dimension = { x: 0, y: 0, width: 1920, height: 1080 };
  return {
    account_id: 1,
    screens: [{
      name: 'Demo screen',
      display: 0,
      dimension,
      screen_params: {},
      zones: [{
        name: 'Main zone',
        dimension,
        strategy: {
          id: 1,
          name: 'Demo strategy',
          applications: [
            { id: 1, name: opts.uasApp, version: '1.0.0', url: '' },
            { id: 2, name: opts.adApp, version: '1.0.0', url: '' },
          ],
          application_params: { [opts.uasApp]: struct(uasParams), [opts.adApp]: struct(adParams) },
          main: { spots: [{ application_name: opts.uasApp }] },
          fallback: {
            spots: [{ content: { id: 100, name: 'Fallback', url: mediaUrl('fallback.png'), content_type: 'image/png', duration: 10 } }],
          },
        },
      }],
    }],
  };
}

function encodeConfig(json) {
  const err = Config.verify(json);
  if (err) throw new Error(`invalid configuration: ${err}`);
  return Buffer.from(Config.encode(Config.fromObject(json)).finish());
}

async function deployDemo(config) {
  const reply = await sendCommand('/set-config', encodeConfig(config ?? demoConfig()));
  record('replies', { route: '/set-config', ...reply });
  return reply;
}

// ---------------------------------------------------------------- updates

function publishUpdate(target, version, file) {
  const data = fs.readFileSync(file);
  const hash = crypto.createHash('sha256').update(data).digest('hex');
  const name = `${target}-${version}.exe`;
  fs.writeFileSync(path.join(updatesDir, name), data, { mode: 0o755 });
  const arch = 'x64';
  const entries = {
    [`${target}/version`]: version,
    [`${target}/${version}/win32/${arch}/url`]: `${httpBase}/updates/${name}`,
    [`${target}/${version}/win32/${arch}/checksum`]: hash,
  };
  return { agent: target === 'agent' ? entries : {}, watchdog: target === 'watchdog' ? entries : {} };
}

// ---------------------------------------------------------------- HTTP

function readBody(req, limit = 16 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, body, type = 'application/json') {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': buf.length });
  res.end(buf);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mimeByExt = { '.png': 'image/png', '.jpg': 'image/jpeg', '.mp4': 'video/mp4', '.exe': 'application/octet-stream' };

// A /media/ answer: any range of `size` bytes read by `slice(start, end)`,
// throttled and cut as the faults say.
function serveMedia(res, req, size, type, slice) {
  const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
  const start = range && Number(range[1]) < size ? Number(range[1]) : 0;
  const headers = { 'Content-Type': type, 'Content-Length': size - start, 'Accept-Ranges': 'bytes' };
  if (start > 0) headers['Content-Range'] = `bytes ${start}-${size - 1}/${size}`;
  let cutAt = Infinity;
  if (faults.cutMedia && faults.cutMedia.times > 0) {
    faults.cutMedia.times -= 1;
    cutAt = start + faults.cutMedia.afterBytes;
  }
  record('media', { path: req.url, range: req.headers.range ?? null, status: start > 0 ? 206 : 200,
    cutAt: cutAt === Infinity ? null : cutAt });
  res.writeHead(start > 0 ? 206 : 200, headers);
  if (req.method === 'HEAD') return res.end();
  let at = start;
  let closed = false;
  res.on('close', () => { closed = true; });
  const rate = faults.mediaBytesPerSecond;
  const chunk = rate > 0 ? Math.max(1024, Math.min(65536, Math.floor(rate / 20))) : 65536;
  const pump = async () => {
    while (!closed && at < size) {
      if (at >= cutAt) return res.destroy(); // the connection goes away mid-body
      const end = Math.min(size, at + chunk, cutAt);
      const buf = slice(at, end);
      at = end;
      if (!res.write(buf)) await new Promise((r) => { res.once('drain', r); res.once('close', r); });
      if (rate > 0) await sleep((buf.length / rate) * 1000);
    }
    if (!closed) res.end();
  };
  pump().catch(() => res.destroy());
}

function serveFile(res, req, file) {
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return send(res, 404, 'not found\n', 'text/plain');
  const size = fs.statSync(file).size;
  const type = mimeByExt[path.extname(file)] ?? 'application/octet-stream';
  const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
  if (range && Number(range[1]) < size) {
    const start = Number(range[1]);
    res.writeHead(206, { 'Content-Type': type, 'Content-Length': size - start,
      'Content-Range': `bytes ${start}-${size - 1}/${size}`, 'Accept-Ranges': 'bytes' });
    if (req.method === 'HEAD') return res.end();
    pipeFile(fs.createReadStream(file, { start }), res);
    return;
  }
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes' });
  if (req.method === 'HEAD') return res.end();
  pipeFile(fs.createReadStream(file), res);
}

// A client that goes away mid-transfer must not take the simulator down.
function pipeFile(stream, res) {
  stream.on('error', () => res.destroy());
  res.on('error', () => stream.destroy());
  res.on('close', () => stream.destroy());
  stream.pipe(res);
}

function safeName(name) {
  return /^[A-Za-z0-9._-]+$/.test(name) && !name.startsWith('.') ? name : null;
}

async function handleHttp(req, res) {
  const u = new URL(req.url, httpBase);
  const p = u.pathname;
  const body = await readBody(req);
  const json = () => (body.length ? JSON.parse(body.toString('utf8')) : null);

  // Fleet API
  if (p === '/api/device/auto-register' && req.method === 'POST') {
    const r = json();
    const deviceId = `device-${crypto.randomUUID().slice(0, 8)}`;
    record('registrations', { request: r, deviceId });
    return send(res, 200, { device_id: deviceId });
  }

  // UAS server
  if (p === '/uas/loop' && req.method === 'POST') {
    if (faults.delayMs) await sleep(faults.delayMs);
    if (faults.uasDelayMs) await sleep(faults.uasDelayMs);
    record('loops', { request: json() });
    if (faults.uasDown) return send(res, 503, 'UAS unavailable', 'text/plain');
    return send(res, 200, demoLoop());
  }
  if (p === '/uas/track') {
    if (faults.popDelayMs) await sleep(faults.popDelayMs);
    record('tracking', { method: req.method, query: Object.fromEntries(u.searchParams), url: req.url, body: body.toString('utf8') });
    return send(res, faults.popStatus, '');
  }

  // Ad server
  if (p === '/ads/request' && req.method === 'POST') {
    if (faults.delayMs) await sleep(faults.delayMs);
    if (faults.adDelayMs) await sleep(faults.adDelayMs);
    record('adRequests', { request: json() });
    if (faults.adDown) return send(res, 503, 'ad server unavailable', 'text/plain');
    return send(res, 200, { advertisement: [demoAd()] });
  }
  if (p === '/ads/assets' && req.method === 'POST') {
    if (faults.adDelayMs) await sleep(faults.adDelayMs);
    record('assetRequests', { request: json() });
    if (faults.adDown) return send(res, 503, 'ad server unavailable', 'text/plain');
    return send(res, 200, { asset: [1, 2, 3].map((n) => ({ asset_url: mediaUrl(`ad-${n}.png`), mime_type: 'image/png' })) });
  }
  let m;
  if ((m = /^\/ads\/pop\/([^/]+)$/.exec(p))) {
    if (faults.popDelayMs) await sleep(faults.popDelayMs);
    record('proofs', { id: m[1], method: req.method, body: body.length ? json() : null });
    return send(res, faults.popStatus, '');
  }
  if ((m = /^\/ads\/expire\/([^/]+)$/.exec(p))) {
    if (faults.popDelayMs) await sleep(faults.popDelayMs);
    record('expiries', { id: m[1], method: req.method });
    return send(res, faults.popStatus, '');
  }

  // Media and update files
  if ((m = /^\/media\/gen\/(\d{1,10})\/([^/]+)$/.exec(p)) && safeName(m[2])) {
    return serveMedia(res, req, Number(m[1]), 'application/octet-stream', (a, b) => generatedSlice(m[2], a, b));
  }
  if ((m = /^\/media\/([^/]+)$/.exec(p)) && safeName(m[1])) {
    const file = path.join(mediaDir, m[1]);
    if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return send(res, 404, 'not found\n', 'text/plain');
    const data = fs.readFileSync(file);
    return serveMedia(res, req, data.length, mimeByExt[path.extname(file)] ?? 'application/octet-stream',
      (a, b) => data.subarray(a, b));
  }
  if ((m = /^\/updates\/([^/]+)$/.exec(p)) && safeName(m[1])) {
    record('downloads', { file: m[1], range: req.headers.range ?? null });
    return serveFile(res, req, path.join(updatesDir, m[1]));
  }

  // Control API
  if (p === '/control/state' && req.method === 'GET') {
    return send(res, 200, { connected: link !== null, faults, ...records });
  }
  if (p === '/control/command' && req.method === 'POST') {
    const r = json();
    const payload = r.bodyBase64 !== undefined ? Buffer.from(r.bodyBase64, 'base64')
      : typeof r.body === 'string' ? r.body : JSON.stringify(r.body ?? '');
    const reply = await sendCommand(r.route, r.body === undefined && r.bodyBase64 === undefined ? '' : payload, r.timeoutMs);
    record('replies', { route: r.route, ...reply });
    return send(res, 200, reply);
  }
  if (p === '/control/deploy' && req.method === 'POST') {
    const r = json();
    return send(res, 200, await deployDemo(r?.config));
  }
  if (p === '/control/demo-config' && req.method === 'GET') return send(res, 200, demoConfig());
  if (p === '/control/update' && req.method === 'POST') {
    const r = json();
    const descriptor = publishUpdate(r.target, r.version, r.file);
    if (r.send === false) return send(res, 200, { descriptor });
    const reply = await sendCommand('/update-versions', JSON.stringify(descriptor));
    record('replies', { route: '/update-versions', ...reply });
    return send(res, 200, { descriptor, reply });
  }
  if (p === '/control/faults' && req.method === 'POST') {
    const previous = faults.link;
    Object.assign(faults, json());
    applyLinkFault(previous);
    return send(res, 200, faults);
  }
  if (p === '/control/garbage' && req.method === 'POST') {
    const kind = json()?.kind;
    if (!link) return send(res, 409, 'no agent connected\n', 'text/plain');
    const buf = garbageMessage(kind);
    link.ws.send(buf);
    record('linkFaults', { what: `garbage ${kind}`, bytes: buf.length });
    return send(res, 200, { kind, bytes: buf.length });
  }
  if (p === '/control/reset' && req.method === 'POST') {
    for (const k of Object.keys(records)) records[k].length = 0;
    return send(res, 200, {});
  }
  if (p === '/control/disconnect' && req.method === 'POST') {
    link?.ws.terminate();
    return send(res, 200, {});
  }
  return send(res, 404, 'not found\n', 'text/plain');
}

function startHttpServer() {
  const server = http.createServer((req, res) => {
    handleHttp(req, res).catch((e) => {
      if (!res.headersSent) send(res, 500, `${e.message}\n`, 'text/plain');
      else res.destroy();
    });
  });
  // Longer than any pause of a client between two requests on one connection,
  // so that a client never reuses a connection the server is just closing.
  server.keepAliveTimeout = 120000;
  server.headersTimeout = 125000;
  return new Promise((resolve) => server.listen(opts.httpPort, opts.host, () => {
    log(`HTTP parties on ${httpBase} (control API under /control/)`);
    resolve(server);
  }));
}

function log(text) {
  console.log(`[simulator ${new Date().toISOString()}] ${text}`);
}

// ---------------------------------------------------------------- main

process.on('uncaughtException', (e) => log(`uncaught error: ${e.stack ?? e}`));
process.on('unhandledRejection', (e) => log(`unhandled rejection: ${e?.stack ?? e}`));

makeDemoMedia();
const tls = ensureCertificates();
await Promise.all([startManagementServer(tls), startHttpServer()]);
fs.writeFileSync(path.join(opts.state, 'ready.json'), JSON.stringify({
  ca: tls.ca, wss: `wss://localhost:${opts.wssPort}/compressed`, http: httpBase, pid: process.pid,
}));
log(`CA certificate: ${tls.ca}`);
