// The worklet's process() allocates nothing and frees nothing in the module's WebAssembly, over
// a table of control changes: every oversampling factor to every other (each held two quanta,
// so that each change is built and swapped in), a factor changed at every quantum, and the
// flags and the page's bypass gains toggled at every quantum. The wasm counts every malloc,
// free, calloc, realloc and aligned allocation made while process() runs; zero is the only
// passing figure. It also checks that the changes were built (outside process()) and that the
// output stays finite.
//
// usage: node web_realtime.mjs WORKDIR [rebuild-in-process]
// The planted fault builds the changed instance inside process(); the run must then fail.
import {mkdirSync} from 'node:fs';

import {openPage, start} from './browser.mjs';

const [work, plant] = process.argv.slice(2);
mkdirSync(work, {recursive: true});
const rate = 96000;
const quantum = 128;
const factors = [1, 2, 4, 8, 16];

// The table: [quantum index, symbol, value] rows.
function changeTable() {
  const rows = [];
  let q = 0;
  for (const from of factors) {
    for (const to of factors) {
      if (from === to) continue;
      rows.push([q, 'Oversample', from], [q + 2, 'Oversample', to]);
      q += 4;
    }
  }
  for (let k = 0; k < 60; ++k, ++q) {
    rows.push([q, 'Oversample', factors[(k * 3) % factors.length]]);
    rows.push([q, 'Polarity', k % 2], [q, 'Mode', (k >> 1) % 2], [q, 'bypass', k % 2]);
  }
  return {rows, quanta: q + 4};
}

const {rows, quanta} = changeTable();
const {browser, url, close} = await start();
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};
try {
  const page = await openPage(browser, url + 'index.html');
  const result = await page.evaluate(async (rows, quanta, rate, quantum, faults) => {
    const {createNode, closeNode} = await import('./js/offline-render.js');
    const wasm = await (await fetch('./Tapweave2.wasm')).arrayBuffer();
    const frames = quanta * quantum;
    const context = new OfflineAudioContext(1, frames, rate);
    const noise = new AudioBuffer({length: frames, numberOfChannels: 1, sampleRate: rate});
    const data = noise.getChannelData(0);
    let seed = 12345;
    for (let i = 0; i < frames; ++i) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      data[i] = (seed / 4294967296) * 2 - 1;
    }
    const source = new AudioBufferSourceNode(context, {buffer: noise});
    const node = await createNode(context, wasm, {}, faults);
    // The page's bypass A/B: the processor keeps running while wet and dry gains swap.
    const wet = new GainNode(context, {gain: 1});
    const dry = new GainNode(context, {gain: 0});
    source.connect(node).connect(wet).connect(context.destination);
    source.connect(dry).connect(context.destination);
    for (const [q, symbol, value] of rows) {
      const at = (q * quantum) / rate;
      if (symbol === 'bypass') {
        wet.gain.setValueAtTime(1 - value, at);
        dry.gain.setValueAtTime(value, at);
      } else {
        node.parameters.get(symbol).setValueAtTime(value, at);
      }
    }
    source.start(0);
    const rendered = await context.startRendering();
    const counted = await new Promise((resolve) => {
      node.port.onmessage = (event) => {
        if (event.data.type === 'count') resolve(event.data);
      };
      node.port.postMessage({type: 'count'});
    });
    closeNode(node);
    const out = rendered.getChannelData(0);
    return {...counted, finite: out.every(Number.isFinite)};
  }, rows, quanta, rate, quantum, plant === 'rebuild-in-process' ? {rebuildInProcess: true} : {});
  console.log(`${result.quanta} quanta at ${rate} Hz, ${rows.length} control changes: ` +
              `${result.allocations} allocations or frees inside process(), ` +
              `${result.builds} fresh instances built`);
  if (result.allocations !== 0) {
    fail(`allocations inside process(): ${result.allocations}`);
  }
  if (result.quanta < quanta) fail(`only ${result.quanta} of ${quanta} quanta processed`);
  // Each of the 20 factor pairs changes the factor twice, two quanta apart.
  if (!(result.builds >= 40)) fail(`only ${result.builds} fresh instances were built`);
  if (!result.finite) fail('a non-finite sample in the output');
  if (page.problems.length) fail('console errors:\n' + page.problems.join('\n'));
} finally {
  await close();
}
console.log(failures ? `FAIL: ${failures} problems` :
                       'PASS: nothing allocated or freed inside process()');
process.exit(failures ? 1 : 0);
