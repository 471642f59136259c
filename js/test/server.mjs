// Starts `qorrpc serve` (the C++ demo server) for the tests and stops it again.
import { spawn } from 'node:child_process';

export const qorrpc = process.env.QORRPC;

/** The server and the address it printed; args as for `qorrpc serve`. */
export async function startServer(args = ['--port', '0'], env = {}) {
  const server = spawn(qorrpc, ['serve', ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  server.stderr.on('data', (c) => { err += c; });
  const addresses = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server did not start: ' + out + err)), 15000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const found = [...out.matchAll(/^listening on (\S+)$/gm)].map((m) => m[1]);
      if (found.length >= (args.filter((a) => a === '--ws' || a === '--wss').length + 1)) { clearTimeout(timer); resolve(found); }
    });
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the server exited (${code}): ${err}`)); });
  });
  return { server, address: addresses[0], addresses, output: () => out, errors: () => err };
}

export async function stopServer(server) {
  if (server.exitCode !== null || server.signalCode !== null) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}
