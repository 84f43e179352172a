// The sample rate an audio file states in its own header, and whether this browser takes it.
//
// A browser's decodeAudioData resamples whatever it decodes to its context's rate and does not
// say what the file's rate was; a 44.1 kHz file decoded by a 48 kHz context comes back as 48 kHz
// samples. Reading the rate from the header first lets the page decode at the file's own rate,
// so that nothing is resampled on the way into the module.
import {readWavFormat} from './wav.js';

const text = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));

// A FLAC STREAMINFO block's rate: 20 bits, ten bytes into the block.
const streamInfoRate = (bytes, at) =>
    at + 13 <= bytes.length ? (bytes[at + 10] << 12) | (bytes[at + 11] << 4) | (bytes[at + 12] >> 4)
                            : 0;

// The length of an ID3v2 tag at the start (MP3 and some FLAC files carry one), or 0.
function id3Length(bytes) {
  if (bytes.length < 10 || text(bytes, 0, 3) !== 'ID3') return 0;
  const size = (bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9];
  return 10 + size + (bytes[5] & 0x10 ? 10 : 0);
}

// The first packet of an Ogg stream: Vorbis, Opus or FLAC in Ogg.
function oggRate(bytes) {
  if (bytes.length < 28) return null;
  const at = 27 + bytes[26];
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (text(bytes, at, 7) === '\x01vorbis' && at + 16 <= bytes.length) {
    return {kind: 'Ogg Vorbis', rate: view.getUint32(at + 12, true)};
  }
  // Opus always decodes at 48 kHz; its header's rate is only the original input's.
  if (text(bytes, at, 8) === 'OpusHead') return {kind: 'Opus', rate: 48000};
  if (text(bytes, at, 5) === '\x7fFLAC') return {kind: 'FLAC', rate: streamInfoRate(bytes, at + 17)};
  return null;
}

// The frame header right after any ID3v2 tag of an MPEG audio file (MP3, MP2).
function mpegRate(bytes, at) {
  if (at + 4 > bytes.length || bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (bytes[at + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const layer = (bytes[at + 1] >> 1) & 3;
  const bitrate = bytes[at + 2] >> 4;
  const index = (bytes[at + 2] >> 2) & 3;
  if (version === 1 || layer === 0 || bitrate === 15 || index === 3) return null;
  const base = [44100, 48000, 32000][index];
  return {kind: 'MPEG audio', rate: version === 3 ? base : version === 2 ? base / 2 : base / 4};
}

/**
 * {kind, rate} as the file's header states it, for WAV, FLAC, Ogg (Vorbis, Opus, FLAC) and MPEG
 * audio; null for anything else. Throws on a broken WAV header (see readWavFormat).
 */
export function statedRate(arrayBuffer) {
  const wav = readWavFormat(arrayBuffer);
  if (wav) return {kind: 'WAV', rate: wav.rate};
  const bytes = new Uint8Array(arrayBuffer);
  if (text(bytes, 0, 4) === 'OggS') return oggRate(bytes);
  const start = id3Length(bytes);
  if (text(bytes, start, 4) === 'fLaC') return {kind: 'FLAC', rate: streamInfoRate(bytes, start + 8)};
  return mpegRate(bytes, start);
}

/**
 * Why this browser cannot play or render audio at `rate` Hz, in its own words, or null when it
 * can. The bound is the browser's own: the rates its audio contexts and buffers accept.
 */
export function rateRefusal(rate) {
  try {
    new OfflineAudioContext(1, 1, rate);
    new AudioBuffer({length: 1, numberOfChannels: 1, sampleRate: rate});
    return null;
  } catch (error) {
    return error.message || String(error);
  }
}
