// Headless Debian chromium driven by playwright-core (which brings no browser
// of its own), plus helpers for driving the chat page.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { findExecutable, makeTempDir } from './harness.mjs';

export function findChromium() {
  return findExecutable(['chromium', 'chromium-browser'], ['/usr/bin', '/usr/lib/chromium']);
}

export async function launchChromium(extraArgs = []) {
  const executablePath = findChromium();
  if (!executablePath) {
    throw new Error('chromium not found on PATH (Debian package "chromium"; scripts/setup.sh test installs it)');
  }
  // Only what the page itself does may touch the network, and all of it stays
  // on loopback: no updaters, no sync, no QUIC probes.
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-quic',
    ...extraArgs,
  ];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args, headless: true, timeout: 30000 });
}

// A page of its own browser context (so its own storage), with every dialog
// recorded and dismissed: the page must never open one.
export async function openChatPage(browser, url, contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(url);
  return page;
}

// Joins with the keyboard alone: the name field has the focus on load.
export async function join(page, name) {
  await page.locator('#name:focus').waitFor();
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
  await page.locator('#state[data-state="open"]').waitFor();
}

// Writes to a recipient with the keyboard: focus is on "To" after joining and
// on "Message" after sending.
export async function sendTo(page, to, text) {
  const toField = page.locator('#to');
  await toField.focus();
  await toField.fill('');
  await page.keyboard.type(to);
  await page.keyboard.press('Tab');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

export function messages(page) {
  return page.locator('#messages [data-testid="message"]');
}

// Screenshots of the given pages into a fresh directory; returns its path.
export async function screenshotPages(pages) {
  const dir = makeTempDir('screens');
  for (const [name, page] of Object.entries(pages)) {
    if (!page || page.isClosed()) continue;
    try {
      await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true, timeout: 5000 });
      fs.writeFileSync(path.join(dir, `${name}.html`), await page.content());
    } catch (_) { /* best effort */ }
  }
  return dir;
}
