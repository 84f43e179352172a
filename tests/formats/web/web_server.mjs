// The page's server (formats/web/serve.js) as any page the person visits can reach it: node
// only, no browser and no wasm build. It starts the server as a process of its own on a small
// fixture folder and checks, over raw sockets (a URL library would tidy `..` and `%2e%2e` away
// before they reach the server):
//  - it listens on 127.0.0.1 alone, at the port it prints (its socket as the kernel lists it);
//  - it serves the folder's files, GET and HEAD, and a link that stays inside the folder;
//  - a URL that does not decode is answered 400, a method other than GET and HEAD 405, and the
//    server keeps serving after each;
//  - no encoded traversal and no symbolic link leading out of the folder reads a file outside it
//    (403 or 404);
//  - `--port` is read as a decimal number: anything else stops it with a reason, unbound.
// Every server it starts it stops by its process id.
//
// usage: node web_server.mjs SERVE_JS WORKDIR [all-addresses | no-containment]
// A planted fault (a copy of the server that listens on every address while printing
// 127.0.0.1, or one whose check that a path stays inside the folder is gone) must make it fail.
import {spawn} from 'node:child_process';
import {mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync,
        writeFileSync} from 'node:fs';
import {connect} from 'node:net';
import {join} from 'node:path';

const [serverScript, work, plant] = process.argv.slice(2);
let failures = 0;
const fail = (text) => {
  ++failures;
  console.log('FAIL: ' + text);
};
const secret = 'SECRET-OUTSIDE-THE-FOLDER';

// The folder served (work/top/site) and what lies around it: secrets one and two levels up,
// and links out of the folder by relative and absolute paths, to a file and to a folder.
function makeFixture() {
  rmSync(work, {recursive: true, force: true});
  const site = join(work, 'top', 'site');
  mkdirSync(join(site, 'sub'), {recursive: true});
  mkdirSync(join(work, 'top', 'outside'));
  writeFileSync(join(site, 'index.html'), '<p>index of the site</p>\n');
  writeFileSync(join(site, 'app.js'), 'export const inside = 1;\n');
  writeFileSync(join(site, 'sub', 'index.html'), '<p>index of sub</p>\n');
  writeFileSync(join(work, 'secret.txt'), secret + ' two levels up\n');
  writeFileSync(join(work, 'top', 'secret.txt'), secret + ' one level up\n');
  writeFileSync(join(work, 'top', 'outside', 'secret.txt'), secret + ' in a folder beside\n');
  writeFileSync(join(work, 'top', 'outside', 'index.html'), secret + ' as an index\n');
  symlinkSync('index.html', join(site, 'inside-link'));
  symlinkSync('../secret.txt', join(site, 'out-file'));
  symlinkSync('../outside', join(site, 'out-dir'));
  symlinkSync(join(work, 'secret.txt'), join(site, 'abs-out'));
  symlinkSync('../../outside', join(site, 'sub', 'deep-out'));
  return site;
}

// The server under test, or a copy of it with a fault planted.
function serverUnderTest() {
  if (!plant) return serverScript;
  const plants = {
    'all-addresses': [/server\.listen\(port, host,/, 'server.listen(port,'],
    'no-containment': [/const inside = \(root, file\) =>/, 'const inside = (root, file) => true ||'],
  };
  const [pattern, replacement] = plants[plant] || [];
  const source = readFileSync(serverScript, 'utf8');
  if (!pattern || !pattern.test(source)) {
    console.log(`could not plant "${plant}": serve.js no longer has the line it changes`);
    process.exit(1);
  }
  const copy = join(work, 'serve-planted.js');
  writeFileSync(copy, source.replace(pattern, replacement));
  return copy;
}

// Starts `node script args`; resolves to {child, port} once it prints its address, or to
// {child, exit: {code, output}} when it ends first. Every child is recorded to be stopped.
const children = [];
function startServer(script, args) {
  const child = spawn(process.execPath, [script, ...args], {stdio: ['ignore', 'pipe', 'pipe']});
  children.push(child);
  let output = '';
  return new Promise((resolve) => {
    const seen = (chunk) => {
      output += chunk;
      const found = /serving .* at http:\/\/127\.0\.0\.1:(\d+)\//.exec(output);
      if (found) resolve({child, port: Number(found[1]), output});
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code, signal) => resolve({child, exit: {code, signal, output}}));
  });
}

async function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  await ended;
}

// The body of a chunked answer.
function unchunk(text) {
  let body = '';
  for (let at = 0; at < text.length;) {
    const line = text.indexOf('\r\n', at);
    const size = parseInt(text.slice(at, line), 16);
    if (!(size > 0)) break;
    body += text.slice(line + 2, line + 2 + size);
    at = line + 2 + size + 2;
  }
  return body;
}

// One raw request: resolves to {status, headers, body} or {status: 0, error} when the server
// does not answer.
function request(port, method, target) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    const parts = [];
    socket.on('connect', () => socket.write(`${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
                                            'Connection: close\r\n\r\n'));
    socket.on('data', (chunk) => parts.push(chunk));
    socket.on('error', (error) => resolve({status: 0, error: error.code || error.message}));
    socket.on('close', () => {
      const text = Buffer.concat(parts).toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const head = (end < 0 ? text : text.slice(0, end)).split('\r\n');
      const status = Number((/^HTTP\/1\.[01] (\d{3})/.exec(head[0]) || [])[1] || 0);
      const headers = Object.fromEntries(head.slice(1).map((line) => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim()];
      }));
      let body = end < 0 ? '' : text.slice(end + 4);
      if (headers['transfer-encoding'] === 'chunked') body = unchunk(body);
      resolve({status, headers, body, error: status ? undefined : 'no answer'});
    });
  });
}

// The TCP sockets process `pid` listens on, as "address:port", from the kernel's tables.
function listeningSockets(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const found = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (found) inodes.add(found[1]);
    } catch {
      // closed while listed
    }
  }
  const address = (hex) => {
    const words = hex.match(/.{8}/g).map((w) => w.match(/../g).reverse().map((b) => parseInt(b, 16)));
    if (words.length === 1) return words[0].join('.');
    const bytes = words.flat();
    if (bytes.every((b) => b === 0)) return '::';
    if (bytes.slice(0, 10).every((b) => b === 0) && bytes[10] === 255 && bytes[11] === 255) {
      return '::ffff:' + bytes.slice(12).join('.');
    }
    return bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
  };
  const found = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').trim().split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields[3] !== '0A' || !inodes.has(fields[9])) continue;  // 0A: LISTEN
      const [ip, port] = fields[1].split(':');
      found.push(`${address(ip)}:${parseInt(port, 16)}`);
    }
  }
  return found;
}

const fileOf = (site, path) => readFileSync(join(site, path), 'latin1');

// What the folder serves, and the requests that must be refused without ending the server.
function requestTable(site) {
  const index = fileOf(site, 'index.html');
  const ok = (method, target, body, type) => ({method, target, want: [200], body, type});
  const refused = (method, target, want) => ({method, target, want});
  const traversals = [
    '/../secret.txt', '/..%2fsecret.txt', '/..%2Fsecret.txt', '/..%2f..%2fsecret.txt',
    '/%2e%2e/secret.txt', '/%2e%2e%2fsecret.txt', '/%2E%2E%2F%2E%2E%2Fsecret.txt',
    '/sub/..%2f..%2fsecret.txt', '/sub/%2e%2e/%2e%2e/secret.txt', '/./../secret.txt',
    '/..%5csecret.txt', '/..%252fsecret.txt', '/.%2e/outside/secret.txt',
    '/..%2foutside%2f', '/..%2f..%2f', '/out-file', '/out-dir/secret.txt', '/out-dir/',
    '/out-dir', '/abs-out', '/sub/deep-out/secret.txt', '/sub/deep-out/', '/out-dir%2fsecret.txt',
    'http://127.0.0.1/..%2fsecret.txt',
  ];
  return [
    ok('GET', '/', index, 'text/html'),
    ok('GET', '/index.html', index, 'text/html'),
    ok('GET', '/app.js', fileOf(site, 'app.js'), 'text/javascript'),
    ok('GET', '/sub/', fileOf(site, 'sub/index.html'), 'text/html'),
    ok('GET', '/inside-link', index),
    ok('GET', '/%69ndex.html', index, 'text/html'),
    ok('HEAD', '/index.html', '', 'text/html'),
    refused('GET', '/missing.html', [404]),
    ...['/%zz', '/a%E0%A4%A', 'http://[', '/%', '/%00', '/index.html%00.png', '/%C0%AE%C0%AE/']
        .map((target) => refused('GET', target, [400])),
    ...['POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH', 'TRACE']
        .map((method) => ({...refused(method, '/index.html', [405]), allow: 'GET, HEAD'})),
    ...traversals.map((target) => refused('GET', target, [403, 404])),
  ];
}

function judge(c, got) {
  const what = `${c.method} ${c.target}`;
  if (!c.want.includes(got.status)) {
    fail(`${what}: answered ${got.status || got.error}, wanted ${c.want.join(' or ')}`);
  }
  if ((got.body || '').includes(secret)) fail(`${what}: read a file outside the folder`);
  if (c.body !== undefined && got.status === 200 && got.body !== c.body) {
    fail(`${what}: the body differs from the file (${JSON.stringify(got.body.slice(0, 60))})`);
  }
  if (c.type && !(got.headers['content-type'] || '').startsWith(c.type)) {
    fail(`${what}: type ${got.headers['content-type']}, wanted ${c.type}`);
  }
  if (c.allow && got.headers.allow !== c.allow) fail(`${what}: Allow "${got.headers.allow}"`);
  if (c.method === 'HEAD' && got.headers['content-length'] === undefined) {
    fail(`${what}: no Content-Length`);
  }
}

async function checkServing(script, site) {
  const started = await startServer(script, [site, '--port', '0']);
  if (!started.port) {
    fail(`the server did not start: ${JSON.stringify(started.exit)}`);
    return;
  }
  const {child, port} = started;
  const sockets = listeningSockets(child.pid);
  if (sockets.join(' ') !== `127.0.0.1:${port}`) {
    fail(`the server prints 127.0.0.1:${port} but listens on ${sockets.join(' ') || 'nothing'}`);
  }
  for (const c of requestTable(site)) {
    judge(c, await request(port, c.method, c.target));
    const next = await request(port, 'GET', '/index.html');
    if (next.status !== 200) {
      fail(`the server stopped serving after ${c.method} ${c.target} (${next.status || next.error})`);
      break;
    }
  }
  await stopServer(child);
}

// Each `--port` that is not a decimal number from 0 to 65535 stops the server, unbound.
async function checkPorts(script, site) {
  const bad = [['0x20'], ['1e3'], ['-1'], ['65536'], ['99999999'], [' 80'], ['80 '], [''],
               ['8025abc'], ['0b11'], ['Infinity'], []];
  for (const value of bad) {
    const started = await startServer(script, [site, '--port', ...value]);
    const shown = JSON.stringify(value[0] ?? '(none)');
    if (started.port !== undefined) {
      fail(`--port ${shown} bound port ${started.port}`);
      await stopServer(started.child);
    } else if (started.exit.code === 0 || !/--port wants a decimal number/.test(started.exit.output)) {
      fail(`--port ${shown}: ended with ${started.exit.code}, saying ${JSON.stringify(started.exit.output)}`);
    }
  }
}

const site = makeFixture();
const script = serverUnderTest();
try {
  await checkServing(script, site);
  if (!plant) await checkPorts(script, site);
} catch (error) {
  fail(error.stack || String(error));
} finally {
  for (const child of children) await stopServer(child);
}
console.log(failures ? `FAIL: ${failures} problems` : 'PASS: the server serves the folder alone');
process.exit(failures ? 1 : 0);
