// A minimal WAM 2 host page built with the WAM SDK loads the plug-in by URL, lists its
// parameters (one per setting pin, as the pins give them), sets some and renders the demo: the
// output equals the direct worklet's render and `qvhost render` of the native module. Choice
// values that are no index (NaN, ±inf, out of range, between two) are answered, never left
// hanging: a finite one is held to the nearest index, any other refused.
//
// usage: node web_wam.mjs QVHOST QVP WORKDIR [wrong-pin]
// wrong-pin plants a fault in a copy of the wrapper (the first setting pin gets the second
// parameter's value), which the run must report.
import {execFileSync} from 'node:child_process';
import {cpSync, mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {env, fromBase64, openPage, requireFiles, start, toBase64} from './browser.mjs';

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

let folder = env.web;
if (plant === 'wrong-pin') {
  folder = join(work, 'web');
  cpSync(env.web, folder, {recursive: true});
  const file = join(folder, 'wam', 'wam-processor.js');
  const text = readFileSync(file, 'utf8');
  const planted = text.replace('this._parameterState[port.symbol].value',
                               'this._parameterState[settings[i === 0 ? 1 : i].symbol].value');
  if (planted === text) throw new Error('the planted fault found nothing to change');
  writeFileSync(file, planted);
}

// WAM values (a choice by its index) and the same settings on the host's scale.
const rate = 44100;
const wamValues = {L1: 9, L2: 31, L3: 5.5, Feedback: 0.3, Damping: 2, Mix2: 4, Oversample: 2,
                   Mode: 1, Polarity: 1};
const oversampleChoices = [16, 8, 4, 2, 1];
const settings = {...wamValues, Oversample: oversampleChoices[wamValues.Oversample]};

const {browser, url, close} = await start(folder);
try {
  const page = await openPage(browser, url + 'wam-host/index.html');
  const demo = join(work, `demo-${rate}.wav`);
  run(['demo', '-o', demo, '--rate', String(rate), '--bits', '32']);
  const result = await page.evaluate(async (demoText, wamValues, settings) => {
    const bytes = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0)).buffer;
    const base64 = (buffer) => {
      const file = new Uint8Array(buffer);
      let text = '';
      for (let k = 0; k < file.length; k += 0x8000) text += String.fromCharCode(...file.subarray(k, k + 0x8000));
      return btoa(text);
    };
    const {readWav, writeFloatWav} = await import('../js/wav.js');
    const {renderOffline} = await import('../js/offline-render.js');
    const input = readWav(bytes(demoText));
    const wam = await window.renderWithWam('../wam/index.js', input.channels[0], input.rate, wamValues);
    const wasm = await (await fetch('../Tapweave2.wasm')).arrayBuffer();
    const direct = await renderOffline(wasm, input.channels[0], input.rate, settings);
    // Bad choice values, each set must resolve (a distant backstop tells a hang apart).
    const clip = input.channels[0].subarray(0, 8192);
    const hang = (ms) => new Promise((_, reject) => setTimeout(() => reject(new Error('no answer')), ms));
    const bad = [];
    for (const [values, same] of [
      [{Oversample: NaN}, {}], [{Oversample: Infinity}, {}], [{Mode: -Infinity}, {}],
      [{Polarity: 7.5}, {Polarity: 1}], [{Oversample: -3}, {Oversample: 0}],
      [{Oversample: 2.4}, {Oversample: 2}]]) {
      const label = JSON.stringify(values, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v));
      try {
        const got = await Promise.race([window.renderWithWam('../wam/index.js', clip, input.rate, values), hang(60000)]);
        const want = await window.renderWithWam('../wam/index.js', clip, input.rate, same);
        if (!got.output.every((v, k) => Object.is(v, want.output[k]))) bad.push(label + ': renders otherwise than ' + JSON.stringify(same));
      } catch (error) {
        bad.push(label + ': ' + (error.message || error));
      }
    }
    return {
      parameters: Object.values(wam.parameters).map((p) => ({id: p.id, type: p.type, minValue: p.minValue,
        maxValue: p.maxValue, defaultValue: p.defaultValue, choices: p.choices})),
      wam: base64(writeFloatWav([wam.output], input.rate)),
      direct: base64(writeFloatWav([direct], input.rate)),
      bad,
    };
  }, toBase64(readFileSync(demo)), wamValues, settings);

  for (const problem of result.bad) fail('a bad choice value: ' + problem);
  const {ports} = await import(join(folder, 'js', 'module-pins.js'));
  const expected = ports.filter((p) => p.kind >= 2 && p.kind <= 5).map((p) => p.symbol).join(' ');
  const listed = result.parameters.map((p) => p.id).join(' ');
  if (listed !== expected) fail(`the WAM lists parameters "${listed}", the pins are "${expected}"`);
  for (const p of result.parameters) {
    console.log(`parameter ${p.id}: ${p.type} ${p.minValue}..${p.maxValue} default ${p.defaultValue}` +
                (p.choices.length ? ` [${p.choices.join(', ')}]` : ''));
  }
  const wamFile = join(work, 'wam.wav');
  const directFile = join(work, 'direct.wav');
  const reference = join(work, 'reference.wav');
  writeFileSync(wamFile, fromBase64(result.wam));
  writeFileSync(directFile, fromBase64(result.direct));
  const sets = Object.entries(settings).flatMap(([k, v]) => ['--set', `${k}=${v}`]);
  run(['render', qvp, '-i', demo, '-o', reference, '--tail', '0', '--bits', '32', ...sets]);
  for (const [label, other] of [['the direct worklet', directFile], ['qvhost render', reference]]) {
    try {
      run(['compare', other, wamFile]);
      console.log(`same: the WAM's render and ${label}`);
    } catch (error) {
      fail(`the WAM's render differs from ${label}:\n${error.stdout}`);
    }
  }
  if (page.problems.length) fail('console errors:\n  ' + page.problems.join('\n  '));
} catch (error) {
  fail(error.stack || String(error));
} finally {
  await close();
}
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: the WAM host loads, lists, sets and renders');
process.exit(failures ? 1 : 0);
