// Serves a folder of static files (the built page, out/web/ by default) on 127.0.0.1 only.
//
// usage: node formats/web/serve.js [FOLDER] [--port N] [--check]
//   port 8025 by default (0: any free). Prints "serving FOLDER at http://127.0.0.1:PORT/" once
//   it listens. --check fetches the page, its script, the pins and the WebAssembly from itself,
//   prints what it got and stops (status 1 when one is missing or of the wrong type).
import {createReadStream, statSync} from 'node:fs';
import {createServer} from 'node:http';
import {extname, join, resolve, sep} from 'node:path';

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

/** Starts the server; resolves to {server, url}. */
export function serve(folder, port = 0) {
  const root = resolve(folder);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    let file = resolve(join(root, path));
    if (file !== root && !file.startsWith(root + sep)) {
      response.writeHead(403).end('forbidden');
      return;
    }
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
      statSync(file);
    } catch {
      response.writeHead(404, {'Content-Type': 'text/plain'}).end('not found');
      return;
    }
    response.writeHead(200, {
      'Content-Type': types[extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    createReadStream(file).pipe(response);
  });
  return new Promise((done, failed) => {
    server.once('error', failed);
    server.listen(port, '127.0.0.1', () => {
      done({server, url: `http://127.0.0.1:${server.address().port}/`});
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

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const checkAt = args.indexOf('--check');
  if (checkAt >= 0) args.splice(checkAt, 1);
  const portAt = args.indexOf('--port');
  const port = portAt >= 0 ? Number(args.splice(portAt, 2)[1]) : 8025;
  const folder = args[0] || 'out/web';
  try {
    statSync(join(folder, 'index.html'));
  } catch {
    console.error(`serve: ${folder}/index.html not found (build it: scripts/build-web.sh)`);
    process.exit(1);
  }
  serve(folder, port).then(async ({server, url}) => {
    console.log(`serving ${folder} at ${url}`);
    if (checkAt < 0) return;
    const good = await check(url).catch((error) => console.error(`serve: ${error.message}`));
    server.close();
    process.exitCode = good ? 0 : 1;
  }, (error) => {
    console.error(`serve: ${error.message}`);
    process.exit(1);
  });
}
