// Every factory preset, chosen in the page's preset list, renders the demo through the
// worklet (OfflineAudioContext, the page's values) exactly as `qvhost render --preset NAME`
// renders it with the native module (`qvhost compare`); the page lists every preset qvhost
// lists.
//
// usage: node web_presets.mjs QVHOST QVP WORKDIR [drop-last]
// drop-last plants a fault: the page's last value of each preset is put back to its default.
import {execFileSync} from 'node:child_process';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {fromBase64, openPage, requireFiles, start, toBase64} from './browser.mjs';

const [qvhost, qvp, work, plant] = process.argv.slice(2);
requireFiles(qvhost, qvp);
mkdirSync(work, {recursive: true});
const rate = 44100;
const run = (args) => execFileSync(qvhost, args, {encoding: 'utf8', stdio: 'pipe'});
const demo = join(work, `demo-${rate}.wav`);
run(['demo', '-o', demo, '--rate', String(rate), '--bits', '32']);

const {browser, url, close} = await start();
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};
try {
  const page = await openPage(browser, url + 'index.html');
  await page.waitForSelector('body[data-ready=yes]');
  const names = await page.$$eval('#preset option', (options) => options.map((o) => o.value)
                                                                   .filter(Boolean));
  const info = run(['info', qvp]);
  for (const name of names) {
    if (!info.includes(name)) fail(`the page lists preset "${name}", qvhost info does not`);
  }
  if (names.length === 0) fail('the page lists no presets');
  const demoText = toBase64(readFileSync(demo));
  for (const [i, name] of names.entries()) {
    await page.select('#preset', name);
    const wav = await page.evaluate(async (demoText, dropLast) => {
      const bytes = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0)).buffer;
      const {readWav, writeFloatWav} = await import('./js/wav.js');
      const {renderOffline} = await import('./js/offline-render.js');
      const state = window.tapweave;
      const values = {...state.values};
      if (dropLast) {
        const preset = state.presets.find((p) => p.name === document.getElementById('preset').value);
        const last = Object.keys(preset.values).pop();
        const {ports} = await import('./js/module-pins.js');
        values[last] = ports.find((p) => p.symbol === last).default;
      }
      const input = readWav(bytes(demoText));
      const out = await renderOffline(state.wasmBytes, input.channels[0], input.rate, values);
      const file = new Uint8Array(writeFloatWav([out], input.rate));
      let text = '';
      for (let k = 0; k < file.length; k += 0x8000) {
        text += String.fromCharCode(...file.subarray(k, k + 0x8000));
      }
      return btoa(text);
    }, demoText, plant === 'drop-last');
    const rendered = join(work, `web-${i}.wav`);
    writeFileSync(rendered, fromBase64(wav));
    const reference = join(work, `ref-${i}.wav`);
    run(['render', qvp, '-i', demo, '-o', reference, '--tail', '0', '--bits', '32', '--preset', name]);
    try {
      run(['compare', reference, rendered]);
      console.log(`same: ${name}`);
    } catch (error) {
      fail(`the page's preset differs from qvhost render --preset: ${name}\n` +
           String(error.stdout || '') + String(error.stderr || ''));
    }
  }
  if (page.problems.length) fail('console errors:\n' + page.problems.join('\n'));
} finally {
  await close();
}
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: every preset renders as in qvhost');
process.exit(failures ? 1 : 0);
