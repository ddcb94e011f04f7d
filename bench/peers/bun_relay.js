// Comparison relay for the load benchmarks on Bun's built-in WebSocket server
// (Bun.serve): the same endpoint, envelopes and console lines as chat-relay.
// Usage: bun bun_relay.js PORT
const { closeText, decode, log } = require('./relay_common');

const port = process.argv[2] || '8080';
const clients = new Map();
const textHeaders = { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' };
// /count as chat-relay's website answers it: the number of connections.
const countReply = () => new Response(`{"no":${clients.size}}\n`, { headers: { 'Content-Type': 'application/json' } });

log(`\nserver started at port : ${port} \n`);
log('Website mode : false');
Bun.serve({
  port: Number(port),
  fetch(req, server) {
    const path = new URL(req.url).pathname;
    if (path === '/count') return countReply();
    if (!path.startsWith('/usr/')) return new Response('404 page not found\n', { status: 404, headers: textHeaders });
    let name;
    try { name = decodeURIComponent(path.slice(5)); } catch { name = path.slice(5); }
    if (server.upgrade(req, { data: { name } })) return undefined;
    log(`Upgrade Error for ${name} : \n`);
    return new Response('Bad Request\n', { status: 400, headers: textHeaders });
  },
  websocket: {
    perMessageDeflate: false,
    idleTimeout: 0, // the relay never times out a silent client
    open(ws) {
      clients.set(ws.data.name, ws);
      log(`New Connection: ${ws.data.name} | Total: ${clients.size}\n`);
    },
    message(ws, data) {
      const env = decode(typeof data === 'string' ? data : data.toString());
      if (env.to === '_') {
        log('JSON FAILED TO EXTRACT DATA FROM STRING\n');
      } else {
        const peer = clients.get(env.to);
        if (!peer) {
          log(`doesnt exist :  ${env.to}\n`);
        } else if (peer.send(JSON.stringify({ msg_type: env.msg_type, message: env.message, from: ws.data.name, to: env.to })) === 0) {
          log('SEND MESSAGE FAILED error :  websocket: close sent\n');
        }
      }
      log('forwarded\n');
    },
    close(ws, code, reason) {
      if (code !== 1001 && code !== 1006) log(`ERROR RECEIVING MESSAGE - error : ${closeText(code, reason)} \n`);
      log('error while forwarding\n');
      clients.delete(ws.data.name);
      log(`Disconnected ${ws.data.name} | Remaining: ${clients.size}\n`);
    },
  },
});
