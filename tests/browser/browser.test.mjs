// The chat page in a real browser: two people talking through the relay.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  join, launchChromium, messages, openChatPage, screenshotPages, sendTo,
} from './lib/browser.mjs';
import { withRelay } from './lib/harness.mjs';

// The page polls /count every 3 s; a change must show within two polls.
const kCountWaitMs = 8000;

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
    // Let a few attempts fail so the back-off grows, then come back.
    await alice.waitForTimeout(1500);
    await server.launch();
    await alice.locator('#state[data-state="open"]').waitFor({ timeout: 15000 });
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
