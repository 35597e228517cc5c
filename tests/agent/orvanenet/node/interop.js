// A peer written with independent libraries (ws, protobufjs, node's zlib)
// that plays the management server against the agent's client.
'use strict';
const fs = require('fs');
const https = require('https');
const zlib = require('zlib');
const protobuf = require('protobufjs');
const { WebSocketServer } = require('ws');

const [certFile, keyFile, protoFile] = process.argv.slice(2);
const fail = (msg) => { console.error('FAIL ' + msg); process.exit(1); };
setTimeout(() => fail('timed out'), 20000).unref();

const root = protobuf.loadSync(protoFile);
const Packet = root.lookupType('net.Packet');
const encode = (obj) => zlib.deflateSync(Packet.encode(Packet.create(obj)).finish(), { level: 9 });
const decode = (buf) => Packet.toObject(Packet.decode(zlib.inflateSync(buf)), { defaults: true, bytes: String });

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ server, path: '/compressed' });
const pending = new Set(['node-1', 'node-2', 'call']);
const done = (what) => { pending.delete(what); if (pending.size === 0) { console.log('OK'); process.exit(0); } };

wss.on('connection', (ws, req) => {
  if (req.headers['sec-websocket-protocol']) fail('unexpected subprotocol');
  ws.on('message', (data, isBinary) => {
    if (!isBinary) fail('text message');
    const p = decode(data);
    if (p.session === 'node-1') {
      if (p.status !== 0 || p.body !== '' || p.route !== '') fail('node-1 reply ' + JSON.stringify(p));
      done('node-1');
    } else if (p.session === 'node-2') {
      if (p.status !== 3 || p.route !== '/nope' || Buffer.from(p.body, 'base64').toString() !== 'Unknown route /nope')
        fail('node-2 reply ' + JSON.stringify(p));
      done('node-2');
    } else if (p.route === '/publish-events') {
      if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(p.session)) fail('session ' + p.session);
      const body = Buffer.from(p.body, 'base64').toString();
      ws.send(encode({ session: p.session, body: Buffer.from('ack:' + body) }), { binary: true });
      done('call');
    } else {
      fail('unexpected packet ' + JSON.stringify(p));
    }
  });
  ws.send(encode({ session: 'node-1', route: '/update-restart-schedule', body: Buffer.from('{not json') }), { binary: true });
  ws.send(encode({ session: 'node-2', route: '/nope' }), { binary: true });
});

server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
