// The chat page against a relay that checks signed names: the token comes in
// the page's fragment (or a cookie), and a refusal is said in words.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { join, launchChromium, messages, openChatPage, screenshotPages, sendTo } from './lib/browser.mjs';
import { kSourceDir, withRelay } from './lib/harness.mjs';

const kKey = 'browser-test-key-0123456789abcdefghijklmnopqrstuvwxyz';
const kRelayEnv = { CHAT_RELAY_TOKEN_KEYS: kKey };

// A token as an operator mints one, with scripts/mint-token.
function mint(name) {
  const result = spawnSync(path.join(kSourceDir, 'scripts/mint-token'), [name, '600'], {
    env: { ...process.env, CHAT_RELAY_TOKEN_KEYS: kKey },
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim();
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function scenario(t, body) {
  const pages = {};
  try {
    await body(pages);
  } catch (err) {
    const dir = await screenshotPages(pages);
    t.diagnostic(`screenshots: ${dir}`);
    throw err;
  } finally {
    for (const page of Object.values(pages)) await page.context().close().catch(() => {});
  }
}

test('a token in the fragment or a cookie lets the page in under its name', { timeout: 60000 }, async (t) => {
  await withRelay('browser-tokens', (server) => scenario(t, async (pages) => {
    const aliceToken = mint('alice');
    pages.alice = await openChatPage(browser, `${server.origin}/#token=${aliceToken}`);
    const { alice } = pages;
    // The name the token was made for is filled in.
    assert.equal(await alice.locator('#name').inputValue(), 'alice');
    await alice.keyboard.press('Enter');
    await alice.locator('#state[data-state="open"]').waitFor();
    await server.waitForRegistered('alice');

    pages.bob = await openChatPage(browser, 'about:blank');
    await pages.bob.context().addCookies([
      { name: 'chat_relay_token', value: mint('bob'), url: server.origin },
    ]);
    await pages.bob.goto(`${server.origin}/`);
    await join(pages.bob, 'bob');
    await sendTo(alice, 'bob', 'signed hello');
    await messages(pages.bob).last().locator('[data-testid="text"]', { hasText: 'signed hello' }).waitFor();
    assert.ok(!server.output().includes(aliceToken.split('.')[2]), 'the token reached the console');
  }), { env: kRelayEnv });
});

test('a refused token is said in words and not retried', { timeout: 60000 }, async (t) => {
  await withRelay('browser-tokens-refused', (server) => scenario(t, async (pages) => {
    pages.page = await openChatPage(browser, `${server.origin}/#token=${mint('alice')}`);
    const { page } = pages;
    await page.locator('#name').fill('mallory');
    await page.keyboard.press('Enter');
    await page.locator('#state[data-state="refused"]').waitFor();
    await page.locator('#notice', { hasText: 'refused this page\'s sign-in token for the name “mallory”' }).waitFor();
    // A refused upgrade and the page's question (a plain GET), each with
    // its console line; then no more attempts.
    const refusals = () => server.output().split('Upgrade Error for mallory : \n').length - 1;
    const seen = refusals();
    assert.ok(seen >= 2, `${seen} refusals`);
    await page.waitForTimeout(1500);
    assert.equal(refusals(), seen);
    assert.equal(await page.locator('#state').getAttribute('data-state'), 'refused');

    pages.none = await openChatPage(browser, `${server.origin}/`);
    await pages.none.locator('#name').fill('carol');
    await pages.none.keyboard.press('Enter');
    await pages.none.locator('#notice', { hasText: 'this page has no sign-in token' }).waitFor();
    assert.deepEqual([...page.dialogs, ...pages.none.dialogs], []);
    assert.deepEqual([...page.errors, ...pages.none.errors], []);
  }), { env: kRelayEnv });
});
