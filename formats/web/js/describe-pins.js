// Build-time tool: writes the pins of a kit module's WebAssembly build as a JavaScript module,
// read from a throw-away instance's pin descriptions (as the LV2 Turtle is written), so that
// the AudioWorkletProcessor can declare its parameters before any instance exists.
//
// usage: node describe-pins.js MODULE.wasm OUTPUT.js
import {readFileSync, writeFileSync} from 'node:fs';

import {describePorts, instantiate} from './qvweb-core.js';

const [wasmPath, outputPath] = process.argv.slice(2);
if (!wasmPath || !outputPath) {
  console.error('usage: node describe-pins.js MODULE.wasm OUTPUT.js');
  process.exit(2);
}
const wasm = instantiate(new WebAssembly.Module(readFileSync(wasmPath)));
const handle = wasm.qvweb_create(44100);
if (!handle) {
  console.error('describe-pins: the module refused to start');
  process.exit(1);
}
const ports = describePorts(wasm, handle);
wasm.qvweb_destroy(handle);
writeFileSync(outputPath,
              '// Written by describe-pins.js from the module\'s pin descriptions; do not edit.\n' +
                  'export const ports = ' + JSON.stringify(ports, null, 1) + ';\n');
