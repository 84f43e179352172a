// The page's own files, as a person picks them, in headless chromium:
//  - each file the page cannot take (a rate the browser refuses, a WAV header cut short or
//    missing a chunk, no audio, no audio format at all) shows its reason, raises no page
//    error, and leaves no signal behind: not the demo, not the good file picked before it, so
//    that Play and "Render and download" cannot use a signal the page no longer describes;
//  - the rates at the browser's own bounds play and render;
//  - compressed files decode at the rate their header states, not the context's: a 44.1 kHz FLAC
//    reads "at 44100 Hz" and its download equals `qvhost render` of the same file (within the
//    decoders' 16-bit rounding); Ogg Vorbis
//    and MP3 read "at 44100 Hz"; a file whose rate the page cannot read says it was decoded at
//    48000 Hz.
//
// usage: node web_files.mjs QVHOST QVP WORKDIR
import {execFileSync} from 'node:child_process';
import {mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

import {env, openPage, requireFiles, start} from './browser.mjs';

const [qvhost, qvp, work] = process.argv.slice(2);
requireFiles(qvhost, qvp);
rmSync(work, {recursive: true, force: true});
mkdirSync(work, {recursive: true});
const run = (args) => execFileSync(qvhost, args, {encoding: 'utf8', stdio: 'pipe'});
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};

/** A 16-bit PCM WAV: `frames` frames of a quiet ramp; `fmtSize`, `channels`, `data` bend it. */
function wav({rate, frames = 4800, channels = 1, fmtSize = 16, data = true}) {
  const dataBytes = frames * channels * 2;
  const view = new DataView(new ArrayBuffer(12 + 8 + 16 + (data ? 8 + dataBytes : 0)));
  const text = (at, s) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, view.byteLength - 8, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, fmtSize, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, (rate * channels * 2) >>> 0, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  if (data) {
    text(36, 'data');
    view.setUint32(40, dataBytes, true);
    for (let i = 0; i < frames * channels; ++i) view.setInt16(44 + 2 * i, (i % 200) * 40, true);
  }
  return Buffer.from(view.buffer);
}

// 32 bytes: an empty data chunk, then a fmt chunk that says 16 bytes and holds 4.
function dataThenCutFmt() {
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    return b;
  };
  return Buffer.concat([Buffer.from('RIFF'), u32(24), Buffer.from('WAVEdata'), u32(0),
                        Buffer.from('fmt '), u32(16), Buffer.from([1, 0, 1, 0])]);
}

const write = (name, bytes) => {
  const path = join(work, name);
  writeFileSync(path, bytes);
  return path;
};

// The files the page must refuse, and the reason each must give. A rate must be refused in
// the browser's own words (the parentheses), by its own bound.
const badRate = (rate) => new RegExp(`at ${rate} Hz, a rate this browser cannot play or render \\(.+\\)`);
const broken = (why) => new RegExp('is a broken WAV file: ' + why);
const refused = [
  {name: 'rate-1.wav', bytes: wav({rate: 1, frames: 8}), reason: badRate(1)},
  {name: 'rate-1mhz.wav', bytes: wav({rate: 1000000}), reason: badRate(1000000)},
  {name: 'rate-max.wav', bytes: wav({rate: 4294967295, frames: 8}), reason: badRate(4294967295)},
  {name: 'rate-0.wav', bytes: wav({rate: 0}), reason: badRate(0)},
  {name: 'rate-2999.wav', bytes: wav({rate: 2999}), reason: badRate(2999)},
  {name: 'rate-768001.wav', bytes: wav({rate: 768001}), reason: badRate(768001)},
  {name: 'cut-fmt.wav', bytes: wav({rate: 48000, frames: 0, data: false}).subarray(0, 32),
   reason: broken('its fmt chunk is cut short \\(12 of 16 bytes\\)')},
  {name: 'data-then-cut-fmt.wav', bytes: dataThenCutFmt(),
   reason: broken('its fmt chunk is cut short \\(4 of 16 bytes\\)')},
  {name: 'no-data.wav', bytes: wav({rate: 48000, data: false}), reason: broken('it has no data chunk')},
  {name: 'no-channels.wav', bytes: wav({rate: 48000, channels: 0}),
   reason: broken('its fmt chunk gives no channels')},
  {name: 'empty.wav', bytes: wav({rate: 48000, frames: 0}), reason: /"empty\.wav" holds no audio/},
  {name: 'not-audio.flac', bytes: Buffer.from('this is no audio file at all\n'.repeat(40)),
   reason: /could not be decoded as audio/},
];

// Picks a file on the page; resolves once the page has taken it or shown why not.
async function pick(page, path, name) {
  await page.evaluate(() => { document.getElementById('message').hidden = true; });
  await (await page.$('#file')).uploadFile(path);
  try {
    await page.waitForFunction((n) => !document.getElementById('message').hidden ||
                                      (window.tapweave.signal && window.tapweave.name === n),
                               {timeout: 60000}, name);
  } catch {
    // a page that shows nothing: reported by what it holds, below
  }
  return page.evaluate(() => ({
    message: document.getElementById('message').hidden ? '' : document.getElementById('message').textContent,
    info: document.getElementById('signal-info').textContent,
    signal: window.tapweave.signal ? window.tapweave.signal.length : null,
    rate: window.tapweave.rate,
    play: document.getElementById('play').disabled,
    download: document.getElementById('download').disabled,
  }));
}

// Each refused file, after the demo (the first) or after a good file: its reason, no page
// error, and nothing left to play or render.
async function checkRefused(page) {
  const good = write('good.wav', wav({rate: 44100, frames: 22050}));
  for (const [i, c] of refused.entries()) {
    if (i > 0) {
      const before = await pick(page, good, 'good.wav');
      if (before.signal !== 22050) fail(`good.wav before ${c.name} was not taken: ${JSON.stringify(before)}`);
    }
    const seen = page.problems.length;
    const got = await pick(page, write(c.name, c.bytes), c.name);
    const what = `${c.name} (after ${i ? 'good.wav' : 'the demo'})`;
    if (!c.reason.test(got.message)) fail(`${what}: the page showed "${got.message}"`);
    else console.log(`${c.name}: ${got.message}`);
    if (got.signal !== null || / s at \d+ Hz/.test(got.info) || !got.play || !got.download) {
      fail(`${what}: the previous signal stayed in place: ${JSON.stringify(got)}`);
    }
    const problems = page.problems.slice(seen);
    if (problems.length) fail(`${what}: page errors:\n  ${problems.join('\n  ')}`);
  }
}

async function download(page, folder) {
  rmSync(folder, {recursive: true, force: true});
  mkdirSync(folder, {recursive: true});
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: folder});
  await page.click('#download');
  for (let i = 0; i < 600; ++i) {
    const done = readdirSync(folder).filter((f) => f.endsWith('.wav'));
    if (done.length) return join(folder, done[0]);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no download appeared');
}

// Files the page takes: the browser's own bounds, and compressed files at their stated rate.
async function checkTaken(page) {
  const demo = (name, ...bits) => {
    run(['demo', '-o', join(work, name), '--rate', '44100', ...bits]);
    return join(work, name);
  };
  // An MP3 whose first frame does not follow its tag: the page cannot read its rate, decodes it
  // at 48 kHz and says so.
  const mp3 = demo('demo-44100.mp3');
  const bytes = readFileSync(mp3);
  const tag = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);  // ID3v2
  const hidden = write('hidden-rate.mp3', Buffer.concat([bytes.subarray(0, tag), Buffer.alloc(1000),
                                                         bytes.subarray(tag)]));
  const cases = [
    {path: write('rate-3000.wav', wav({rate: 3000})), rate: 3000, frames: 4800},
    {path: write('rate-768000.wav', wav({rate: 768000})), rate: 768000, frames: 4800},
    {path: demo('demo-44100.flac', '--bits', '16'), rate: 44100, render: true},
    {path: demo('demo-44100.ogg'), rate: 44100},
    {path: mp3, rate: 44100},
    {path: hidden, rate: 48000, note: /The browser decoded "hidden-rate\.mp3" to 48000 Hz/},
  ];
  for (const c of cases) {
    const name = c.path.slice(c.path.lastIndexOf('/') + 1);
    const seen = page.problems.length;
    const got = await pick(page, c.path, name);
    const stated = new RegExp(`at ${c.rate} Hz`);
    if (c.note ? !c.note.test(got.message) : got.message) fail(`${name}: the page showed "${got.message}"`);
    if (got.rate !== c.rate || !stated.test(got.info) ||
        (c.frames && got.signal !== c.frames) || got.download) {
      fail(`${name}: not taken at ${c.rate} Hz: ${JSON.stringify(got)}`);
      continue;
    }
    const file = await download(page, join(work, 'download-' + name));
    if (page.problems.length > seen) fail(`${name}: page errors:\n  ${page.problems.slice(seen).join('\n  ')}`);
    if (!c.render) continue;
    const reference = join(work, 'reference-' + name + '.wav');
    run(['render', qvp, '-i', c.path, '-o', reference, '--tail', '0', '--bits', '32']);
    // Chromium's decoder reads a positive 16-bit sample over 32767 where libsndfile reads it
    // over 32768: the two differ by up to one step of 16 bits (-90 dBFS), where a resampled
    // signal would differ by far more (and in length).
    try {
      run(['compare', reference, file, '--tolerance-db', '-84']);
    } catch (error) {
      fail(`${name}: the download differs from qvhost render of the same file:\n${error.stdout}`);
    }
  }
}

const {browser, url, close} = await start(env.web);
try {
  const page = await openPage(browser, url + 'index.html');
  await page.waitForFunction(() => document.body.dataset.ready === 'yes', {timeout: 60000});
  await checkRefused(page);
  await checkTaken(page);
  await page.close();
} catch (error) {
  fail(error.stack || String(error));
} finally {
  await close();
}
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: the page takes what it can play and says why not');
process.exit(failures ? 1 : 0);
