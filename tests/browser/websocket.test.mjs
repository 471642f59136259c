// The JavaScript client in a real browser against the C++ server over ws:// and wss://: a page
// served from 127.0.0.1 calls `qorrpc serve --ws` (or --wss), reads a stream and pushes, and its
// results are read back from the page; a page from another origin (localhost is another host
// name) is refused, and is let in once the server names its origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { findChromium, launch, missing } from './browser.mjs';
import { startServer, stopServer } from '../../js/test/server.mjs';

const qorrpc = process.env.QORRPC;
const jsDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'js');
const tsc = join(jsDir, 'node_modules', 'typescript', 'bin', 'tsc');
function why() {
  if (!qorrpc) return 'QORRPC (the qorrpc executable) is not set';
  const browserMissing = missing();
  if (browserMissing) return browserMissing;
  if (!existsSync(tsc)) {
    if (process.env.QOR_REQUIRE_BROWSER === '1') throw new Error('js/node_modules is missing (npm ci in js/)');
    return 'js/node_modules is missing (npm ci in js/)';
  }
  return false;
}
const skip = why();

// The page: connects to the address in its query, and leaves what it saw in window.results.
const PAGE = `<!doctype html><meta charset="utf-8"><title>qormarshal over WebSocket</title>
<script type="module">
import { Client } from '/dist/index.js';
const ws = new URLSearchParams(location.search).get('ws');
try {
  const client = await Client.connect(ws, { timeout: 10000 });
  const ticks = [];
  const ticked = new Promise((resolve) => {
    const off = client.onPush('tick', (t) => { ticks.push(t.seq); if (ticks.length === 3) { off(); resolve(); } });
  });
  const sum = await client.call('add', 2, 3);
  const echoed = await client.call('echo', { text: 'héllo ☃', list: [1, 2.5, null] });
  const counted = [];
  for await (const v of client.stream('countdown', 3, 10)) { counted.push(v); if (v === 0) break; }
  const error = await client.call('fail', 7, 'on purpose').catch((e) => ({ code: e.code, message: e.message }));
  await ticked;
  await client.close();
  window.results = { sum, echoed, counted, error, ticks };
} catch (e) {
  window.results = { failed: String(e && e.message || e) };
}
</script>`;

let http;
let httpPort;
let browser;
let servers = [];
// The TLS tests' certificates, made for this run (null: openssl failed).
let certs = null;

before(async () => {
  if (skip) return;
  const built = spawnSync(process.execPath, [tsc, '-p', join(jsDir, 'tsconfig.json')], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stdout + built.stderr);
  http = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/test.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(PAGE);
      return;
    }
    const file = normalize(join(jsDir, path));
    if (!path.startsWith('/dist/') || !file.startsWith(join(jsDir, 'dist')) || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  httpPort = http.address().port;
  browser = await launch(findChromium());
  const dir = mkdtempSync(join(tmpdir(), 'qor-browser-certs-'));
  const made = spawnSync('bash', [join(jsDir, '..', 'tests', 'transport', 'data', 'make-test-certificates.sh'), dir]);
  if (made.status === 0) certs = dir;
  else rmSync(dir, { recursive: true, force: true });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (http ? http.close(resolve) : resolve()));
  for (const s of servers) await stopServer(s);
  if (certs) rmSync(certs, { recursive: true, force: true });
});

// What the page at pageHost left in window.results after connecting to the server's ws address.
// context: the page's browser context (the browser's default one when not given).
async function visit(pageHost, ws, context = browser) {
  const page = await context.newPage();
  try {
    await page.goto(`http://${pageHost}:${httpPort}/test.html?ws=${encodeURIComponent(ws)}`);
    await page.waitForFunction(() => window.results !== undefined, null, { timeout: 30000 });
    return await page.evaluate(() => window.results);
  } finally {
    await page.close();
  }
}

async function serve(extra = []) {
  const s = await startServer(['--port', '0', '--ws', '0', '--tick-ms', '50', ...extra]);
  servers.push(s.server);
  return s;
}

function assertServed(results) {
  assert.equal(results.failed, undefined, results.failed);
  assert.equal(results.sum, 5);
  assert.deepEqual(results.echoed, { text: 'héllo ☃', list: [1, 2.5, null] });
  assert.deepEqual(results.counted, [3, 2, 1, 0]);
  assert.deepEqual(results.error, { code: 7, message: 'on purpose' });
  assert.equal(results.ticks.length, 3);
  assert.ok(results.ticks[0] < results.ticks[1] && results.ticks[1] < results.ticks[2]);
}

test('a page of the same host calls, streams and receives pushes over ws://', { skip, timeout: 90000 }, async () => {
  const s = await serve();
  const results = await visit('127.0.0.1', s.addresses[1]);
  console.log('page results:', JSON.stringify(results));
  assertServed(results);
});

test('the same over wss://', { skip, timeout: 90000 }, async (t) => {
  if (!certs) {
    t.skip('the test certificates could not be made (openssl)');
    return;
  }
  const s = await startServer(['--port', '0', '--wss', '0', '--tick-ms', '50',
    '--tls-cert', join(certs, 'server.pem'), '--tls-key', join(certs, 'server.key')]);
  servers.push(s.server);
  const wss = s.addresses[1];
  assert.match(wss, /^wss:\/\/127\.0\.0\.1:\d+\/qormarshal$/);
  // The test's own CA is not the browser's: this page's context alone accepts its certificate.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const results = await visit('127.0.0.1', wss, context);
    console.log('page results over wss:', JSON.stringify(results));
    assertServed(results);
  } finally {
    await context.close();
  }
});

test('a page of another origin is refused, until the server names that origin', { skip, timeout: 90000 }, async () => {
  const s = await serve();
  const refused = await visit('localhost', s.addresses[1]);
  console.log('page from localhost:', JSON.stringify(refused));
  assert.match(refused.failed ?? '', /cannot connect to ws:\/\/127\.0\.0\.1:\d+\/qormarshal/);
  // Refused before any session, and said on the server's stderr without tracing turned on.
  assert.match(s.errors(), new RegExp(`refused a WebSocket upgrade with 403: origin 'http://localhost:${httpPort}' is not allowed`));
  const named = await serve(['--allow-origin', `http://localhost:${httpPort}`]);
  const allowed = await visit('localhost', named.addresses[1]);
  assert.equal(allowed.failed, undefined, allowed.failed);
  assert.equal(allowed.sum, 5);
  // The server that refused goes on serving pages it allows.
  const again = await visit('127.0.0.1', s.addresses[1]);
  assert.equal(again.sum, 5);
});
