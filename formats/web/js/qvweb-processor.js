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
// process() allocates nothing and lets the module rebuild nothing: the settings given in
// parameterData are in place before the first quantum (the instance is opened with them here),
// and a later change of a setting that rebuilds the module's lines ("Oversample") only makes
// process() queue a microtask, which runs once process() has returned and builds a fresh
// instance with the new value while the old one has played this quantum; the next quantum
// starts on the fresh one. The worklet scope has no other thread: the build still takes its
// time on the render thread, between two quanta, so a large factor can cost a glitch there,
// but never inside process(). The heap views are renewed in that microtask when the heap grew.
// Every allocation and free the wasm makes during process() is counted; {type: 'count'} on
// the port answers {type: 'count', allocations}.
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
    this.rebuildInProcess = !!given.rebuildInProcess;  // a deliberate fault: build in process()
    this.serviceQueued = false;
    this.builds = 0;
    this.serviceTask = () => this.serviceNow();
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
    const initial = options.parameterData || {};
    for (let i = 0; i < this.symbols.length; ++i) {
      if (this.symbols[i] in initial) this.instance.controls[this.indexes[i]] = initial[this.symbols[i]];
    }
    this.instance.activate();
    this.port.onmessage = (event) => {
      if (!event.data) return;
      if (event.data.type === 'close') this.close();
      if (event.data.type === 'count') {
        const allocations = this.instance ? this.instance.wasm.qvweb_process_allocations() : -1;
        this.port.postMessage({type: 'count', allocations, quanta: this.quanta, builds: this.builds});
      }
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

  // Outside process(): builds what the last quantum asked for, closes what it replaced.
  serviceNow() {
    this.serviceQueued = false;
    if (this.instance && this.instance.service()) ++this.builds;
  }

  process(inputs, outputs, parameters) {
    const instance = this.instance;
    if (!instance) return false;
    instance.wasm.qvweb_process_begin();
    const going = this.processQuantum(instance, inputs, outputs, parameters);
    instance.wasm.qvweb_process_end();
    if (instance.needsService()) {
      if (this.rebuildInProcess) {
        instance.wasm.qvweb_process_begin();
        if (instance.service()) ++this.builds;
        instance.wasm.qvweb_process_end();
      } else if (!this.serviceQueued) {
        this.serviceQueued = true;
        Promise.resolve().then(this.serviceTask);
      }
    }
    return going;
  }

  processQuantum(instance, inputs, outputs, parameters) {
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
