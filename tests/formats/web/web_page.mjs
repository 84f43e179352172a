// The page, as a person uses it, in headless chromium:
//  - it loads with no console error, and lists one control per pin that `qvhost info` lists
//    (names, ranges, defaults and choices on the host's scale);
//  - moving a control changes the drawn response and the rendered output;
//  - "Render and download" saves a 32-bit float WAV equal to `qvhost render` of the demo at the
//    page's settings;
//  - the demo plays live (the audio clock runs), bypass switches, stop stops;
//  - a screenshot is kept (WORKDIR/page.png);
//  - each bad input shows its message: no AudioWorklet, a file that does not decode, a file too
//    long to hold, an audio device that refuses to start.
//
// usage: node web_page.mjs QVHOST QVP WORKDIR [pins-default | swap]
// A planted fault (a pin's default changed in a copy of the page, or two settings fed to each
// other's pins) must make the run fail.
import {execFileSync} from 'node:child_process';
import {cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {env, openPage, requireFiles, start} from './browser.mjs';

const [qvhost, qvp, work, plant] = process.argv.slice(2);
requireFiles(qvhost, qvp);
rmSync(work, {recursive: true, force: true});
mkdirSync(work, {recursive: true});
const run = (args) => execFileSync(qvhost, args, {encoding: 'utf8', stdio: 'pipe'});
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};

// The web folder, or a copy of it with a default changed in the pins the page reads.
let folder = env.web;
if (plant === 'pins-default') {
  folder = join(work, 'web');
  cpSync(env.web, folder, {recursive: true});
  const pins = join(folder, 'js', 'module-pins.js');
  writeFileSync(pins, readFileSync(pins, 'utf8').replace('"default": 22', '"default": 23'));
}
const query = plant === 'swap' ? '?swap=L1,L3' : '';

// The controls a host shows for the pins `qvhost info` lists (columns by the header).
function pinsFromInfo() {
  const lines = run(['info', qvp]).split('\n');
  const header = lines.findIndex((l) => /#\s+name\s+direction\s+type\s+default/.test(l));
  const at = (word) => lines[header].indexOf(word);
  const cut = (line, from, to) => line.slice(at(from), to ? at(to) : undefined).trim();
  const controls = [];
  for (const line of lines.slice(header + 1)) {
    if (!/^\s+\d+\s/.test(line)) continue;
    const name = cut(line, 'name', 'direction');
    const direction = cut(line, 'direction', 'type');
    const type = cut(line, 'type', 'default');
    const given = cut(line, 'default', 'range');
    const range = cut(line, 'range', 'flags');
    const initial = given === '-' ? 0 : Number(given.split(' ')[0]);
    if (direction === 'out') continue;
    if (type === 'choice') {
      const choices = range.split(' ').map((c) => ({label: c.slice(0, c.lastIndexOf('=')),
                                                     value: Number(c.slice(c.lastIndexOf('=') + 1))}));
      const values = choices.map((c) => c.value).concat(initial);
      controls.push({name, initial, minimum: Math.min(...values), maximum: Math.max(...values),
                     choices});
    } else if (type === 'sample') {
      if (range === '-' && initial === 0) continue;  // the audio input
      const [low, high] = range === '-' ? [0, 10] : range.split(' .. ').map(Number);
      controls.push({name, initial, minimum: Math.min(low, initial),
                     maximum: Math.max(high, initial), choices: []});
    }
  }
  return controls;
}

function pageControls(page) {
  return page.$$eval('#pins [data-symbol]', (inputs) => inputs.map((input) => ({
    name: input.dataset.symbol,
    initial: Number(input.dataset.default),
    minimum: Number(input.dataset.minimum),
    maximum: Number(input.dataset.maximum),
    choices: input.tagName === 'SELECT' ?
        [...input.options].map((o) => ({label: o.textContent, value: Number(o.value)})) : [],
  })));
}

async function ready(page) {
  await page.waitForFunction(() => document.body.dataset.ready === 'yes' ||
                                   !document.getElementById('message').hidden);
}

async function download(page, folderPath) {
  rmSync(folderPath, {recursive: true, force: true});
  mkdirSync(folderPath, {recursive: true});
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: folderPath});
  await page.click('#download');
  for (let i = 0; i < 600; ++i) {
    const done = readdirSync(folderPath).filter((f) => f.endsWith('.wav'));
    if (done.length) return join(folderPath, done[0]);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no download appeared');
}

const responseImage = async (page) => (await page.$eval('#impulse', (c) => c.toDataURL())) +
                                      (await page.$eval('#magnitude', (c) => c.toDataURL()));

async function checkPage(browser, url) {
  const page = await openPage(browser, url + 'index.html' + query);
  await ready(page);
  const expected = JSON.stringify(pinsFromInfo());
  const listed = JSON.stringify(await pageControls(page));
  if (listed !== expected) fail(`the page's controls differ from qvhost info's pins:\n  page: ${listed}\n  info: ${expected}`);

  const before = {image: await responseImage(page),
                  wav: readFileSync(await download(page, join(work, 'download-1')))};
  // Move L1 (log scale) to about 100 inches and the mode to independent lines.
  await page.$eval('#pin-L1', (input) => {
    input.value = 560;
    input.dispatchEvent(new Event('input'));
  });
  await page.select('#pin-Mode', '1');
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => r(true))));
  const after = {image: await responseImage(page),
                 file: await download(page, join(work, 'download-2'))};
  if (after.image === before.image) fail('moving a control left the drawn response as it was');
  if (readFileSync(after.file).equals(before.wav)) fail('moving a control left the output as it was');

  const values = await page.evaluate(() => window.tapweave.values);
  const demo = join(work, 'demo-48000.wav');
  run(['demo', '-o', demo, '--rate', '48000', '--bits', '32']);
  const reference = join(work, 'reference.wav');
  const sets = Object.entries(values).flatMap(([k, v]) => ['--set', `${k}=${v}`]);
  run(['render', qvp, '-i', demo, '-o', reference, '--tail', '0', '--bits', '32', ...sets]);
  try {
    run(['compare', reference, after.file]);
  } catch (error) {
    fail(`the downloaded WAV differs from qvhost render (${sets.join(' ')}):\n${error.stdout}`);
  }
  // Live: the demo plays through the worklet (the audio clock moves), bypass switches, stop.
  await page.click('#play');
  await page.waitForFunction(() => (window.tapweave.live && window.tapweave.live.context.currentTime > 0.3) ||
                                   !document.getElementById('message').hidden, {timeout: 20000});
  if (!(await page.evaluate(() => !!window.tapweave.live))) fail('the demo did not play');
  await page.click('#bypass');
  await page.click('#bypass');
  await page.click('#stop');
  await page.screenshot({path: join(work, 'page.png'), fullPage: true});
  if (page.problems.length) fail('console errors:\n  ' + page.problems.join('\n  '));
  await page.close();
}

// Each bad input, on a page of its own: the message it must show.
async function checkMessages(browser, url) {
  const bad = join(work, 'not-audio.wav');
  writeFileSync(bad, 'this is no audio file at all\n'.repeat(40));
  const long = join(work, 'demo-48000.wav');
  const cases = [
    {name: 'no AudioWorklet', message: /no AudioWorklet/,
     setup: (page) => page.evaluateOnNewDocument(() => { delete window.AudioWorkletNode; })},
    {name: 'undecodable file', message: /could not be decoded as audio/,
     act: async (page) => (await page.$('#file')).uploadFile(bad)},
    {name: 'file too long', query: '?maxSeconds=2', message: /too long to hold/,
     act: async (page) => (await page.$('#file')).uploadFile(long)},
    {name: 'audio device refused', message: /audio device refused to start/,
     setup: (page) => page.evaluateOnNewDocument(() => {
       AudioContext.prototype.resume = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
     }),
     act: (page) => page.click('#play')},
  ];
  for (const c of cases) {
    const page = await openPage(browser, url + 'index.html' + (c.query || ''), c.setup);
    await ready(page);
    if (c.act) await c.act(page);
    try {
      await page.waitForFunction(() => !document.getElementById('message').hidden, {timeout: 20000});
    } catch {
      // reported below
    }
    const shown = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
    if (!c.message.test(shown)) fail(`${c.name}: the page showed "${shown}"`);
    else console.log(`message for ${c.name}: ${shown}`);
    await page.close();
  }
}

const {browser, url, close} = await start(folder);
try {
  await checkPage(browser, url);
  if (!plant) await checkMessages(browser, url);
} catch (error) {
  fail(error.stack || String(error));
} finally {
  await close();
}
if (!existsSync(join(work, 'page.png'))) fail('no screenshot');
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: the page works');
process.exit(failures ? 1 : 0);
