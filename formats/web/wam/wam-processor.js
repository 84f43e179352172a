// The WAM 2 processor of the module: the SDK's WamProcessor (from the WAM environment of the
// AudioWorklet) over one instance of the module's WebAssembly. Parameters come from the pins as
// the page's and the LV2 plug-in's do: a control on the host's scale is a float parameter with
// the pin's range and default; a choice is a WAM choice whose index stands for the listed
// value; a flag is a boolean. Each processing slice (the SDK cuts a quantum at automation
// events) runs through the record's process entry; destroy sends OP_CLOSE.
import {ports} from '../js/module-pins.js';
import {instantiate, isSetting, PortKind, WebInstance} from '../js/qvweb-core.js';

const moduleId = 'tapweave2.wam.Tapweave2';
const {WamProcessor} = globalThis.webAudioModules.getModuleScope(moduleId);
const settings = ports.filter(isSetting);

/** The WAM parameter description of a setting pin. */
function parameterInfo(port) {
  switch (port.kind) {
    case PortKind.Choice: {
      return {type: 'choice', label: port.name, choices: port.choices.map((c) => c.label),
              defaultValue: defaultIndex(port)};
    }
    case PortKind.Flag:
      return {type: 'boolean', label: port.name, defaultValue: port.default};
    case PortKind.Word32:
      return {type: 'int', label: port.name, defaultValue: port.default, minValue: port.minimum,
              maxValue: port.maximum};
    default:
      return {type: 'float', label: port.name, defaultValue: port.default,
              minValue: port.minimum, maxValue: port.maximum};
  }
}

/** A choice's index for a WAM value: the nearest index, or null when the value is no number. */
function choiceIndex(port, value) {
  if (!Number.isFinite(value)) return null;
  return Math.min(port.choices.length - 1, Math.max(0, Math.round(value)));
}

/** The port's default as a WAM choice index. */
function defaultIndex(port) {
  return Math.max(0, port.choices.findIndex((choice) => choice.value === port.default));
}

/**
 * Updates as the processor takes them: a choice's value that is not one of its indexes is
 * held to the nearest one, and one that is not a finite number is refused (the parameter keeps
 * its value), so that a bad value can neither throw in the audio thread nor leave the host's
 * request unanswered.
 */
function saneUpdates(updates) {
  const sane = {};
  for (const [id, update] of Object.entries(updates || {})) {
    const port = settings.find((p) => p.symbol === id);
    if (!port || port.kind !== PortKind.Choice || update.normalized) {
      sane[id] = update;
      continue;
    }
    const index = choiceIndex(port, update.value);
    if (index !== null) sane[id] = {...update, value: index};
  }
  return sane;
}

class Tapweave2WamProcessor extends WamProcessor {
  constructor(options) {
    super(options);
    const wasm = instantiate(new WebAssembly.Module(options.processorOptions.wasm));
    this.instance = new WebInstance(wasm, sampleRate, 128);
    this.instance.activate();  // at the pins' defaults, as the parameters start
    this.opened = Float32Array.from(this.instance.controls);
    this.started = false;
    this.serviceQueued = false;
    this.serviceTask = () => {
      this.serviceQueued = false;
      if (this.instance) this.instance.service();
    };
  }

  _generateWamParameterInfo() {
    const {WamParameterInfo} = globalThis.webAudioModules.getModuleScope(moduleId);
    const info = {};
    for (const port of settings) info[port.symbol] = new WamParameterInfo(port.symbol, parameterInfo(port));
    return info;
  }

  // The parameters' values into the heap floats the module's adapter reads: a choice's index
  // as its listed value.
  writeSettings() {
    const controls = this.instance.controls;
    for (let i = 0; i < settings.length; ++i) {
      const port = settings[i];
      const value = this._parameterState[port.symbol].value;
      if (port.kind !== PortKind.Choice) {
        controls[port.index] = value;
        continue;
      }
      const index = choiceIndex(port, value);
      controls[port.index] = port.choices[index === null ? defaultIndex(port) : index].value;
    }
  }

  // Values a host sets before the first quantum (in the port's message handler, outside
  // processing) are the ones the instance starts with: it is opened anew when they differ.
  _setParameterValues(updates, interpolate) {
    super._setParameterValues(saneUpdates(updates), interpolate);
    if (this.started || !this.instance) return;
    this.writeSettings();
    const controls = this.instance.controls;
    if (controls.every((value, i) => Object.is(value, this.opened[i]))) return;
    this.instance.reopen();
    this.opened = Float32Array.from(this.instance.controls);
  }

  _process(startSample, endSample, inputs, outputs) {
    const instance = this.instance;
    if (!instance || endSample <= startSample) return;
    this.started = true;
    if (instance.buffer !== instance.wasm.memory.buffer) instance.renewViews();
    const input = inputs[0] && inputs[0][0];
    const output = outputs[0][0];
    this.writeSettings();
    const frames = endSample - startSample;
    for (let k = 0; k < frames; ++k) instance.input[k] = input ? input[startSample + k] : 0;
    instance.run(frames);
    for (let k = 0; k < frames; ++k) output[startSample + k] = instance.output[k];
    // A changed "Oversample" is built after this quantum, outside the processing call (see
    // qvweb-processor.js); the next run swaps it in.
    if (!this.serviceQueued && instance.needsService()) {
      this.serviceQueued = true;
      Promise.resolve().then(this.serviceTask);
    }
  }

  destroy() {
    if (this.instance) this.instance.close();
    this.instance = null;
    super.destroy();
  }
}

registerProcessor(moduleId, Tapweave2WamProcessor);
