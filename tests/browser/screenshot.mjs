// Takes the README screenshot: a short conversation on the chat page.
// Usage (from tests/browser, after npm ci):
//   node screenshot.mjs BINARY OUT.png [--dark] [--phone]
import fs from 'node:fs';
import path from 'node:path';

import { join, launchChromium, messages, openChatPage, sendTo } from './lib/browser.mjs';
import { withRelay } from './lib/harness.mjs';

const [binary, out, ...flags] = process.argv.slice(2);
if (!binary || !out) {
  console.error('usage: node screenshot.mjs BINARY OUT.png [--dark] [--phone]');
  process.exit(2);
}
process.env.CHAT_RELAY_BINARY = path.resolve(binary);
const phone = flags.includes('--phone');
const contextOptions = {
  viewport: phone ? { width: 390, height: 700 } : { width: 880, height: 520 },
  deviceScaleFactor: 1,
  colorScheme: flags.includes('--dark') ? 'dark' : 'light',
};

async function say(from, to, text, receiver) {
  const before = await messages(receiver).count();
  await sendTo(from, to, text);
  await messages(receiver).nth(before).waitFor();
}

const browser = await launchChromium();
try {
  await withRelay('screenshot', async (server) => {
    const url = `${server.origin}/`;
    const alice = await openChatPage(browser, url, contextOptions);
    const bob = await openChatPage(browser, url, contextOptions);
    const carol = await openChatPage(browser, url, contextOptions);
    await join(alice, 'alice');
    await join(bob, 'bob');
    await join(carol, 'carol');
    await server.waitForCount(3);

    await say(carol, 'alice', 'Lunch at noon?', alice);
    await alice.locator('#conversations [data-peer="carol"]').waitFor();
    await say(alice, 'bob', 'Hi Bob, is the relay up on the new box?', bob);
    await say(bob, 'alice', 'Yes, behind nginx with TLS since this morning.', alice);
    await say(alice, 'bob', 'Great, I will point the team at it.', bob);
    await say(bob, 'alice', 'Tell them to pick a name and say hi!', alice);
    await alice.locator('#conversations [data-peer="bob"]').click();
    await alice.locator('#count', { hasText: /^3$/ }).waitFor({ timeout: 8000 });
    await alice.locator('#message').focus();

    fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
    await alice.screenshot({ path: out });
    console.log(`wrote ${out} (${fs.statSync(out).size} bytes)`);
  });
} finally {
  await browser.close();
}
