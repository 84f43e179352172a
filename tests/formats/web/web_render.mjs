// The demo signal through an OfflineAudioContext with the module's AudioWorkletProcessor, at
// every row of a settings table, equals `qvhost render` of the native module sample for sample
// (`qvhost compare`).
//
// usage: node web_render.mjs QVHOST QVP SETTINGS.tsv WORKDIR [swap:A,B | skip:N]
// The last argument plants a fault (a setting fed to another pin, every N-th quantum left
// unprocessed); the run must then report differences.
import {execFileSync} from 'node:child_process';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {fromBase64, openPage, requireFiles, start, toBase64} from './browser.mjs';

const [qvhost, qvp, table, work, plant] = process.argv.slice(2);
requireFiles(qvhost, qvp);
const faults = {};
if (plant && plant.startsWith('swap:')) faults.swap = plant.slice(5).split(',');
if (plant && plant.startsWith('skip:')) faults.skipEvery = Number(plant.slice(5));
mkdirSync(work, {recursive: true});

const rows = readFileSync(table, 'utf8').split('\n').filter((l) => l && !l.startsWith('#'))
                 .map((line) => {
                   const [rate, settings = ''] = line.split('\t');
                   const values = Object.fromEntries(settings.split(' ').filter(Boolean).map(
                       (s) => [s.split('=')[0], Number(s.split('=')[1])]));
                   return {rate: Number(rate), settings, values};
                 });

const run = (args) => execFileSync(qvhost, args, {encoding: 'utf8', stdio: 'pipe'});
const {browser, url, close} = await start();
let failures = 0;
try {
  const page = await openPage(browser, url + 'index.html');
  const wasm = toBase64(readFileSync(join(process.env.QVWEB_DIR, 'Tapweave2.wasm')));
  for (const [i, row] of rows.entries()) {
    const demo = join(work, `demo-${row.rate}.wav`);
    run(['demo', '-o', demo, '--rate', String(row.rate), '--bits', '32']);
    const reference = join(work, `ref-${i}.wav`);
    const sets = row.settings.split(' ').filter(Boolean).flatMap((s) => ['--set', s]);
    run(['render', qvp, '-i', demo, '-o', reference, '--tail', '0', '--bits', '32', ...sets]);
    const wav = await page.evaluate(async (wasmText, demoText, values, faults) => {
      const bytes = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0)).buffer;
      const {readWav, writeFloatWav} = await import('./js/wav.js');
      const {renderOffline} = await import('./js/offline-render.js');
      const input = readWav(bytes(demoText));
      const out = await renderOffline(bytes(wasmText), input.channels[0], input.rate, values,
                                      faults);
      const file = new Uint8Array(writeFloatWav([out], input.rate));
      let text = '';
      for (let k = 0; k < file.length; k += 0x8000) {
        text += String.fromCharCode(...file.subarray(k, k + 0x8000));
      }
      return btoa(text);
    }, wasm, toBase64(readFileSync(demo)), row.values, faults);
    const rendered = join(work, `web-${i}.wav`);
    writeFileSync(rendered, fromBase64(wav));
    const label = `${row.rate} Hz, ${row.settings || 'defaults'}`;
    try {
      run(['compare', reference, rendered]);
      console.log(`same: ${label}`);
    } catch (error) {
      ++failures;
      console.log(`FAIL: browser render differs from qvhost render: ${label}\n` +
                  String(error.stdout || '') + String(error.stderr || ''));
    }
  }
  if (page.problems.length) {
    ++failures;
    console.log('FAIL: console errors:\n' + page.problems.join('\n'));
  }
} finally {
  await close();
}
console.log(failures ? `FAIL: ${failures} of ${rows.length} rows` :
                       `PASS: bit-identical with qvhost render on ${rows.length} rows`);
process.exit(failures ? 1 : 0);
