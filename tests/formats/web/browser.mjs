// What the browser tests share: the pinned puppeteer-core (from the wasm build's npm folder),
// Debian's chromium started headless with a fresh profile, and the built page served on
// 127.0.0.1 by the project's own server.
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {join, resolve} from 'node:path';

/** The folders the tests run on, from the environment ctest gives them. */
export const env = {
  web: resolve(process.env.QVWEB_DIR || '.'),
  npm: resolve(process.env.QVWEB_NPM || '.'),
  server: resolve(process.env.QVWEB_SERVER || '.'),
  chromium: process.env.QVWEB_CHROMIUM || '/usr/bin/chromium',
};

/** Ends the run with a clear reason when a file the tests compare against is missing. */
export function requireFiles(...paths) {
  for (const path of paths) {
    if (!existsSync(path)) {
      console.log(`FAIL: ${path} is missing (build the native preset first, then the wasm preset)`);
      process.exit(1);
    }
  }
}

/** Starts the server and chromium; answers {browser, url, close}. */
export async function start(folder = env.web) {
  const require = createRequire(join(env.npm, 'node_modules') + '/');
  const puppeteer = require('puppeteer-core');
  const {serve} = await import(env.server);
  const {server, url} = await serve(folder, 0);
  const profile = mkdtempSync(join(tmpdir(), 'qvweb-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: env.chromium,
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', '--mute-audio',
    ],
  });
  const close = async () => {
    await browser.close().catch(() => {});
    server.close();
    rmSync(profile, {recursive: true, force: true});
  };
  return {browser, url, close};
}

/** A page of `url` that records console errors and uncaught exceptions in `page.problems`. */
export async function openPage(browser, url, beforeLoad) {
  const page = await browser.newPage();
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push('console: ' + message.text());
  });
  page.on('pageerror', (error) => page.problems.push('page error: ' + error.message));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url, {waitUntil: 'load'});
  return page;
}

/** Base64 of a file's bytes, for a page; and back. */
export const toBase64 = (buffer) => Buffer.from(buffer).toString('base64');
export const fromBase64 = (text) => Buffer.from(text, 'base64');
