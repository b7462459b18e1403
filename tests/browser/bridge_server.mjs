// The bridge test server (tests/extension/bridge_test_server), paired with
// one extension id, with a way to run SQL on its library while it serves.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

export async function startBridge(extensionId) {
  const program = process.env.BRIDGE_TEST_SERVER;
  assert.ok(program, 'BRIDGE_TEST_SERVER must name the bridge test server (run through CTest)');
  const child = spawn(program, ['--bridge-ports', '--extension-id', extensionId], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const first = new Promise((resolve, reject) => {
    waiting.push(resolve);
    child.once('exit', (code) => reject(new Error(`bridge test server exited with ${code}`)));
  });
  lines.on('line', (line) => waiting.shift()?.(line));
  const info = JSON.parse(await first);
  let queue = Promise.resolve();
  return {
    ...info,
    // Rows of one statement, as arrays of column values.
    query(sql) {
      const run = queue.then(() => new Promise((resolve, reject) => {
        waiting.push((line) => {
          const value = JSON.parse(line);
          if (!Array.isArray(value)) reject(new Error(value.error));
          else resolve(value);
        });
        child.stdin.write(`${sql.replace(/\n/g, ' ')}\n`);
      }));
      queue = run.catch(() => {});
      return run;
    },
    async stop() {
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}

// Polls `probe` until it returns a truthy value; fails after `timeoutMs`.
export async function eventually(probe, { timeoutMs = 20000, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
