// npm pack makes a tarball that installs into an application and works there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { qorrpc, startServer, stopServer } from './server.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

test('the packed tarball installs offline and calls a server', { skip: qorrpc ? false : 'QORRPC is not set', timeout: 120000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'qor-js-pack-'));
  try {
    const packed = JSON.parse(execFileSync('npm', ['pack', '--json', '--pack-destination', dir], { cwd: root, encoding: 'utf8' }));
    const files = packed[0].files.map((f) => f.path);
    for (const f of ['dist/index.js', 'dist/index.d.ts', 'dist/client.js', 'dist/node.js', 'README.md', 'package.json']) {
      assert.ok(files.includes(f), `${f} in ${files}`);
    }
    assert.ok(!files.some((f) => f.startsWith('src/') || f.startsWith('test/') || f.startsWith('node_modules/')), String(files));
    const app = join(dir, 'app');
    execFileSync('mkdir', ['-p', app]);
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', join(dir, packed[0].filename)], { cwd: app, stdio: 'pipe' });
    writeFileSync(join(app, 'main.mjs'),
      "import { Client } from 'qormarshal';\n" +
      'const c = await Client.connect(process.argv[2]);\n' +
      "console.log(await c.call('add', 20, 22));\n" +
      'await c.close();\n');
    const { server, address } = await startServer();
    try {
      assert.equal(execFileSync(process.execPath, ['main.mjs', address], { cwd: app, encoding: 'utf8', timeout: 20000 }).trim(), '42');
    } finally {
      await stopServer(server);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
