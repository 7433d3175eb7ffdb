// The reference for bench/lan_pingpong.sh: a `ws` server over TLS 1.3 that
// speaks the same "auth" handshake and answers "ping" packets with "pong"
// echoing the ping's id, as the LAN server does.
'use strict';
const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const [keyFile, certFile] = process.argv.slice(2);
const cert = fs.readFileSync(certFile);
const fingerprint = new crypto.X509Certificate(cert).fingerprint256.toLowerCase();

const server = https.createServer({ key: fs.readFileSync(keyFile), cert, minVersion: 'TLSv1.3' });
const wss = new WebSocketServer({ server, maxPayload: 4 * 1024 * 1024, perMessageDeflate: false });

const now = () => new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');

wss.on('connection', (ws) => {
  let authenticated = false;
  ws.on('message', (data) => {
    let packet;
    try {
      packet = JSON.parse(data);
    } catch {
      return;
    }
    if (!authenticated) {
      if (packet.action === 'auth' && packet.payload && packet.payload.token) {
        authenticated = true;
        ws.send(JSON.stringify({ id: crypto.randomUUID().toUpperCase(), action: 'auth:success',
                                 payload: { fingerprint }, timestamp: now() }));
      } else {
        ws.send(JSON.stringify({ id: crypto.randomUUID().toUpperCase(), action: 'auth:fail',
                                 payload: { reason: 'not authenticated' }, timestamp: now() }));
        ws.close();
      }
      return;
    }
    if (packet.action === 'ping') {
      ws.send(JSON.stringify({ id: packet.id, action: 'pong', timestamp: now() }));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
