// A chat client on the npm ws library, with its incoming messages queued so a
// test can wait for the next one or check that none came.
import { once } from 'node:events';
import WebSocket from 'ws';

const kDefaultWaitMs = 5000;

export class ChatClient {
  constructor(url, options = {}) {
    this.ws = new WebSocket(url, { handshakeTimeout: kDefaultWaitMs, ...options });
    this.received = [];   // { text, isBinary }
    this.waiters = [];
    this.ws.on('message', (data, isBinary) => {
      this.received.push({ text: data.toString('utf8'), isBinary });
      const waiters = this.waiters;
      this.waiters = [];
      for (const wake of waiters) wake();
    });
    // Errors surface through the promises below; an unhandled 'error' event
    // would otherwise end the test process.
    this.ws.on('error', () => {});
  }

  static async connect(url, options) {
    const client = new ChatClient(url, options);
    await client.opened();
    return client;
  }

  async opened() {
    const [event] = await Promise.race([
      once(this.ws, 'open').then(() => ['open']),
      once(this.ws, 'error').then(([err]) => { throw err; }),
      once(this.ws, 'unexpected-response').then(([, res]) => {
        throw new Error(`handshake refused with HTTP ${res.statusCode}`);
      }),
    ]);
    return event;
  }

  send(envelope) {
    this.ws.send(typeof envelope === 'string' ? envelope : JSON.stringify(envelope));
  }

  // Resolves with the index-th message ever received (0-based), waiting for it.
  async message(index, timeoutMs = kDefaultWaitMs) {
    const deadline = Date.now() + timeoutMs;
    while (this.received.length <= index) {
      const left = deadline - Date.now();
      if (left <= 0) {
        throw new Error(`no message #${index} within ${timeoutMs} ms; got ${JSON.stringify(this.received)}`);
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
    return this.received[index];
  }

  // Sends a close frame and resolves with the code and reason of the reply.
  async close(code, reason) {
    const closed = once(this.ws, 'close');
    this.ws.close(code, reason);
    const [replyCode, replyReason] = await closed;
    return { code: replyCode, reason: replyReason.toString('utf8') };
  }

  terminate() {
    this.ws.terminate();
  }
}
