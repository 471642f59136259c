// qorrpc log --html, read in a real browser: a traffic log written by a qorrpc server and its
// clients becomes a page whose figures match `qorrpc log`'s summary, whose filter narrows them,
// which loads nothing from anywhere and runs nothing a peer put into the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { findChromium, launch, differingPixels, missing } from './browser.mjs';

const qorrpc = process.env.QORRPC;
const skip = !qorrpc ? 'QORRPC (the qorrpc executable) is not set' : missing() || false;

// Text that would run if the page ever put log text into its markup.
const HOSTILE = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2">';

let dir;
let logs = [];
let browser;

function run(args, env = {}, timeout = 20000) {
  const r = spawnSync(qorrpc, args, { encoding: 'utf8', timeout, env: { ...process.env, ...env } });
  if (r.error) throw r.error;
  return r;
}

async function startServer(env) {
  const server = spawn(qorrpc, ['serve', '--port', '0', '--tick-ms', '100'], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server did not start: ' + out)), 15000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^listening on (\S+)$/m.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error('the server exited: ' + code)); });
  });
  return { server, address };
}

async function stopServer(server) {
  if (server.exitCode !== null) return;
  const exited = new Promise((resolve) => server.on('exit', resolve));
  server.kill('SIGTERM');
  const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// "N request(s): N error(s), N without response; N stream(s), N notification(s), N push(es)"
function summary(args) {
  const r = run(['log', ...logs, ...args]);
  assert.equal(r.status, 0, r.stderr);
  const m = /(\d+) request\(s\): (\d+) error\(s\), (\d+) without response; (\d+) stream\(s\), (\d+) notification\(s\), (\d+) push\(es\)/.exec(r.stdout);
  assert.ok(m, 'no summary in: ' + r.stdout.slice(-400));
  const [requests, errors, unanswered, streams, notifications, pushes] = m.slice(1).map(Number);
  return { requests, errors, unanswered, streams, notifications, pushes };
}

async function pageCounts(page) {
  return page.evaluate(() => {
    const n = (k) => Number(document.getElementById('count-' + k).textContent);
    return { requests: n('requests'), errors: n('errors'), unanswered: n('unanswered'), streams: n('streams'),
             notifications: n('notifications'), pushes: n('pushes') };
  });
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'qor-log-page-'));
  const env = { QorMarshalRPCLogging: 'true', TMPDIR: dir };
  const { server, address } = await startServer(env);
  try {
    for (const args of [['call', address, 'add', '2', '3'], ['call', address, 'add', '4', '5'],
                        ['call', address, 'echo', 'hello'], ['call', address, 'nosuch', '1'],
                        ['call', address, 'fail', '42', HOSTILE], ['call', address, 'sleep', '120'],
                        ['notify', address, 'note', HOSTILE], ['stream', address, 'countdown', '3', '30', '--count', '4'],
                        ['listen', address, '--count', '3', '--timeout', '5s'],
                        ['bench', address, '--requests', '300', '--in-flight', '4']]) {
      run(args, env);
    }
  } finally {
    await stopServer(server);
  }
  logs = readdirSync(dir).filter((f) => f.endsWith('.log')).map((f) => join(dir, f));
  browser = await launch(findChromium());
});

after(async () => {
  if (browser) await browser.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the page shows the log as qorrpc log summarises it, filters it, and runs nothing it carries', { skip }, async () => {
  assert.ok(logs.length >= 2, 'expected the server\'s and the clients\' logs, got ' + logs);
  const html = join(dir, 'traffic.html');
  const written = run(['log', ...logs, '--html', html]);
  assert.equal(written.status, 0, written.stderr);
  assert.match(written.stdout, /^wrote .*traffic\.html \(\d+ entries\)$/m);

  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const fetched = [];
  page.on('request', (req) => { if (!req.url().startsWith('file:')) fetched.push(req.url()); });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(pathToFileURL(html).href);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });

  const all = summary([]);
  assert.ok(all.requests > 300 && all.errors >= 2 && all.streams >= 1 && all.notifications >= 1 && all.pushes >= 3,
            JSON.stringify(all));
  assert.deepEqual(await pageCounts(page), all);

  // The arrows: one per request and stream at least, errors among them in red.
  const drawn = await page.evaluate(() => ({
    requests: document.querySelectorAll('#timeline-svg g.kind-request').length,
    errors: document.querySelectorAll('#timeline-svg g.error').length,
    pushes: document.querySelectorAll('#timeline-svg g.kind-push').length,
    streams: document.querySelectorAll('#timeline-svg g.kind-stream line').length,
    histograms: [...document.querySelectorAll('#histograms .hist')].map((d) => d.getAttribute('data-method')),
  }));
  assert.equal(drawn.requests, all.requests);
  assert.ok(drawn.errors >= all.errors, JSON.stringify(drawn));
  assert.equal(drawn.pushes, all.pushes);
  assert.ok(drawn.streams >= 1 + 4, 'a stream is a line with a tick per response');
  for (const m of ['add', 'echo', 'fail', 'nosuch', 'sleep']) assert.ok(drawn.histograms.includes(m), m);

  // What the log's peers wrote is shown as text, never run.
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.ok(await page.evaluate((t) => document.getElementById('entries').textContent.includes(t), HOSTILE),
            'the hostile text is shown as text');
  assert.deepEqual(problems, []);
  assert.deepEqual(fetched, []);

  // The filter narrows the figures as qorrpc log --method does.
  await page.fill('#filter', 'add');
  assert.deepEqual(await pageCounts(page), summary(['--method', 'add']));
  await page.fill('#filter', '');

  const png = await page.screenshot({ fullPage: false });
  if (process.env.QOR_SCREENSHOT) writeFileSync(process.env.QOR_SCREENSHOT, png);
  assert.ok(png.length > 20000, 'screenshot of ' + png.length + ' bytes');
  const pixels = await differingPixels(browser, png);
  assert.equal(pixels.width, 1400);
  assert.ok(pixels.differing > pixels.width * pixels.height / 50, 'the page is not blank: ' + JSON.stringify(pixels));
  await page.close();
});

test('a log with no entry, or one that names no file, is refused as qorrpc log refuses it', { skip }, () => {
  const empty = join(dir, 'empty.log');
  writeFileSync(empty, 'not a traffic log\n');
  const r = run(['log', empty, '--html', join(dir, 'empty.html')]);
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.equal(run(['log', logs[0], '--html']).status, 2);
  assert.equal(run(['log', logs[0], '--html', join(dir, 'x.html'), '--json']).status, 2);
  const unwritable = run(['log', logs[0], '--html', join(dir, 'no-such-dir', 'x.html')]);
  assert.equal(unwritable.status, 2);
  assert.match(unwritable.stderr, /cannot write/);
  assert.ok(readFileSync(join(dir, 'empty.html'), 'utf8').includes('No entry matches') ||
            readFileSync(join(dir, 'empty.html'), 'utf8').includes('qor-data'));
});
