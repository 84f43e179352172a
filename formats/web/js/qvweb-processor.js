// The AudioWorkletProcessor of a kit module ("qvweb-processor"): it instantiates the module's
// WebAssembly (bytes handed over in processorOptions.wasm), creates the instance at the
// context's rate, connects one heap float per setting and the audio buffers, and runs every
// render quantum through the record's process entry. A message {type: 'close'} on its port
// sends OP_CLOSE, after which the processor ends.
//
// Settings: one k-rate AudioParam per setting, named by its port symbol, with the range and
// default of the pins on the host's scale (module-pins.js, written at build time from the
// pins). An AudioParam holds a float; the module's adapter reads it as the shortest decimal that
// gives it, so 0.3 set here is 0.3 typed into the modular host.
//
// process() allocates nothing: the heap views are made when the instance is made and again
// only when the heap grows (a larger oversampling factor rebuilds the module's lines).
import {ports} from './module-pins.js';
import {instantiate, isSetting, WebInstance} from './qvweb-core.js';

const settings = ports.filter(isSetting);

class QvWebProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return settings.map((port) => ({
      name: port.symbol,
      defaultValue: port.default,
      minValue: port.minimum,
      maxValue: port.maximum,
      automationRate: 'k-rate',
    }));
  }

  constructor(options) {
    super();
    const given = options.processorOptions || {};
    this.quantum = 128;
    this.instance = null;
    this.skipEvery = given.skipEvery || 0;  // a deliberate fault, for the tests' planted runs
    this.swap = given.swap || null;         // a deliberate fault: [symbolA, symbolB]
    this.quanta = 0;
    try {
      const wasm = instantiate(new WebAssembly.Module(given.wasm));
      this.instance = new WebInstance(wasm, sampleRate, this.quantum);
    } catch (error) {
      this.port.postMessage({type: 'error', message: String(error && error.message || error)});
      return;
    }
    this.symbols = settings.map((port) => port.symbol);
    this.indexes = settings.map((port) => port.index);
    if (this.swap) {
      const a = this.symbols.indexOf(this.swap[0]);
      const b = this.symbols.indexOf(this.swap[1]);
      [this.indexes[a], this.indexes[b]] = [this.indexes[b], this.indexes[a]];
    }
    this.port.onmessage = (event) => {
      if (event.data && event.data.type === 'close') this.close();
    };
    this.port.postMessage({type: 'ready', ports: this.instance.ports});
  }

  close() {
    if (this.instance) this.instance.close();
    this.instance = null;
  }

  // The settings of this quantum into the heap floats the module's adapter reads.
  writeSettings(parameters) {
    const controls = this.instance.controls;
    for (let i = 0; i < this.symbols.length; ++i) {
      controls[this.indexes[i]] = parameters[this.symbols[i]][0];
    }
  }

  process(inputs, outputs, parameters) {
    const instance = this.instance;
    if (!instance) return false;
    if (instance.buffer !== instance.wasm.memory.buffer) instance.renewViews();
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0][0];
    const frames = Math.min(output.length, this.quantum);
    this.writeSettings(parameters);
    if (input && input.length === frames) {
      instance.input.set(input);
    } else {
      instance.input.fill(0);
    }
    ++this.quanta;
    if (this.skipEvery && this.quanta % this.skipEvery === 0) return true;
    instance.run(frames);
    output.set(instance.output);
    return true;
  }
}

registerProcessor('qvweb-processor', QvWebProcessor);
