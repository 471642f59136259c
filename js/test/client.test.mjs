// The client against the C++ demo server (`qorrpc serve`) over TCP, a local socket and WebSocket
// (where the runtime has a WebSocket class): every kind of call, every way a call ends, and the
// limits.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Client, RemoteError, options, parseAddress, CONNECTION_TERMINATED, TIMEOUT, UNKNOWN_REQUEST,
  PARAMETER_COUNT, ARGUMENT_CONVERSION, FrameDecoder, frame, encodeMessage,
} from '../dist/index.js';
import { qorrpc, startServer, stopServer } from './server.mjs';

const skip = qorrpc ? false : 'QORRPC (the qorrpc executable) is not set';
const dir = mkdtempSync(join(tmpdir(), 'qor-js-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const noWebSocket = typeof globalThis.WebSocket === 'function'
  ? false : 'this runtime has no WebSocket class (Node.js 20: --experimental-websocket)';
// wss://: the server's certificate from QOR_TEST_CERTS, its CA trusted through NODE_EXTRA_CA_CERTS
// (tests/js/run.sh sets both).
const certs = process.env.QOR_TEST_CERTS;
const noTls = certs ? false : 'QOR_TEST_CERTS (the TLS tests\' certificates) is not set';
for (const transport of ['tcp', 'unix', 'ws', 'wss']) {
  const skipped = skip || (transport.startsWith('ws') && noWebSocket) || (transport === 'wss' && noTls);
  describe(`over ${transport}`, { skip: skipped, timeout: 60000 }, () => {
    let server;
    let address;
    before(async () => {
      const args = {
        tcp: ['--port', '0'],
        unix: ['--socket', join(dir, 'qor.sock')],
        ws: ['--port', '0', '--ws', '0'],
        wss: ['--port', '0', '--wss', '0', '--tls-cert', `${certs}/server.pem`, '--tls-key', `${certs}/server.key`],
      };
      const s = await startServer([...args[transport], '--tick-ms', '50']);
      server = s.server;
      address = { tcp: s.address, unix: 'unix:' + join(dir, 'qor.sock'), ws: s.addresses[1], wss: s.addresses[1] }[transport];
      if (transport.startsWith('ws')) assert.match(address, new RegExp(`^${transport}://127\\.0\\.0\\.1:\\d+/qormarshal$`));
    });
    after(() => stopServer(server));

    test('requests: results, and the server\'s errors with their codes and texts', async () => {
      const c = await Client.connect(address);
      try {
        assert.equal(await c.call('add', 2, 3), 5);
        const value = { greeting: 'héllo ☃', list: [1, 2.5, true, null], nested: { a: [] } };
        assert.deepEqual(await c.call('echo', value), value);
        assert.deepEqual(await c.request('echo', [{ timeout: 1 }]), { timeout: 1 }, 'an object parameter is a parameter');
        const cases = [
          [['nosuch', 1], UNKNOWN_REQUEST, /^Unknown request$/],
          [['add', 1], PARAMETER_COUNT, /^Expected 2 parameters, got 1/],
          [['add', 1, 'two'], ARGUMENT_CONVERSION, /^Argument 2 expected convertible to/],
          [['fail', 42, 'went wrong'], 42, /^went wrong$/],
        ];
        for (const [[method, ...params], code, text] of cases) {
          const e = await c.call(method, ...params).then(() => null, (err) => err);
          assert.ok(e instanceof RemoteError, `${method}: ${e}`);
          assert.equal(e.code, code, method);
          assert.match(e.message, text, method);
        }
        const e = await c.call('nosuch').catch((err) => err);
        assert.match(e.originalRequest, /"method":"nosuch"/);
      } finally {
        await c.close();
      }
    });

    test('deadlines and cancelling end a call once, locally, and the connection goes on', async () => {
      const c = await Client.connect(address, { timeout: 5000 });
      try {
        const started = Date.now();
        const late = await c.call('sleep', 2000, options({ timeout: 100 })).catch((e) => e);
        assert.ok(late instanceof RemoteError && late.code === TIMEOUT, String(late));
        assert.equal(late.message, 'Request timed out');
        assert.ok(Date.now() - started < 1500);
        const ac = new AbortController();
        const aborted = c.call('sleep', 2000, options({ signal: ac.signal }));
        setTimeout(() => ac.abort(new Error('user gave up')), 50);
        await assert.rejects(aborted, /user gave up/);
        await assert.rejects(c.call('add', 1, 2, options({ signal: AbortSignal.abort() })), { name: 'AbortError' });
        assert.equal(await c.call('add', 1, 2), 3);
        assert.throws(() => options({ timeout: -1 }) && c.stream('countdown', 1, 1, options({ timeout: -1 })), RangeError);
      } finally {
        await c.close();
      }
    });

    test('a stream is read with for await; leaving the loop completes it', async () => {
      const c = await Client.connect(address);
      const seen = [];
      for await (const v of c.stream('countdown', 5, 5)) {
        seen.push(v);
        if (v === 2) break;
      }
      assert.deepEqual(seen, [5, 4, 3, 2]);
      const quiet = c.stream('countdown', 1, 5, options({ timeout: 300 }));
      const got = [];
      const end = await (async () => { try { for await (const v of quiet) got.push(v); } catch (e) { return e; } })();
      assert.deepEqual(got, [1, 0]);
      assert.equal(end.code, TIMEOUT, 'a stream whose next response does not come in time ends with -10005');
      const wrong = c.stream('countdown', 'x', 5);
      await assert.rejects(wrong.next(), (e) => e.code === ARGUMENT_CONVERSION);
      assert.deepEqual(await wrong.next(), { done: true, value: undefined });
      await c.close();
    }, { timeout: 20000 });

    test('pushes reach their handlers; a failing handler is reported and the others still run', async () => {
      const errors = [];
      const c = await Client.connect(address, { onHandlerError: (e, m) => errors.push([m, String(e)]) });
      try {
        const ticks = [];
        await new Promise((resolve) => {
          c.onPush('tick', () => { throw new Error('handler bug'); });
          const off = c.onPush('tick', (t) => { ticks.push(t.seq); if (ticks.length === 3) { off(); resolve(); } });
        });
        assert.equal(ticks.length, 3);
        assert.ok(errors.length >= 3 && errors[0][0] === 'tick' && /handler bug/.test(errors[0][1]));
        assert.equal(c.notify('note', 'from node'), true);
        assert.equal(await c.call('add', 20, 22), 42);
      } finally {
        await c.close();
      }
    });

    test('the end of the connection fails what is pending with -10001, exactly once', async () => {
      const c = await Client.connect(address);
      const pending = [c.call('sleep', 3000), c.call('sleep', 3000)];
      const s = c.stream('countdown', 100, 1000);
      const first = await s.next();
      assert.equal(first.value, 100);
      const waiting = s.next();
      await c.close();
      for (const p of [...pending, waiting]) {
        const e = await p.then(() => null, (err) => err);
        assert.equal(e.code, CONNECTION_TERMINATED);
        assert.match(e.message, /^RPC connection terminated/);
      }
      assert.equal(c.isClosed, true);
      await assert.rejects(c.call('add', 1, 2), (e) => e.code === CONNECTION_TERMINATED);
      assert.equal(c.notify('note', 'late'), false);
    });
  });
}

describe('limits and hostile peers', { skip, timeout: 60000 }, () => {
  test('a message over the limit is refused before it is sent, naming the sizes', async () => {
    const { server, address } = await startServer();
    try {
      const c = await Client.connect(address, { maxMessageBytes: 1000 });
      await assert.rejects(c.call('echo', 'x'.repeat(2000)), /message of 20\d\d bytes is over the limit of 1000 bytes/);
      assert.equal(await c.call('echo', 'small'), 'small');
      await c.close();
    } finally {
      await stopServer(server);
    }
  });

  // A raw server that answers with what each case says.
  async function rawPeer(onConnection) {
    const srv = net.createServer(onConnection);
    await new Promise((r) => srv.listen(0, '127.0.0.1', r));
    return { srv, address: `127.0.0.1:${srv.address().port}` };
  }

  test('bad frames are dropped, an oversized length closes the connection, and nothing hangs', async () => {
    const { srv, address } = await rawPeer((sock) => {
      const decoder = new FrameDecoder(1 << 20);
      sock.on('data', (chunk) => {
        for (const m of decoder.push(chunk)) {
          const req = JSON.parse(new TextDecoder().decode(m.subarray(0, m.length - 1)));
          if (req.method === 'junk') {
            sock.write(frame(new TextEncoder().encode('not json\0')));
            sock.write(frame(new Uint8Array([0xff, 0xfe, 0])));
            sock.write(frame(encodeMessage([1, 2], 100)));
            sock.write(frame(encodeMessage({ id: req.id, result: 'ok', error: { code: 1 } }, 1000)));
            sock.write(frame(encodeMessage({ id: req.id, error: { code: 4294967338, message: 'wide' } }, 1000)));
          } else if (req.method === 'huge') {
            const head = new Uint8Array(4);
            new DataView(head.buffer).setUint32(0, 0xfffffff0);
            sock.write(head);
          }
        }
      });
    });
    try {
      const c = await Client.connect(address, { timeout: 3000 });
      const e = await c.call('junk').catch((err) => err);
      assert.equal(e.code, 42, 'a wide code reads as its low 32 bits; the frames before it were dropped');
      const huge = await c.call('huge').catch((err) => err);
      assert.equal(huge.code, CONNECTION_TERMINATED);
      assert.match(huge.message, /over the limit/);
      await c.closed;
    } finally {
      srv.close();
    }
  });

  test('a server that never answers the connection, or is not there, fails the connect in time', async () => {
    await assert.rejects(Client.connect('unix:' + join(dir, 'nothing.sock')), /cannot connect to unix:/);
    const { srv, address } = await rawPeer(() => {});
    try {
      const c = await Client.connect(address, { timeout: 200 });
      await assert.rejects(c.call('add', 1, 2), (e) => e.code === TIMEOUT);
      await c.close();
    } finally {
      srv.close();
    }
  });
});

test('addresses: the forms qorrpc reads, and clear errors for the rest', () => {
  assert.deepEqual(parseAddress('127.0.0.1:4000'), { kind: 'tcp', host: '127.0.0.1', port: 4000, text: '127.0.0.1:4000' });
  assert.equal(parseAddress('tcp://localhost:1').host, 'localhost');
  assert.equal(parseAddress('[::1]:80').host, '::1');
  assert.equal(parseAddress('tls://h:443').kind, 'tls');
  assert.equal(parseAddress('unix:/run/x.sock').path, '/run/x.sock');
  assert.equal(parseAddress('ws://h:1').url, 'ws://h:1/qormarshal');
  assert.equal(parseAddress('wss://h:1/other').url, 'wss://h:1/other');
  for (const [bad, why] of [['http://h:1', /unknown scheme 'http'/], ['h', /HOST:PORT/], ['h:0', /bad port/],
                            ['h:99999', /bad port/], ['::1:80', /\[ADDRESS\]:PORT/], ['unix:', /needs a path/]]) {
    assert.throws(() => parseAddress(bad), why, bad);
  }
});
