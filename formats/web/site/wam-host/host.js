// A minimal WAM 2 host built with the WAM SDK: it sets up the WAM environment in an
// OfflineAudioContext, imports a plug-in by URL, lists its parameters, sets some and renders a
// signal through it. `window.renderWithWam` is what the browser test calls.
import {initializeWamHost} from '../wam/sdk/index.js';

/**
 * `samples` at `rate` through the WAM at `url` with `values` (parameter id -> value; a
 * choice's value is its index). Answers {parameters, output}.
 */
export async function renderWithWam(url, samples, rate, values = {}) {
  const context = new OfflineAudioContext(1, samples.length, rate);
  const [groupId] = await initializeWamHost(context);
  const {default: Wam} = await import(new URL(url, location.href).href);
  const wam = await Wam.createInstance(groupId, context);
  const node = wam.audioNode;
  const parameters = await node.getParameterInfo();
  const updates = {};
  for (const [id, value] of Object.entries(values)) {
    if (!parameters[id]) throw new Error('the plug-in has no parameter ' + id);
    updates[id] = {id, value, normalized: false};
  }
  await node.setParameterValues(updates);
  const buffer = new AudioBuffer({length: samples.length, numberOfChannels: 1, sampleRate: rate});
  buffer.copyToChannel(samples, 0);
  const source = new AudioBufferSourceNode(context, {buffer});
  source.connect(node).connect(context.destination);
  source.start(0);
  const rendered = await context.startRendering();
  node.destroy();
  return {parameters, output: rendered.getChannelData(0)};
}
window.renderWithWam = renderWithWam;

document.getElementById('load').addEventListener('click', async () => {
  const out = document.getElementById('out');
  try {
    const samples = new Float32Array(48000);
    samples[64] = 1;
    const {parameters, output} = await renderWithWam(document.getElementById('url').value,
                                                     samples, 48000);
    const lines = Object.values(parameters).map((p) =>
        `${p.id}: ${p.type}, ${p.minValue} to ${p.maxValue}, default ${p.defaultValue}` +
        (p.choices && p.choices.length ? ` (${p.choices.join(', ')})` : ''));
    const peak = output.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    out.textContent = lines.join('\n') + `\n\nrendered ${output.length} frames, peak ${peak}`;
  } catch (error) {
    out.textContent = 'failed: ' + (error.message || error);
  }
});
