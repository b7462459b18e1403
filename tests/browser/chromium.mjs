// The system Chromium, headless, with the companion extension loaded, driven
// over the DevTools protocol by puppeteer-core. Every launch gets a fresh
// profile folder, removed again by close().
//
//   const chromium = await launchChromium();
//   await chromium.setBridgeToken(token);          // through the options page
//   const page = await chromium.extensionPage();   // runs code as the extension
//   await chromium.close();
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

import { startSites } from './sites.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const EXTENSION_DIR = resolve(here, '../../extension');
export const CHROMIUM_PATH = process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium';

// Flags that work here: no sandbox (tests run as root in containers), no GPU,
// and nothing that reaches out to the network on its own.
export const CHROMIUM_FLAGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const OPTIONS_PATH = 'options/options.html';

// Launches Chromium with `extensionDir` loaded unpacked. `args` are added to
// the flags above (for example --host-resolver-rules). Resolves once the
// extension's service worker runs, with its id known.
export async function launchChromium({ extensionDir = EXTENSION_DIR, args = [], env = process.env,
                                       timeoutMs = 30000 } = {}) {
  const userDataDir = mkdtempSync(join(tmpdir(), 'vantrel-chromium-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM_PATH,
      headless: false, // the flag list says --headless=new itself
      userDataDir,
      env,
      pipe: true,
      timeout: timeoutMs,
      protocolTimeout: timeoutMs,
      ignoreDefaultArgs: ['--disable-extensions'],
      args: [...CHROMIUM_FLAGS, `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
        ...args],
    });
    const worker = await browser.waitForTarget(
      (target) => target.type() === 'service_worker' && target.url().startsWith('chrome-extension://'),
      { timeout: timeoutMs },
    );
    const extensionId = new URL(worker.url()).host;
    return new Chromium(browser, extensionId, userDataDir);
  } catch (error) {
    await browser?.close().catch(() => {});
    rmSync(userDataDir, { recursive: true, force: true });
    throw error;
  }
}

// The platforms' pages of `routes` (see sites.mjs) and Chromium on them, its
// extension paired with `program` (the running program, with op(name, args))
// and connected; resolves to {sites, chromium, close()}.
export async function launchPaired(program, routes) {
  const sites = await startSites(routes);
  let chromium;
  try {
    chromium = await launchChromium({ args: sites.chromiumArgs });
    const token = await program.op('pair', { extensionId: chromium.extensionId });
    const { port } = await program.op('snapshot');
    const status = await chromium.setBridgeToken(token);
    if (status !== `已连接 Vantrel（端口 ${port}）`) throw new Error(`the extension did not connect: ${status}`);
  } catch (error) {
    await chromium?.close().catch(() => {});
    await sites.close();
    throw error;
  }
  return {
    sites,
    chromium,
    close: async () => {
      await chromium.close().catch(() => {});
      await sites.close();
    },
  };
}

export class Chromium {
  constructor(browser, extensionId, userDataDir) {
    this.browser = browser;
    this.extensionId = extensionId;
    this.userDataDir = userDataDir;
  }

  extensionUrl(path) {
    return `chrome-extension://${this.extensionId}/${path}`;
  }

  // A tab on one of the extension's own pages (the options page by default):
  // code evaluated there runs with the extension's origin and permissions,
  // and may import the extension's modules.
  async extensionPage(path = OPTIONS_PATH) {
    const page = await this.browser.newPage();
    await page.goto(this.extensionUrl(path), { waitUntil: 'load' });
    return page;
  }

  // The extension's service worker, to evaluate code in.
  async serviceWorker() {
    const target = await this.browser.waitForTarget(
      (t) => t.type() === 'service_worker' && t.url().startsWith(this.extensionUrl('')),
    );
    return target.worker();
  }

  // Enters `token` on the options page as a user would and saves it; resolves
  // to the connection state the page then shows (its status text), once it
  // is no longer "checking".
  async setBridgeToken(token, { timeoutMs = 20000 } = {}) {
    const page = await this.extensionPage(OPTIONS_PATH);
    try {
      await page.type('#token', token);
      await page.click('#save');
      await page.waitForFunction(
        () => document.getElementById('token-message').textContent === '已保存'
          && !document.getElementById('status').textContent.startsWith('正在检查'),
        { timeout: timeoutMs },
      );
      return await page.$eval('#status', (element) => element.textContent);
    } finally {
      await page.close();
    }
  }

  async close() {
    try {
      await this.browser.close();
    } finally {
      rmSync(this.userDataDir, { recursive: true, force: true });
    }
  }
}
