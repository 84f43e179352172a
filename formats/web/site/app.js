// The page: a signal (the demo or the person's own file) through the module's AudioWorklet,
// a control per pin, bypass A/B, the impulse and magnitude responses computed by the same
// WebAssembly, and "render and download" as a 32-bit float WAV. Every failure shows a message.
import {ports} from './js/module-pins.js';
import {closeNode, createNode, renderOffline} from './js/offline-render.js';
import {loadPresets} from './js/presets.js';
import {instantiate, isSetting, PortKind, WebInstance} from './js/qvweb-core.js';
import {rateRefusal, statedRate} from './js/audio-rate.js';
import {readWav, writeFloatWav} from './js/wav.js';

const query = new URLSearchParams(location.search);
/** The longest signal the page holds, in seconds (a query may lower it). */
const maxSeconds = Number(query.get('maxSeconds')) || 600;
/** A deliberate fault for the tests' planted runs: ?swap=A,B feeds setting A to pin B and B to A. */
const faults = query.get('swap') ? {swap: query.get('swap').split(',')} : {};
const demoRate = 48000;
const responseFrames = 8192;

const $ = (id) => document.getElementById(id);
const state = {wasmBytes: null, wasm: null, signal: null, rate: demoRate, name: 'demo',
               values: {}, live: null, presets: []};
window.tapweave = state;  // for the browser tests and the curious

function showMessage(text, kind = 'error') {
  const box = $('message');
  box.textContent = text;
  box.className = kind;
  box.hidden = false;
}
function clearMessage() {
  $('message').hidden = true;
}

// ----- controls --------------------------------------------------------------------------

// Tap lengths and other ranges over two decades move on a log scale.
const isLog = (port) => port.kind === PortKind.Control && port.minimum > 0 &&
                        port.maximum / port.minimum >= 100;
const steps = 1000;
function toSlider(port, value) {
  if (isLog(port)) {
    return Math.round(steps * Math.log(value / port.minimum) / Math.log(port.maximum / port.minimum));
  }
  return Math.round(steps * (value - port.minimum) / (port.maximum - port.minimum));
}
function fromSlider(port, position) {
  const t = position / steps;
  const raw = isLog(port) ? port.minimum * Math.pow(port.maximum / port.minimum, t) :
                            port.minimum + t * (port.maximum - port.minimum);
  return Number(raw.toPrecision(3));  // a figure a person would type
}

function makeControl(port) {
  const row = document.createElement('div');
  row.className = 'pin';
  const label = document.createElement('label');
  label.textContent = port.name;
  label.htmlFor = 'pin-' + port.symbol;
  let input;
  const shown = document.createElement('output');
  if (port.kind === PortKind.Choice) {
    input = document.createElement('select');
    for (const choice of port.choices) {
      input.add(new Option(choice.label, String(choice.value), false,
                           choice.value === port.default));
    }
    input.addEventListener('change', () => setValue(port, Number(input.value)));
  } else if (port.kind === PortKind.Flag) {
    input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = port.default !== 0;
    input.addEventListener('change', () => setValue(port, input.checked ? 1 : 0));
  } else {
    input = document.createElement('input');
    input.type = 'range';
    input.min = 0;
    input.max = steps;
    input.value = toSlider(port, port.default);
    input.dataset.scale = isLog(port) ? 'log' : 'linear';
    input.addEventListener('input', () => setValue(port, fromSlider(port, input.value)));
    shown.textContent = String(port.default);
  }
  input.id = 'pin-' + port.symbol;
  input.dataset.symbol = port.symbol;
  input.dataset.minimum = port.minimum;
  input.dataset.maximum = port.maximum;
  input.dataset.default = port.default;
  row.append(label, input, shown);
  port.shown = shown;
  return row;
}

// A control shows `value` (after a preset moved it).
function showValue(port, value) {
  const input = $('pin-' + port.symbol);
  if (port.kind === PortKind.Choice) {
    input.value = String(value);
  } else if (port.kind === PortKind.Flag) {
    input.checked = value !== 0;
  } else {
    input.value = toSlider(port, value);
  }
}

// A factory preset: its pins get its values, every other pin its default.
function applyPreset() {
  const preset = state.presets.find((p) => p.name === $('preset').value);
  $('preset-why').textContent = preset ? preset.why : '';
  for (const port of ports.filter(isSetting)) {
    const value = preset && port.symbol in preset.values ? preset.values[port.symbol] : port.default;
    showValue(port, value);
    setValue(port, value);
  }
}

function setValue(port, value) {
  state.values[port.symbol] = value;
  if (port.shown && port.kind === PortKind.Control) port.shown.textContent = String(value);
  if (state.live) state.live.node.parameters.get(port.symbol).value = value;
  scheduleResponse();
}

// ----- responses -------------------------------------------------------------------------

let responsePending = false;
function scheduleResponse() {
  if (responsePending) return;
  responsePending = true;
  requestAnimationFrame(() => {
    responsePending = false;
    try {
      drawResponse();
    } catch (error) {
      showMessage('The response could not be drawn: ' + (error.message || error));
    }
  });
}

// The impulse through a fresh instance of the same WebAssembly, 128 frames at a time as the
// worklet runs it. As `qvhost plot` measures it, the impulse follows a short silence in which
// the module settles its controls (a fresh instance holds a first sample that arrives with
// its controls).
const settleFrames = 64;
function impulseResponse() {
  const instance = new WebInstance(state.wasm, state.rate, 128);
  try {
    for (const port of ports.filter(isSetting)) {
      instance.controls[port.index] = state.values[port.symbol] ?? port.default;
    }
    instance.activate();
    const response = new Float32Array(responseFrames);
    for (let at = -settleFrames; at < responseFrames; at += 128) {
      instance.input.fill(0);
      if (at <= 0 && at + 128 > 0) instance.input[-at] = 1;
      instance.run(128);
      for (let k = 0; k < 128; ++k) {
        if (at + k >= 0 && at + k < responseFrames) response[at + k] = instance.output[k];
      }
    }
    return response;
  } finally {
    instance.close();
  }
}

function magnitudeDb(samples) {
  const n = samples.length;
  const re = Float64Array.from(samples);
  const im = new Float64Array(n);
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) [re[i], re[j]] = [re[j], re[i]];
  }
  for (let size = 2; size <= n; size <<= 1) {
    const angle = -2 * Math.PI / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; ++k) {
        const wr = Math.cos(angle * k), wi = Math.sin(angle * k);
        const a = start + k, b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
      }
    }
  }
  return Array.from({length: n / 2}, (_, k) => 10 * Math.log10(re[k] ** 2 + im[k] ** 2 + 1e-20));
}

function drawAxes(context, canvas, title) {
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = '#555';
  context.font = '12px sans-serif';
  context.fillText(title, 8, 14);
  context.strokeStyle = '#ddd';
  context.beginPath();
  context.moveTo(0, canvas.height / 2);
  context.lineTo(canvas.width, canvas.height / 2);
  context.stroke();
}

function drawResponse() {
  if (!state.wasm) return;
  const response = impulseResponse();
  state.response = response;
  const impulse = $('impulse'), ic = impulse.getContext('2d');
  const shownFrames = Math.min(responseFrames, Math.round(state.rate * 0.03));
  drawAxes(ic, impulse, 'impulse response, first 30 ms');
  const peak = Math.max(1e-9, ...response.subarray(0, shownFrames).map(Math.abs));
  ic.strokeStyle = '#1f5fa8';
  ic.beginPath();
  for (let i = 0; i < shownFrames; ++i) {
    const x = i / shownFrames * impulse.width;
    const y = impulse.height / 2 * (1 - 0.9 * response[i] / peak);
    if (i === 0) ic.moveTo(x, y); else ic.lineTo(x, y);
  }
  ic.stroke();

  const magnitude = $('magnitude'), mc = magnitude.getContext('2d');
  drawAxes(mc, magnitude, 'magnitude response, 20 Hz to ' + state.rate / 2000 + ' kHz, -60 to +20 dB');
  const db = magnitudeDb(response);
  const low = Math.log(20), high = Math.log(state.rate / 2);
  mc.strokeStyle = '#a8431f';
  mc.beginPath();
  for (let x = 0; x < magnitude.width; ++x) {
    const hz = Math.exp(low + (high - low) * x / magnitude.width);
    const value = db[Math.min(db.length - 1, Math.round(hz / state.rate * responseFrames))];
    const y = magnitude.height * (20 - Math.max(-60, Math.min(20, value))) / 80;
    if (x === 0) mc.moveTo(x, y); else mc.lineTo(x, y);
  }
  mc.stroke();
}

// ----- signals ---------------------------------------------------------------------------

async function demoSignal() {
  const module = await WebAssembly.compileStreaming(fetch('demo.wasm'));
  const demo = instantiate(module);
  const frames = demo.qvdemo_frames(demoRate);
  const address = demo.qvdemo_make(demoRate);
  const samples = new Float32Array(demo.memory.buffer, address, frames).slice();
  demo.qvdemo_free(address);
  return samples;
}

function describeSignal() {
  $('signal-info').textContent = `${state.name}: ${(state.signal.length / state.rate).toFixed(2)} s at ${state.rate} Hz` +
                                 (state.name === 'demo' ? '' : ' (mixed to mono)');
}

// The signal as it is now: play and download only while there is one.
function setSignal(signal, rate, name) {
  state.signal = signal;
  state.name = name;
  if (signal) {
    state.rate = rate;
    describeSignal();
  }
  $('play').disabled = !signal;
  $('download').disabled = !signal;
  scheduleResponse();
}

// No signal, for the reason shown: a file that could not be taken never leaves the one before
// it in place, where Play and "Render and download" would use it unannounced.
function refuseSignal(reason) {
  setSignal(null, state.rate, '');
  $('signal-info').textContent = 'No signal: choose the demo or another file.';
  showMessage(reason);
}

async function useDemo() {
  loads++;
  stop();
  clearMessage();
  setSignal(await demoSignal(), demoRate, 'demo');
}

function mono(channels) {
  if (channels.length === 1) return channels[0];
  const out = new Float32Array(channels[0].length);
  for (const channel of channels) {
    for (let i = 0; i < out.length; ++i) out[i] += channel[i] / channels.length;
  }
  return out;
}

// The browser decodes at the file's own rate when its header states one, so that nothing is
// resampled; otherwise at the demo's rate, and `note` says so. Throws with the reason.
async function decodeFile(name, bytes) {
  let decoded, stated;
  try {
    decoded = readWav(bytes.slice(0));  // a copy: decodeAudioData takes the bytes it is given
    stated = decoded ? {kind: 'WAV', rate: decoded.rate} : statedRate(bytes);
  } catch (error) {
    throw new Error(`"${name}" is a broken WAV file: ${error.message}.`);
  }
  const rate = stated ? stated.rate : demoRate;
  const refusal = rateRefusal(rate);
  if (refusal) {
    throw new Error(`"${name}" is ${stated ? stated.kind + ' ' : ''}at ${rate} Hz, a rate this ` +
                    `browser cannot play or render (${refusal}).`);
  }
  if (decoded) return decoded;
  let buffer;
  try {
    buffer = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes);
  } catch (error) {
    throw new Error(`"${name}" could not be decoded as audio (${error.message || error}). ` +
                    'Try a WAV, FLAC, Ogg or MP3 file.');
  }
  return {rate, note: stated ? '' : `The browser decoded "${name}" to ${rate} Hz: it does not ` +
                                    'tell the rate of the file itself, and this page reads it ' +
                                    'only from WAV, FLAC, Ogg and MP3 headers.',
          channels: Array.from({length: buffer.numberOfChannels}, (_, c) => buffer.getChannelData(c))};
}

// Why the module cannot run at `rate`, or null when it can.
function moduleRefusal(rate) {
  try {
    new WebInstance(state.wasm, rate, 128).close();
    return null;
  } catch (error) {
    return error.message || String(error);
  }
}

// Reads, checks and decodes a file: {signal, rate, note}, or throws with the reason.
async function loadFile(file) {
  const tooLong = (seconds) => new Error(`"${file.name}" is too long to hold: ${Math.round(seconds)} s; ` +
                                         `this page takes files of up to ${maxSeconds} s.`);
  // 32-bit stereo at 192 kHz is the largest a second of audio gets.
  if (file.size > maxSeconds * 192000 * 8 + 1e6) throw tooLong(file.size / (192000 * 8));
  const decoded = await decodeFile(file.name, await file.arrayBuffer());
  const frames = decoded.channels[0].length;
  if (frames === 0) throw new Error(`"${file.name}" holds no audio.`);
  if (frames / decoded.rate > maxSeconds) throw tooLong(frames / decoded.rate);
  const refusal = moduleRefusal(decoded.rate);
  if (refusal) throw new Error(`"${file.name}" cannot go through the module: ${refusal}.`);
  return {signal: mono(decoded.channels), rate: decoded.rate, note: decoded.note};
}

// Counts the signals asked for, so that a slow file does not replace one chosen after it.
let loads = 0;

async function useFile(file) {
  const load = ++loads;
  stop();
  clearMessage();
  setSignal(null, state.rate, '');
  $('signal-info').textContent = `reading "${file.name}"...`;
  let loaded;
  try {
    loaded = await loadFile(file);
  } catch (error) {
    if (load === loads) refuseSignal(error.message || String(error));
    return;
  }
  if (load !== loads) return;
  setSignal(loaded.signal, loaded.rate, file.name);
  if (loaded.note) showMessage(loaded.note, 'info');
}

// ----- playing and rendering -------------------------------------------------------------

async function play() {
  stop();
  clearMessage();
  if (!state.signal) return;
  let context;
  try {
    context = new AudioContext({sampleRate: state.rate, latencyHint: 'playback'});
    await context.resume();
    if (context.state !== 'running') throw new Error('the context stayed ' + context.state);
  } catch (error) {
    if (context) context.close().catch(() => {});
    // Some browsers play a narrower range of rates than they render.
    showMessage((error.name === 'NotSupportedError' ?
                 `This browser cannot play audio at ${state.rate} Hz` : 'The audio device refused to start') +
                ` (${error.message || error}). Render and download still work.`);
    return;
  }
  try {
    await startPlaying(context);
  } catch (error) {
    context.close().catch(() => {});
    showMessage('Playing failed: ' + (error.message || error));
  }
}

async function startPlaying(context) {
  const buffer = new AudioBuffer({length: state.signal.length, numberOfChannels: 1,
                                  sampleRate: state.rate});
  buffer.copyToChannel(state.signal, 0);
  const source = new AudioBufferSourceNode(context, {buffer, loop: true});
  const node = await createNode(context, state.wasmBytes, state.values, faults);
  const wet = new GainNode(context, {gain: $('bypass').checked ? 0 : 1});
  const dry = new GainNode(context, {gain: $('bypass').checked ? 1 : 0});
  source.connect(node).connect(wet).connect(context.destination);
  source.connect(dry).connect(context.destination);
  source.start();
  state.live = {context, node, wet, dry};
  $('play').disabled = true;
  $('stop').disabled = false;
}

function stop() {
  if (!state.live) return;
  closeNode(state.live.node);
  state.live.context.close();
  state.live = null;
  $('play').disabled = !state.signal;
  $('stop').disabled = true;
}

function bypass() {
  if (!state.live) return;
  const on = $('bypass').checked;
  state.live.wet.gain.value = on ? 0 : 1;
  state.live.dry.gain.value = on ? 1 : 0;
}

async function download() {
  if (!state.signal) return;
  $('download').disabled = true;
  try {
    const rendered =
        await renderOffline(state.wasmBytes, state.signal, state.rate, state.values, faults);
    state.rendered = rendered;
    const blob = new Blob([writeFloatWav([rendered], state.rate)], {type: 'audio/wav'});
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'tapweave2-' + state.name.replace(/\.[^.]*$/, '') + '.wav';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (error) {
    showMessage('The render failed: ' + (error.message || error));
  } finally {
    $('download').disabled = !state.signal;
  }
}

// ----- start -----------------------------------------------------------------------------

async function main() {
  if (typeof AudioWorkletNode === 'undefined' || typeof OfflineAudioContext === 'undefined' ||
      typeof WebAssembly === 'undefined') {
    showMessage('This browser cannot run Tapweave2: it has no AudioWorklet or WebAssembly. ' +
                'A current Chromium, Firefox or Safari has both.');
    document.querySelectorAll('button, input, select').forEach((e) => { e.disabled = true; });
    return;
  }
  state.wasmBytes = await (await fetch('Tapweave2.wasm')).arrayBuffer();
  state.wasm = instantiate(await WebAssembly.compile(state.wasmBytes));
  for (const port of ports.filter(isSetting)) {
    state.values[port.symbol] = port.default;
    $('pins').append(makeControl(port));
  }
  state.presets = await loadPresets('Tapweave2.presets').catch((error) => {
    showMessage('The presets could not be read: ' + error.message);
    return [];
  });
  for (const preset of state.presets) $('preset').add(new Option(preset.name, preset.name));
  $('preset').addEventListener('change', applyPreset);
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', stop);
  $('bypass').addEventListener('change', bypass);
  $('download').addEventListener('click', download);
  $('file').addEventListener('change', () => {
    if ($('file').files[0]) {
      document.querySelector('input[value=file]').checked = true;
      useFile($('file').files[0]);
    }
  });
  document.querySelector('input[value=demo]').addEventListener('change', () => useDemo());
  await useDemo();
  document.body.dataset.ready = 'yes';
}

main().catch((error) => showMessage('The page could not start: ' + (error.message || error)));
