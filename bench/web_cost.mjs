// The browser format's cost per frame against the native module, in one run: the module's
// WebAssembly under node's V8 (the engine of chromium) and the native .qvp under `qvhost bench`,
// one run of each in turn per configuration and round, 128-frame blocks (a render quantum) of
// 1 s of noise at 48 kHz; the fastest run of each counts.
//
// usage: node bench/web_cost.mjs QVHOST QVP WASM [ROUNDS]
import {execFileSync} from 'node:child_process';
import {readFileSync, statSync} from 'node:fs';
import {resolve} from 'node:path';

const [qvhost, qvp, wasmPath, roundsText] = process.argv.slice(2);
if (!wasmPath) {
  console.error('usage: node bench/web_cost.mjs QVHOST QVP WASM [ROUNDS]');
  process.exit(2);
}
const core = await import(resolve(import.meta.dirname ?? new URL('.', import.meta.url).pathname,
                                  '../formats/web/js/qvweb-core.js'));
const rounds = Number(roundsText) || 7;
const rate = 48000;
const configs = [
  {label: 'x1 multitap', sets: {Oversample: 1, Mode: 0}},
  {label: 'x4 multitap', sets: {Oversample: 4, Mode: 0}},
  {label: 'x16 multitap', sets: {Oversample: 16, Mode: 0}},
  {label: 'x16 independent, damping 5', sets: {Oversample: 16, Mode: 1, Damping: 5}},
];
const module = new WebAssembly.Module(readFileSync(wasmPath));

// Noise as qvhost bench feeds it (any noise will do: the cost does not depend on the values).
const noise = new Float32Array(rate);
let seed = 12345;
for (let i = 0; i < noise.length; ++i) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  noise[i] = (seed / 4294967296) * 2 - 1;
}

function wasmRun(sets) {
  const instance = new core.WebInstance(core.instantiate(module), rate, 128);
  for (const port of instance.ports) if (port.symbol in sets) instance.controls[port.index] = sets[port.symbol];
  instance.activate();  // opens the module with these settings: builds the lines
  instance.input.fill(0);
  instance.run(128);
  const start = process.hrtime.bigint();
  for (let at = 0; at + 128 <= noise.length; at += 128) {
    instance.input.set(noise.subarray(at, at + 128));
    instance.run(128);
  }
  const ns = Number(process.hrtime.bigint() - start);
  instance.close();
  return ns / noise.length;
}

function nativeRun(sets) {
  const args = ['bench', qvp, '--runs', '1', '--block', '128', '--rate', String(rate), '--json'];
  for (const [k, v] of Object.entries(sets)) args.push('--set', `${k}=${v}`);
  const stdio = ['ignore', 'pipe', 'ignore'];  // its notes on the settings are not wanted here
  return JSON.parse(execFileSync(qvhost, args, {encoding: 'utf8', stdio})).ns_per_sample.min;
}

const best = configs.map(() => ({wasm: Infinity, native: Infinity}));
for (let round = 0; round < rounds; ++round) {
  configs.forEach((config, i) => {
    best[i].wasm = Math.min(best[i].wasm, wasmRun(config.sets));
    best[i].native = Math.min(best[i].native, nativeRun(config.sets));
  });
}
console.log(`Tapweave2.wasm: ${statSync(wasmPath).size} bytes; ${rounds} rounds, fastest run counts`);
console.log('configuration                   wasm ns/frame  native ns/frame  wasm/native');
configs.forEach((config, i) => {
  const {wasm, native} = best[i];
  console.log(`${config.label.padEnd(32)}${wasm.toFixed(1).padStart(13)}${native.toFixed(1).padStart(17)}` +
              `${(wasm / native).toFixed(2).padStart(13)}`);
});
