// Starts korv-e2e-fixture (the gateway with the fake provider behind it) and
// gives its address, token and route names to the tests.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export async function startGateway() {
  const path = process.env.KORV_E2E_FIXTURE;
  if (!path) throw new Error('KORV_E2E_FIXTURE is not set');
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const nextLine = () => new Promise((resolve) => waiting.push(resolve));
  const info = JSON.parse(await nextLine());
  return {
    ...info,
    baseURL: `http://127.0.0.1:${info.port}`,
    // The activity log, newest first.
    async log() {
      const line = nextLine();
      child.stdin.write('log\n');
      return JSON.parse(await line);
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => child.on('exit', resolve));
    },
  };
}

// Provider kinds and the route each one serves.
export const kinds = ['anthropic', 'open_ai', 'responses'];
