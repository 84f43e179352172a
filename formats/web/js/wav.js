// WAV files in the browser without resampling: reading PCM (16, 24, 32 bit) and 32-bit float
// files exactly, and writing 32-bit float files (format 3), one or more channels.

function chunks(view) {
  const found = {};
  let at = 12;
  while (at + 8 <= view.byteLength) {
    const id = String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2),
                                   view.getUint8(at + 3));
    const size = view.getUint32(at + 4, true);
    found[id] = {offset: at + 8, size: Math.min(size, view.byteLength - at - 8)};
    at += 8 + size + (size & 1);
  }
  return found;
}

/**
 * The format of a WAV file ({format, count, rate, bits, data: {offset, size}}), or null when
 * the bytes are no RIFF WAVE file. Throws an Error naming what is missing or cut short when they
 * are one but broken, so that the page can say why rather than fail on a read past the end.
 */
export function readWavFormat(arrayBuffer) {
  const view = new DataView(arrayBuffer);
  if (view.byteLength < 12 || view.getUint32(0, false) !== 0x52494646 ||
      view.getUint32(8, false) !== 0x57415645) {
    return null;
  }
  const found = chunks(view);
  const fmtChunk = found['fmt '];
  if (!fmtChunk) throw new Error('it has no fmt chunk');
  if (fmtChunk.size < 16) throw new Error(`its fmt chunk is cut short (${fmtChunk.size} of 16 bytes)`);
  if (!found.data) throw new Error('it has no data chunk');
  const fmt = fmtChunk.offset;
  let format = view.getUint16(fmt, true);
  if (format === 0xfffe && fmtChunk.size >= 26) format = view.getUint16(fmt + 24, true);
  const count = view.getUint16(fmt + 2, true);
  if (count < 1) throw new Error('its fmt chunk gives no channels');
  return {format, count, rate: view.getUint32(fmt + 4, true), bits: view.getUint16(fmt + 14, true),
          data: found.data};
}

/**
 * {rate, channels: [Float32Array...]} of a WAV file, or null when it is none, or in an encoding
 * this does not read (the browser's decoder may). Throws as readWavFormat does.
 */
export function readWav(arrayBuffer) {
  const wav = readWavFormat(arrayBuffer);
  if (!wav) return null;
  const {format, count, rate, bits} = wav;
  const bytes = bits / 8;
  if (!(format === 1 && [2, 3, 4].includes(bytes)) && !(format === 3 && bytes === 4)) return null;
  const view = new DataView(arrayBuffer);
  const frames = Math.floor(wav.data.size / (bytes * count));
  const channels = Array.from({length: count}, () => new Float32Array(frames));
  let at = wav.data.offset;
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < count; ++c, at += bytes) {
      let v;
      if (format === 3) v = view.getFloat32(at, true);
      else if (bytes === 2) v = view.getInt16(at, true) / 32768;
      else if (bytes === 3) v = ((view.getInt8(at + 2) << 16) | view.getUint16(at, true)) / 8388608;
      else v = view.getInt32(at, true) / 2147483648;
      channels[c][i] = v;
    }
  }
  return {rate, channels};
}

/** A 32-bit float WAV file of `channels` (Float32Arrays of one length) at `rate`. */
export function writeFloatWav(channels, rate) {
  const count = channels.length;
  const frames = channels[0].length;
  const dataBytes = frames * count * 4;
  const view = new DataView(new ArrayBuffer(44 + dataBytes));
  const text = (at, s) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 3, true);
  view.setUint16(22, count, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * count * 4, true);
  view.setUint16(32, count * 4, true);
  view.setUint16(34, 32, true);
  text(36, 'data');
  view.setUint32(40, dataBytes, true);
  let at = 44;
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < count; ++c, at += 4) view.setFloat32(at, channels[c][i], true);
  }
  return view.buffer;
}
