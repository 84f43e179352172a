// The WebAssembly module of a kit module, seen from JavaScript: instantiating it without any
// runtime glue, one instance's ports as plain descriptions, and the buffers an instance reads
// and writes on the wasm heap. Used alike by the AudioWorkletProcessor, the page (impulse and
// magnitude responses) and the build's description of the pins; it allocates only when an
// instance is made and when the heap grows.

/** Port kinds, as qvweb_port_kind answers them. */
export const PortKind = Object.freeze({
  AudioIn: 0,
  AudioOut: 1,
  Control: 2,
  Choice: 3,
  Flag: 4,
  Word32: 5,
  OutputControl: 6,
});

// The few WASI calls the C library names: nothing in the module writes to a file or exits, so
// they answer as a system that refuses. The clock is named only by the instance core's wait for a
// builder on another thread, which the browser build never has.
function wasiStandIns() {
  return {
    wasi_snapshot_preview1: {proc_exit: () => {}, fd_write: () => 52, clock_time_get: () => 52},
    env: {emscripten_notify_memory_growth: () => {}},
  };
}

/** Instantiates `module` (a WebAssembly.Module) synchronously; answers its exports. */
export function instantiate(module) {
  const instance = new WebAssembly.Instance(module, wasiStandIns());
  if (instance.exports._initialize) instance.exports._initialize();
  return instance.exports;
}

function readText(wasm, address) {
  if (!address) return '';
  const bytes = new Uint8Array(wasm.memory.buffer);
  let end = address;
  while (bytes[end] !== 0) ++end;
  // An AudioWorkletGlobalScope has no TextDecoder; pin texts are UTF-8.
  let text = '';
  for (let i = address; i < end; ++i) text += '%' + bytes[i].toString(16).padStart(2, '0');
  return decodeURIComponent(text);
}

/** A choice list "label=value,..." as [{label, value}]: the value follows the last '='. */
export function parseChoices(text) {
  if (!text) return [];
  return text.split(',').map((item) => {
    const eq = item.lastIndexOf('=');
    return {label: item.slice(0, eq), value: Number(item.slice(eq + 1))};
  });
}

/** The ports of a fresh instance, from its pin descriptions. */
export function describePorts(wasm, handle) {
  const ports = [];
  const count = wasm.qvweb_port_count(handle);
  for (let i = 0; i < count; ++i) {
    const kind = wasm.qvweb_port_kind(handle, i);
    const extra = readText(wasm, wasm.qvweb_port_extra(handle, i));
    ports.push({
      index: i,
      name: readText(wasm, wasm.qvweb_port_name(handle, i)),
      symbol: readText(wasm, wasm.qvweb_port_symbol(handle, i)),
      kind,
      minimum: wasm.qvweb_port_value(handle, i, 0),
      maximum: wasm.qvweb_port_value(handle, i, 1),
      default: wasm.qvweb_port_value(handle, i, 2),
      choices: kind === PortKind.Choice ? parseChoices(extra) : [],
    });
  }
  return ports;
}

/** True for the ports a host sets: controls, choices, flags and words. */
export function isSetting(port) {
  return port.kind >= PortKind.Control && port.kind <= PortKind.Word32;
}

/**
 * One instance with its buffers: `frames` frames of audio in and out and one float per port,
 * all on the wasm heap. `control(i)` is written on the host's scale before a run.
 */
export class WebInstance {
  constructor(wasm, rate, frames) {
    this.wasm = wasm;
    this.frames = frames;
    this.handle = wasm.qvweb_create(rate);
    if (!this.handle) throw new Error('the module refused to start at ' + rate + ' Hz');
    this.ports = describePorts(wasm, this.handle);
    this.audioIn = this.ports.findIndex((p) => p.kind === PortKind.AudioIn);
    this.audioOut = this.ports.findIndex((p) => p.kind === PortKind.AudioOut);
    this.inAddress = wasm.qvweb_alloc(frames * 4);
    this.outAddress = wasm.qvweb_alloc(frames * 4);
    this.controlAddress = wasm.qvweb_alloc(Math.max(1, this.ports.length) * 4);
    if (!this.inAddress || !this.outAddress || !this.controlAddress) {
      throw new Error('out of memory');
    }
    this.renewViews();
    for (const port of this.ports) this.controls[port.index] = port.default;
    for (const port of this.ports) {
      if (isSetting(port)) {
        wasm.qvweb_connect(this.handle, port.index, this.controlAddress + 4 * port.index);
      }
    }
    if (this.audioIn >= 0) wasm.qvweb_connect(this.handle, this.audioIn, this.inAddress);
    if (this.audioOut >= 0) wasm.qvweb_connect(this.handle, this.audioOut, this.outAddress);
  }

  // Views of the heap; a grown heap (a larger oversampling factor) detaches the old ones.
  renewViews() {
    const buffer = this.wasm.memory.buffer;
    this.buffer = buffer;
    this.input = new Float32Array(buffer, this.inAddress, this.frames);
    this.output = new Float32Array(buffer, this.outAddress, this.frames);
    this.controls = new Float32Array(buffer, this.controlAddress, Math.max(1, this.ports.length));
  }

  /**
   * Opens the module with the controls as they are now written (call once they are set and
   * before the first run): a fresh instance starts with its settings from the first sample.
   */
  activate() {
    this.wasm.qvweb_activate(this.handle);
    if (this.buffer !== this.wasm.memory.buffer) this.renewViews();
  }

  /**
   * Before the first run only: a fresh instance opened with the controls as they are now,
   * in place of the one activate() opened (when a host sets its values after creating it).
   */
  reopen() {
    this.wasm.qvweb_deactivate(this.handle);
    this.activate();
  }

  /** True when a changed setting waits for service() to build a fresh instance (or close one). */
  needsService() {
    return this.handle !== 0 && this.wasm.qvweb_needs_service(this.handle) !== 0;
  }

  /**
   * Builds the fresh instance a changed rebuild setting asked for (the next run swaps it in)
   * and closes the one it replaced; true when it built one. It allocates: never call it from
   * inside process().
   */
  service() {
    if (!this.needsService()) return false;
    const built = this.wasm.qvweb_service(this.handle) !== 0;
    if (this.buffer !== this.wasm.memory.buffer) this.renewViews();
    return built;
  }

  /** Runs `frames` (at most the instance's) frames of `this.input` into `this.output`. */
  run(frames) {
    if (this.buffer !== this.wasm.memory.buffer) this.renewViews();
    this.wasm.qvweb_run(this.handle, frames);
    if (this.buffer !== this.wasm.memory.buffer) this.renewViews();
  }

  /** OP_CLOSE and the buffers go; the instance is unusable afterwards. */
  close() {
    if (!this.handle) return;
    this.wasm.qvweb_destroy(this.handle);
    this.wasm.qvweb_free(this.inAddress);
    this.wasm.qvweb_free(this.outAddress);
    this.wasm.qvweb_free(this.controlAddress);
    this.handle = 0;
  }
}
