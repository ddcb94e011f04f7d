// The chat page in a real browser: two people talking through the relay.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  join, launchChromium, messages, openChatPage, screenshotPages, sendTo,
} from './lib/browser.mjs';
import { withRelay } from './lib/harness.mjs';
import { ChatClient } from './lib/ws_client.mjs';

// The page polls /count every 3 s; a change must show within two polls.
const kCountWaitMs = 8000;
// The relay's bound on one incoming message: the whole envelope, as UTF-8.
const kMaxEnvelopeBytes = 1048576;

// The envelope the page sends, and its size as the relay counts it.
function envelopeBytes(to, text) {
  return Buffer.byteLength(JSON.stringify({ msg_type: 'chat', message: text, to }));
}

// A message whose envelope to `to` takes exactly `bytes` bytes, made mostly of
// two-byte letters so that its length in characters is far below its size.
function messageOfEnvelopeSize(to, bytes) {
  const room = bytes - envelopeBytes(to, '');
  const text = 'é'.repeat(Math.floor(room / 2)) + 'a'.repeat(room % 2);
  assert.equal(envelopeBytes(to, text), bytes);
  return text;
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// Runs a scenario over named pages; on failure their screenshots are kept
// and the directory printed.
async function scenario(t, body) {
  const pages = {};
  try {
    await body(pages);
  } catch (err) {
    const dir = await screenshotPages(pages);
    t.diagnostic(`screenshots: ${dir}`);
    console.error(`screenshots of the failed test: ${dir}`);
    throw err;
  } finally {
    for (const page of Object.values(pages)) await page.context().close().catch(() => {});
  }
}

// Run in the page before its own script: records every WebSocket it opens,
// what the notice said at that moment, and how each one closed, so that a
// test can send what the page itself never would.
function recordSockets() {
  const Native = window.WebSocket;
  window.testSockets = [];
  window.testCloses = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const notice = document.getElementById('notice');
      window.testSockets.push({ socket: this, notice: notice ? notice.textContent : '' });
      this.addEventListener('close', (event) => window.testCloses.push(event.code));
    }
  };
}

async function expectLastMessage(page, { dir, from, text }) {
  const last = messages(page).last();
  await last.and(page.locator(`[data-dir="${dir}"]`)).waitFor();
  assert.equal(await last.locator('[data-testid="from"]').textContent(), from);
  assert.equal(await last.locator('[data-testid="text"]').textContent(), text);
}

test('two pages chat both ways; count follows; HTML stays text', { timeout: 60000 }, async (t) => {
  await withRelay('browser', (server) => scenario(t, async (pages) => {
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    pages.bob = await openChatPage(browser, `${server.origin}/some/other/path`);
    const { alice, bob } = pages;

    await join(alice, 'alice');
    await join(bob, 'bob');
    assert.equal(await alice.locator('#me').textContent(), 'alice');
    await alice.locator('#count', { hasText: /^2$/ }).waitFor({ timeout: kCountWaitMs });

    await sendTo(alice, 'bob', 'hello bob');
    await expectLastMessage(alice, { dir: 'out', from: 'alice (you)', text: 'hello bob' });
    await expectLastMessage(bob, { dir: 'in', from: 'alice', text: 'hello bob' });
    // The first conversation that arrives opens by itself.
    assert.equal(await bob.locator('#conversations [data-peer="alice"]').count(), 1);
    assert.equal(await bob.locator('#to').inputValue(), 'alice');

    // Replying from the open conversation: the recipient is already filled in.
    await bob.locator('#message').focus();
    await bob.keyboard.type('hi alice');
    await bob.keyboard.press('Enter');
    await expectLastMessage(alice, { dir: 'in', from: 'bob', text: 'hi alice' });
    assert.equal(await messages(alice).count(), 2, 'alice sees her message and the reply');

    const injection = '<img src=x onerror=alert(1)>';
    await sendTo(alice, 'bob', injection);
    await expectLastMessage(bob, { dir: 'in', from: 'alice', text: injection });
    assert.equal(await bob.locator('#messages img').count(), 0);
    assert.equal(await bob.locator('#conversations img').count(), 0);

    // A second correspondent gets a conversation of its own, unread until opened.
    pages.carol = await openChatPage(browser, `${server.origin}/`);
    await join(pages.carol, 'carol');
    await server.waitForCount(3);
    await sendTo(pages.carol, 'bob', 'carol here');
    const carolEntry = bob.locator('#conversations [data-peer="carol"]');
    await carolEntry.locator('[data-testid="unread"]', { hasText: '1' }).waitFor();
    assert.equal(await bob.locator('#messages').getAttribute('data-peer'), 'alice');
    await carolEntry.focus();
    await bob.keyboard.press('Enter');
    await expectLastMessage(bob, { dir: 'in', from: 'carol', text: 'carol here' });
    assert.equal(await messages(bob).count(), 1);
    assert.equal(await carolEntry.locator('[data-testid="unread"]').count(), 0);

    for (const page of Object.values(pages)) {
      assert.deepEqual(page.dialogs, [], 'no dialog may open');
      assert.deepEqual(page.errors, [], 'no script error');
    }

    await pages.carol.context().close();
    delete pages.carol;
    await pages.bob.context().close();
    delete pages.bob;
    await alice.locator('#count', { hasText: /^1$/ }).waitFor({ timeout: kCountWaitMs });
  }));
});

test('page reconnects after the server restarts', { timeout: 60000 }, async (t) => {
  await withRelay('browser-reconnect', (server) => scenario(t, async (pages) => {
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    const { alice } = pages;
    await join(alice, 'alice');

    await server.stop();
    await alice.locator('#state[data-state="reconnecting"]').waitFor();
    await alice.locator('#notice', { hasText: 'connection lost (code 1006)' }).waitFor();
    // Let a few attempts fail so the back-off grows, then come back.
    await alice.waitForTimeout(1500);
    await server.launch();
    await alice.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
    await alice.locator('#notice', { hasText: 'Reconnected.' }).waitFor();
    await server.waitForCount(1);

    // The new connection carries messages under the same name.
    pages.bob = await openChatPage(browser, `${server.origin}/`);
    await join(pages.bob, 'bob');
    await server.waitForCount(2);
    await sendTo(pages.bob, 'alice', 'welcome back');
    await expectLastMessage(alice, { dir: 'in', from: 'bob', text: 'welcome back' });

    // Leaving is not a drop: no reconnection follows.
    await alice.locator('#leave').click();
    await alice.locator('#state[data-state="idle"]').waitFor();
    await server.waitForCount(1);
    await alice.waitForTimeout(1200);
    assert.equal(await alice.locator('#state').getAttribute('data-state'), 'idle');
    assert.equal(await server.count(), 1);
  }));
});

test('Enter in To moves on to Message without a validation bubble', { timeout: 30000 }, async (t) => {
  await withRelay('browser-enter', (server) => scenario(t, async (pages) => {
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    const { alice } = pages;
    await join(alice, 'alice');
    const bob = await ChatClient.connect(server.wsUrl('bob'));
    try {
      await server.waitForCount(2);
      // "invalid" does not bubble; a capturing listener on the form sees it.
      await alice.evaluate(() => {
        window.formEvents = [];
        const form = document.getElementById('compose-form');
        for (const type of ['invalid', 'submit']) {
          form.addEventListener(type, (event) => window.formEvents.push(`${type} ${event.target.id}`),
            true);
        }
      });
      await alice.locator('#to:focus').waitFor();
      await alice.keyboard.type('bob');
      await alice.keyboard.press('Enter');
      assert.equal(await alice.evaluate(() => document.activeElement.id), 'message');
      assert.deepEqual(await alice.evaluate(() => window.formEvents), []);

      await alice.keyboard.type('by keyboard alone');
      await alice.keyboard.press('Enter');
      const got = JSON.parse((await bob.message(0)).text);
      assert.equal(got.message, 'by keyboard alone');
      assert.deepEqual(await alice.evaluate(() => window.formEvents), ['submit compose-form']);
    } finally {
      bob.terminate();
    }
  }));
});

test("a message over the relay's bound is refused in the page; one at the bound goes", { timeout: 60000 }, async (t) => {
  await withRelay('browser-bound', (server) => scenario(t, async (pages) => {
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    const { alice } = pages;
    await join(alice, 'alice');
    const bob = await ChatClient.connect(server.wsUrl('bob'));
    try {
      await server.waitForCount(2);
      await alice.locator('#to').fill('bob');
      const field = alice.locator('#message');

      // Far fewer characters than bytes: only a count of UTF-8 bytes sees it.
      const over = messageOfEnvelopeSize('bob', kMaxEnvelopeBytes + 1);
      assert.ok(over.length < kMaxEnvelopeBytes * 0.6);
      await field.fill(over);
      await field.press('Enter');
      await alice.locator('#notice', { hasText: 'Too long to send' }).waitFor();
      assert.match(await alice.locator('#notice').textContent(), /1,048,577 bytes.*at most 1,048,576/);
      assert.equal(await field.evaluate((input) => input.value.length), over.length,
        'the text stays, to be shortened');
      assert.equal(await messages(alice).count(), 0);

      const atBound = messageOfEnvelopeSize('bob', kMaxEnvelopeBytes);
      await field.fill(atBound);
      await field.press('Enter');
      const got = JSON.parse((await bob.message(0, 10000)).text);
      assert.ok(got.message === atBound, 'the message at the bound arrives whole');
      assert.equal(await alice.locator('#notice').textContent(), '');
      assert.equal(await alice.locator('#state').getAttribute('data-state'), 'open');
      assert.equal(server.output().split('New Connection: alice ').length, 2,
        'alice kept her first connection');
      assert.ok(!server.output().includes('Disconnected alice'));
    } finally {
      bob.terminate();
    }
  }));
});

test('a close by the server is put in words before the page reconnects', { timeout: 60000 }, async (t) => {
  const closes = [
    { code: 1009, reason: '', words: 'Connection closed: message too big (code 1009).' },
    { code: 1002, reason: 'bad MASK',
      words: 'Connection closed: protocol error (code 1002), saying “bad MASK”.' },
    { code: 4000, reason: '', words: 'Connection closed: closed (code 4000).' },
  ];
  await withRelay('browser-close', (server) => scenario(t, async (pages) => {
    // The server's side played by the test, one close per connection; the
    // connection after the last goes to the relay.
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    const { alice } = pages;
    const routes = [];
    await alice.routeWebSocket(/\/usr\//, (route) => {
      routes.push(route);
      if (routes.length > closes.length) route.connectToServer();
    });
    await alice.reload();
    await join(alice, 'alice');
    for (const [i, { code, reason, words }] of closes.entries()) {
      await alice.locator('#state[data-state="open"]').waitFor();
      assert.equal(routes.length, i + 1);
      await routes[i].close({ code, reason });
      await alice.locator('#notice', { hasText: `${words} Reconnect` }).waitFor();
    }
    await alice.locator('#notice', { hasText: `${closes.at(-1).words} Reconnected.` }).waitFor();
    await server.waitForCount(1);

    // The relay itself, sent what the page refuses to send. It answers with a
    // close frame of 1009 and reads away the rest of the message instead of
    // resetting the stream, so the browser learns the code.
    pages.bob = await openChatPage(browser, `${server.origin}/`);
    const { bob } = pages;
    await bob.addInitScript(recordSockets);
    await bob.reload();
    await join(bob, 'bob');
    await bob.evaluate((bytes) => window.testSockets[0].socket.send('x'.repeat(bytes)),
      kMaxEnvelopeBytes + 1);
    await server.waitForOutput('Disconnected bob');
    await bob.locator('#notice', { hasText: 'Reconnected.' }).waitFor();
    const [code] = await bob.evaluate(() => window.testCloses);
    assert.equal(code, 1009);
    const words = 'message too big';
    const sockets = await bob.evaluate(() => window.testSockets.map((s) => s.notice));
    assert.equal(sockets.length, 2);
    assert.equal(sockets[1], `Connection closed: ${words} (code ${code}). Reconnecting…`,
      'said before reconnecting');
    await server.waitForCount(2);
  }));
});

// A draining relay says "going away" (1001): the page comes back without the
// back-off, after a random wait of under a quarter second; any other close
// backs off from half a second. The waits the page asks for are recorded,
// so the check does not depend on how fast the machine is.
test('after "going away" the page reconnects at once, with a little random delay', { timeout: 60000 }, async (t) => {
  await withRelay('browser-going-away', (server) => scenario(t, async (pages) => {
    pages.alice = await openChatPage(browser, `${server.origin}/`);
    const { alice } = pages;
    await alice.addInitScript(() => {
      const native = window.setTimeout;
      window.testDelays = [];
      window.setTimeout = (fn, delay, ...rest) => {
        window.testDelays.push(delay ?? 0);
        return native(fn, delay, ...rest);
      };
    });
    const routes = [];
    await alice.routeWebSocket(/\/usr\//, (route) => {
      routes.push(route);
      if (routes.length > 2) route.connectToServer();
    });
    await alice.reload();
    await join(alice, 'alice');
    await alice.locator('#state[data-state="open"]').waitFor();
    await routes[0].close({ code: 1001, reason: 'going away' });
    await alice.locator('#notice', {
      hasText: 'Connection closed: the server is going away (code 1001), saying “going away”. Reconnect',
    }).waitFor();
    await alice.locator('#state[data-state="open"]').waitFor();
    assert.equal(routes.length, 2);
    await routes[1].close({ code: 4000, reason: '' });
    await alice.locator('#notice', { hasText: 'Connection closed: closed (code 4000). Reconnected.' })
      .waitFor();
    await server.waitForCount(1);
    const [soon, backedOff, ...rest] = await alice.evaluate(() => window.testDelays);
    assert.ok(soon >= 0 && soon < 250, `going away: waited ${soon} ms`);
    assert.equal(backedOff, 500);
    assert.deepEqual(rest, []);
  }));
});

test('messages read in their own direction; long ones fold and unfold by keyboard', { timeout: 60000 }, async (t) => {
  const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n');
  const cases = [
    { text: 'see you at noon', dir: 'ltr', folded: false },
    { text: 'שלום, נתראה בצהריים', dir: 'rtl', folded: false },
    { text: lines(5), dir: 'ltr', folded: false },
    { text: 'lorem ipsum '.repeat(200), dir: 'ltr', folded: true },
    { text: lines(40), dir: 'ltr', folded: true },
    { text: 'مرحبا <b>bold</b> '.repeat(60), dir: 'rtl', folded: true },
  ];
  await withRelay('browser-fold', (server) => scenario(t, async (pages) => {
    pages.bob = await openChatPage(browser, `${server.origin}/`);
    const { bob } = pages;
    await join(bob, 'bob');
    const carol = await ChatClient.connect(server.wsUrl('carol'));
    try {
      for (const { text } of cases) carol.send({ msg_type: 'chat', message: text, to: 'bob' });
      await messages(bob).nth(cases.length - 1).waitFor();

      for (const [i, { text, dir, folded }] of cases.entries()) {
        const item = messages(bob).nth(i);
        const shown = item.locator('[data-testid="text"]');
        const toggle = item.locator('[data-testid="fold"]');
        const what = `message ${i} (${text.slice(0, 20)}…)`;
        assert.equal(await shown.getAttribute('dir'), 'auto', what);
        assert.ok(await shown.evaluate((el, d) => el.matches(`:dir(${d})`), dir), `${what} reads ${dir}`);
        if (!folded) {
          assert.equal(await toggle.count(), 0, what);
          assert.equal(await shown.textContent(), text, what);
          continue;
        }
        const start = await shown.textContent();
        assert.ok(text.startsWith(start) && start.length < text.length / 2, `${what} folded: ${start}`);
        assert.ok(start.split('\n').length <= 12, what);
        assert.equal(await toggle.textContent(), 'Show all');
        assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

        await toggle.focus();
        await bob.keyboard.press('Enter');
        assert.equal(await shown.textContent(), text, `${what} unfolded`);
        assert.equal(await toggle.textContent(), 'Show less');
        assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
        await bob.keyboard.press('Space');
        assert.equal(await shown.textContent(), start, `${what} folded again`);
      }
      assert.equal(await bob.locator('#messages b').count(), 0, 'markup stays text');
      assert.deepEqual(bob.errors, []);
    } finally {
      carol.terminate();
    }
  }));
});
