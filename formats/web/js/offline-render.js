// Offline renders through the module's AudioWorkletProcessor: the same graph the page plays
// (a buffer source into the processor), run by an OfflineAudioContext at the signal's rate, so
// no sample is resampled or mixed on the way.

const processorUrl = new URL('./qvweb-processor.js', import.meta.url);

/**
 * The processor's node in `context` with `values` (symbol -> figure on the host's scale) set
 * before the first quantum. `faults` plants a deliberate fault for the tests: {swap: [a, b]}
 * feeds setting a's value to pin b and b's to a; {skipEvery: n} leaves every n-th quantum
 * unprocessed; {rebuildInProcess: true} builds a changed instance inside process().
 */
export async function createNode(context, wasmBytes, values = {}, faults = {}) {
  await context.audioWorklet.addModule(processorUrl);
  const node = new AudioWorkletNode(context, 'qvweb-processor', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    channelInterpretation: 'speakers',
    parameterData: values,
    processorOptions: {
      wasm: wasmBytes,
      swap: faults.swap,
      skipEvery: faults.skipEvery,
      rebuildInProcess: faults.rebuildInProcess,
    },
  });
  const ready = new Promise((resolve, reject) => {
    node.port.onmessage = (event) => {
      if (event.data.type === 'ready') resolve(event.data.ports);
      if (event.data.type === 'error') reject(new Error(event.data.message));
    };
  });
  for (const [symbol, value] of Object.entries(values)) {
    const param = node.parameters.get(symbol);
    if (!param) throw new Error('no parameter ' + symbol);
    param.value = value;
  }
  node.qvPorts = await ready;
  return node;
}

/** Sends OP_CLOSE to the node's instance. */
export function closeNode(node) {
  node.port.postMessage({type: 'close'});
}

/** `samples` (one channel) at `rate` through the module: a Float32Array of the same length. */
export async function renderOffline(wasmBytes, samples, rate, values = {}, faults = {}) {
  const context = new OfflineAudioContext(1, samples.length, rate);
  const buffer = new AudioBuffer({length: samples.length, numberOfChannels: 1, sampleRate: rate});
  buffer.copyToChannel(samples, 0);
  const source = new AudioBufferSourceNode(context, {buffer});
  const node = await createNode(context, wasmBytes, values, faults);
  source.connect(node).connect(context.destination);
  source.start(0);
  const rendered = await context.startRendering();
  closeNode(node);
  return rendered.getChannelData(0);
}
