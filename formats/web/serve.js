// Serves a folder of static files (the built page, out/web/ by default) on 127.0.0.1 only.
//
// usage: node formats/web/serve.js [FOLDER] [--port N] [--check]
//   port 8025 by default (0: any free), a decimal number. Prints "serving FOLDER at
//   http://127.0.0.1:PORT/" once it listens. --check fetches the page, its script, the pins and
//   the WebAssembly from itself, prints what it got and stops (status 1 when one is missing or
//   of the wrong type).
//
// Any page the person visits can send requests here (an <img> pointing at this port), so no
// request may end the server or read a file outside the folder: a URL that does not decode is
// answered 400, a method other than GET or HEAD 405, and a path whose real location (after
// `..`, encoded slashes and symbolic links) is outside the folder 403.
import {createReadStream, realpathSync, statSync} from 'node:fs';
import {createServer} from 'node:http';
import {extname, join, resolve, sep} from 'node:path';

const host = '127.0.0.1';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.wav': 'audio/wav',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function answer(response, status, text, headers = {}) {
  response.writeHead(status, {'Content-Type': 'text/plain; charset=utf-8', ...headers});
  response.end(text + '\n');
}

// The decoded path of a request's URL, or null when it does not parse or decode.
function requestPath(url) {
  try {
    return decodeURIComponent(new URL(url, 'http://localhost').pathname);
  } catch {
    return null;
  }
}

// Whether the real path `file` lies in the folder whose real path is `root`: the one check
// that keeps `..`, encoded slashes and symbolic links from leading out of the folder.
const inside = (root, file) => file === root || file.startsWith(root.endsWith(sep) ? root : root + sep);

// The real file a request names inside `root` (itself a real path): {file} or {status}.
function locate(root, path) {
  if (path.includes('\0')) return {status: 400};
  let file;
  try {
    file = realpathSync(resolve(root, '.' + path));
    if (!inside(root, file)) return {status: 403};
    if (statSync(file).isDirectory()) file = realpathSync(join(file, 'index.html'));
    if (!inside(root, file)) return {status: 403};
    return statSync(file).isFile() ? {file} : {status: 404};
  } catch {
    return {status: 404};
  }
}

function handle(root, request, response) {
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    answer(response, 405, 'method not allowed', {Allow: 'GET, HEAD'});
    return;
  }
  const path = requestPath(request.url);
  if (path === null) {
    answer(response, 400, 'bad request');
    return;
  }
  const {file, status} = locate(root, path);
  if (!file) {
    answer(response, status, status === 403 ? 'forbidden' : status === 400 ? 'bad request' : 'not found');
    return;
  }
  response.writeHead(200, {
    'Content-Type': types[extname(file)] || 'application/octet-stream',
    'Content-Length': statSync(file).size,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  if (request.method === 'HEAD') {
    response.end();
    return;
  }
  // A file that vanishes or turns unreadable between the check and the read ends this answer.
  createReadStream(file).on('error', () => response.destroy()).pipe(response);
}

/** Starts the server; resolves to {server, url}. */
export function serve(folder, port = 0) {
  const root = realpathSync(folder);
  const server = createServer((request, response) => {
    try {
      handle(root, request, response);
    } catch {
      if (!response.headersSent) answer(response, 500, 'internal error');
      else response.destroy();
    }
  });
  return new Promise((done, failed) => {
    server.once('error', failed);
    server.listen(port, host, () => {
      done({server, url: `http://${host}:${server.address().port}/`});
    });
  });
}

// Fetches the files a browser needs first from the running server.
async function check(url) {
  const wanted = [['index.html', 'text/html'], ['app.js', 'text/javascript'],
                  ['js/module-pins.js', 'text/javascript'], ['Tapweave2.wasm', 'application/wasm']];
  let good = true;
  for (const [path, type] of wanted) {
    const response = await fetch(url + path);
    const bytes = (await response.arrayBuffer()).byteLength;
    const got = response.headers.get('content-type') || '';
    const fine = response.ok && got.startsWith(type) && bytes > 0;
    good = good && fine;
    console.log(`${fine ? 'ok' : 'FAIL'}: ${path} ${response.status} ${got}, ${bytes} bytes`);
  }
  return good;
}

// {folder, port, check} from the command line, or ends the process with a usage line.
function parseArguments(args) {
  const usage = (why) => {
    console.error(`serve: ${why}\nusage: node serve.js [FOLDER] [--port N] [--check]`);
    process.exit(2);
  };
  const options = {folder: null, port: 8025, check: false};
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--check') {
      options.check = true;
    } else if (args[i] === '--port') {
      const text = args[++i];
      // Decimal digits only: Number() would also read "0x20", "1e3" or " 8 " as a port.
      if (text === undefined || !/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
        usage(`--port wants a decimal number from 0 to 65535, not ${JSON.stringify(text ?? '')}`);
      }
      options.port = Number(text);
    } else if (args[i].startsWith('--') || options.folder !== null) {
      usage(`unexpected argument ${JSON.stringify(args[i])}`);
    } else {
      options.folder = args[i];
    }
  }
  options.folder ??= 'out/web';
  return options;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const {folder, port, check: checking} = parseArguments(process.argv.slice(2));
  try {
    statSync(join(folder, 'index.html'));
  } catch {
    console.error(`serve: ${folder}/index.html not found (build it: scripts/build-web.sh)`);
    process.exit(1);
  }
  serve(folder, port).then(async ({server, url}) => {
    console.log(`serving ${folder} at ${url}`);
    if (!checking) return;
    const good = await check(url).catch((error) => console.error(`serve: ${error.message}`));
    server.close();
    process.exitCode = good ? 0 : 1;
  }, (error) => {
    console.error(`serve: ${error.message}`);
    process.exit(1);
  });
}
