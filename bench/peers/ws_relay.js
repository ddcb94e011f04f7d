'use strict';
// Comparison relay for the load benchmarks on Node.js with the ws package:
// the same endpoint (/usr/NAME), envelopes and console lines as chat-relay.
// Usage: node ws_relay.js PORT
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { closeText, decode, log } = require('./relay_common');

const port = process.argv[2] || '8080';
const clients = new Map();
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

function session(ws, name) {
  clients.set(name, ws);
  log(`New Connection: ${name} | Total: ${clients.size}\n`);
  let protocolError = false;
  ws.on('error', () => { protocolError = true; });
  ws.on('message', (data) => {
    const env = decode(data.toString());
    if (env.to === '_') {
      log('JSON FAILED TO EXTRACT DATA FROM STRING\n');
    } else {
      const peer = clients.get(env.to);
      if (!peer) {
        log(`doesnt exist :  ${env.to}\n`);
      } else if (peer.readyState !== peer.OPEN) {
        log('SEND MESSAGE FAILED error :  websocket: close sent\n');
      } else {
        peer.send(JSON.stringify({ msg_type: env.msg_type, message: env.message, from: name, to: env.to }));
      }
    }
    log('forwarded\n');
  });
  ws.on('close', (code, reason) => {
    if (!protocolError && code !== 1001 && code !== 1006) {
      log(`ERROR RECEIVING MESSAGE - error : ${closeText(code, reason.toString())} \n`);
    }
    log('error while forwarding\n');
    clients.delete(name);
    log(`Disconnected ${name} | Remaining: ${clients.size}\n`);
  });
}

function clientName(url) {
  const path = new URL(url, 'http://relay').pathname;
  if (!path.startsWith('/usr/')) return null;
  try { return decodeURIComponent(path.slice(5)); } catch { return path.slice(5); }
}

const server = http.createServer((req, res) => {
  // /count as chat-relay's website answers it: the number of connections.
  if (new URL(req.url, 'http://relay').pathname === '/count') {
    const body = `{"no":${clients.size}}\n`;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
    return;
  }
  const name = clientName(req.url);
  const status = name === null ? 404 : 400;
  if (name !== null) log(`Upgrade Error for ${name} : \n`);
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  res.end(status === 404 ? '404 page not found\n' : 'Bad Request\n');
});
server.on('upgrade', (req, socket, head) => {
  const name = clientName(req.url);
  if (name === null) { socket.destroy(); return; }
  wss.handleUpgrade(req, socket, head, (ws) => session(ws, name));
});
wss.on('wsClientError', (err, socket, req) => {
  log(`Upgrade Error for ${clientName(req.url)} : \n`);
  socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
});

log(`\nserver started at port : ${port} \n`);
log('Website mode : false');
server.listen(Number(port));
