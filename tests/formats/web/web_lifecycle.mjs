// Closing an instance (OP_CLOSE through qvweb_destroy, as the worklet does when its node is
// done) gives back everything the instance took: many instances at 16x oversampling, 96 kHz,
// one after another, each run and closed, leave the WebAssembly heap where the first left it.
// Also: a rate the module cannot use makes no instance, and a closed instance stays closed.
//
// usage: node web_lifecycle.mjs MODULE.wasm [leak]   (leak: the planted fault, no OP_CLOSE)
import {readFileSync} from 'node:fs';
import {resolve} from 'node:path';

const [wasmPath, plant] = process.argv.slice(2);
const core = await import(resolve(process.env.QVWEB_CORE));
const wasm = core.instantiate(new WebAssembly.Module(readFileSync(wasmPath)));
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};

function oneInstance() {
  const instance = new core.WebInstance(wasm, 96000, 128);
  const oversample = instance.ports.find((p) => p.symbol === 'Oversample');
  instance.controls[oversample.index] = 16;
  instance.activate();
  instance.input.fill(0.5);
  instance.run(128);
  if (plant === 'leak') {
    instance.handle = 0;  // dropped without OP_CLOSE
  } else {
    instance.close();
  }
}

oneInstance();
const settled = wasm.memory.buffer.byteLength;
for (let i = 0; i < 30; ++i) oneInstance();
const after = wasm.memory.buffer.byteLength;
console.log(`heap after the first instance ${settled} bytes, after 30 more ${after} bytes`);
if (after > settled) fail(`closed instances left the heap growing (${settled} -> ${after} bytes)`);

for (const rate of [0, -44100, NaN, 1e9]) {
  if (wasm.qvweb_create(rate) !== 0) fail(`an instance was made at ${rate} Hz`);
}
const closed = new core.WebInstance(wasm, 44100, 128);
closed.close();
closed.close();
if (closed.handle !== 0) fail('a closed instance kept its handle');
if (wasm.qvweb_port_count(0) !== 0 || wasm.qvweb_port_kind(0, 0) !== -1) {
  fail('a null instance answered for ports');
}
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: every instance closes');
process.exit(failures ? 1 : 0);
