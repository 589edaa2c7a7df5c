// A run that cannot start the fake cloud must not pass quietly on CI: the
// pairing tests would all be skipped and the run would still be green.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const FRONTEND = fileURLToPath(new URL('../../', import.meta.url));
const VITEST = path.join(FRONTEND, 'node_modules/.bin/vitest');

function runPairingTests(ci: string | undefined) {
  const env: NodeJS.ProcessEnv = { ...process.env, TARVIO_FAKE_CLOUD: '/nonexistent/tarvio-fake-cloud' };
  delete env.CI;
  delete env.VITEST;
  delete env.VITEST_WORKER_ID;
  if (ci !== undefined) env.CI = ci;
  return spawnSync(VITEST, ['run', '--config', 'vitest.page.config.ts', 'test/page/pairing.test.ts'], {
    cwd: FRONTEND,
    env,
    encoding: 'utf8',
    timeout: 60000,
  });
}

describe('pairing tests without the fake cloud', () => {
  it.each([
    // CI, fails, what the output says
    ['true', true, 'pairing tests cannot run: tarvio-fake-cloud not found'],
    [undefined, false, 'pairing tests skipped: tarvio-fake-cloud not found'],
  ])('CI=%s: fails %s', (ci, fails, says) => {
    const run = runPairingTests(ci);
    expect(run.error).toBeUndefined();
    expect(run.status !== 0).toBe(fails);
    expect(run.stdout + run.stderr).toContain(says);
  });
});
