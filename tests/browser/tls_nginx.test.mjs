// The deployment example at work: nginx terminates TLS in front of the relay
// with the proxy settings of deploy/nginx.conf.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { findChromium, join, launchChromium, openChatPage, sendTo } from './lib/browser.mjs';
import { kPageDir, waitFor, withRelay } from './lib/harness.mjs';
import { findNginx, Nginx } from './lib/nginx.mjs';
import { ChatClient } from './lib/ws_client.mjs';

const nginxBinary = findNginx();
const skip = nginxBinary ? false : 'nginx not found (Debian package nginx-light); TLS proxy test skipped';

// The certificate is self-signed for this run only.
const insecure = { rejectUnauthorized: false };

function get(url, options = {}) {
  const client = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.get(url, { ...options, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url} timed out`)));
    req.on('error', reject);
  });
}

async function withProxiedRelay(label, body) {
  await withRelay(label, async (server) => {
    const nginx = await Nginx.start(nginxBinary, path.join(server.dir, 'nginx'), server.port);
    try {
      nginx.origin = `https://127.0.0.1:${nginx.tlsPort}`;
      await waitFor(async () => (await get(`${nginx.origin}/count`, insecure)).status === 200,
        { timeoutMs: 10000, what: 'nginx to proxy /count' });
      await body(server, nginx);
    } catch (err) {
      const log = `\n--- nginx error.log ---\n${nginx.errorLog()}`;
      err.message += log;
      if (typeof err.stack === 'string') err.stack += log;
      throw err;
    } finally {
      await nginx.stop();
    }
  });
}

test('nginx TLS: page, static files and /count over https', { skip, timeout: 60000 }, async () => {
  await withProxiedRelay('tls-http', async (server, nginx) => {
    const home = await get(`${nginx.origin}/`, insecure);
    assert.equal(home.status, 200);
    assert.equal(home.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(home.body, fs.readFileSync(path.join(kPageDir, 'index.html'), 'utf8'));

    const script = await get(`${nginx.origin}/static/app.js`, insecure);
    assert.equal(script.status, 200);
    assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');

    assert.equal((await get(`${nginx.origin}/count`, insecure)).body, '{"no":0}\n');

    const plain = await get(`http://127.0.0.1:${nginx.httpPort}/some/page?x=1`);
    assert.equal(plain.status, 301);
    assert.equal(plain.headers.location, 'https://127.0.0.1/some/page?x=1');
  });
});

test('nginx TLS: ws clients relay over wss with a browser-like Origin', { skip, timeout: 60000 }, async () => {
  await withProxiedRelay('tls-ws', async (server, nginx) => {
    const wss = (name) => `wss://127.0.0.1:${nginx.tlsPort}/usr/${encodeURIComponent(name)}`;
    // What a browser on the https page sends: Origin names the proxy's host
    // and port, which only matches if nginx passes Host on unchanged.
    const options = { ...insecure, origin: nginx.origin };
    const alice = await ChatClient.connect(wss('alice'), options);
    const bob = await ChatClient.connect(wss('bob'), options);
    await server.waitForCount(2);

    alice.send({ msg_type: 'chat', message: 'over tls', to: 'bob' });
    assert.equal((await bob.message(0)).text,
      '{"msg_type":"chat","message":"over tls","from":"alice","to":"bob"}');
    bob.send({ msg_type: 'chat', message: 'likewise', to: 'alice' });
    assert.equal((await alice.message(0)).text,
      '{"msg_type":"chat","message":"likewise","from":"bob","to":"alice"}');

    assert.equal((await alice.close(1000, 'bye')).code, 1000);
    bob.terminate();
    await server.waitForCount(0);
  });
});

test('nginx TLS: the page chats over wss in a browser', {
  skip: skip || (findChromium() ? false : 'chromium not found; browser-over-TLS test skipped'),
  timeout: 60000,
}, async () => {
  await withProxiedRelay('tls-browser', async (server, nginx) => {
    const browser = await launchChromium(['--ignore-certificate-errors']);
    try {
      const options = { ignoreHTTPSErrors: true };
      const alice = await openChatPage(browser, `${nginx.origin}/`, options);
      const bob = await openChatPage(browser, `${nginx.origin}/`, options);
      await join(alice, 'alice');
      await join(bob, 'bob');
      await server.waitForCount(2);
      await sendTo(alice, 'bob', 'secure hello');
      await bob.locator('#messages [data-dir="in"] [data-testid="text"]', { hasText: 'secure hello' })
        .waitFor();
      await bob.locator('#count', { hasText: /^2$/ }).waitFor({ timeout: 8000 });
    } finally {
      await browser.close();
    }
  });
});
