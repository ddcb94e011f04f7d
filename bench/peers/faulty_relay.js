'use strict';
// A relay that breaks delivery on purpose, to prove that the load generator
// notices: every 2000th forwarded message is dropped, cut short by one byte,
// sent twice, or held back so that later ones overtake it. "none" relays
// faithfully. "miscount" relays faithfully but answers /count with one
// connection too few. Console output is only the start-up line.
// Usage: node faulty_relay.js PORT drop|truncate|duplicate|reorder|miscount|none
const http = require('node:http');
const { WebSocketServer } = require('ws');

const [port, fault = 'none'] = process.argv.slice(2);
const kEvery = 2000;
const clients = new Map();
let forwarded = 0;

const faults = {
  none: (peer, text) => peer.send(text),
  drop: (peer, text, n) => n % kEvery !== 0 && peer.send(text),
  truncate: (peer, text, n) => peer.send(n % kEvery ? text : text.replace('x"', '"')),
  duplicate: (peer, text, n) => { peer.send(text); if (n % kEvery === 0) peer.send(text); },
  reorder: (peer, text, n) => (n % kEvery ? peer.send(text) : setTimeout(() => peer.send(text), 20)),
};
faults.miscount = faults.none;
const deliver = faults[fault];
if (!deliver) throw new Error(`unknown fault ${fault}`);

// /count as the relay answers it: {"no":N}, N the connections.
const server = http.createServer((req, res) => {
  if (req.url !== '/count') return res.writeHead(404).end();
  const body = `{"no":${clients.size - (fault === 'miscount' ? 1 : 0)}}\n`;
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
});
const wss = new WebSocketServer({ server, perMessageDeflate: false });
wss.on('connection', (ws, req) => {
  const name = decodeURIComponent(new URL(req.url, 'http://relay').pathname.slice(5));
  clients.set(name, ws);
  ws.on('message', (data) => {
    const env = JSON.parse(data.toString());
    const peer = clients.get(env.to);
    const text = JSON.stringify({ msg_type: env.msg_type, message: env.message, from: name, to: env.to });
    // The clients' self-addressed probes always pass, so set-up completes.
    if (peer) (env.to === name ? peer.send(text) : deliver(peer, text, ++forwarded));
  });
  ws.on('close', () => clients.get(name) === ws && clients.delete(name));
});
server.listen(Number(port), () => process.stdout.write(`faulty relay (${fault}) on ${port}\n`));
