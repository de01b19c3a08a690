// The document the builder makes from the stand-in service's templates, run by the fake core:
// it must start, listen on the local inbound and answer on the API inbound.

import {execFile, spawn} from 'node:child_process';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createConnection, createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {promisify} from 'node:util';
import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, beforeEach, describe, expect, it, vi} from 'vitest';

import {api} from '../../src/api/client.js';
import {authApi} from '../../src/api/groups.js';
import {loadNodeConfig, useServersStore} from '../../src/stores/servers.js';
import {useSettingsStore} from '../../src/stores/settings.js';
import {useUserStore} from '../../src/stores/user.js';
import {installIpc, installPage} from '../support/fakes.js';
import {StandInService} from '../support/service.js';

const core = process.env.NORTWICK_FAKE_CORE;
const WAIT_MS = 5_000;

/** Whether 127.0.0.1:port can be bound now. */
function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function systemPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** A local port P with P + 1 free as well, as the two local inbounds need. */
async function freeLocalPort() {
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const port = await systemPort();
    if (port < 65535 && await bindable(port + 1)) return port;
  }
  throw new Error('no two neighbouring free ports');
}

/** Resolves once a SOCKS5 greeting on the port is answered with "no authentication". */
async function socksAnswers(port) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const answer = await new Promise((resolve) => {
      const socket = createConnection({host: '127.0.0.1', port});
      const timer = setTimeout(() => socket.destroy(), 1_000);
      socket.once('error', () => resolve(null));
      socket.once('close', () => resolve(null));
      socket.once('connect', () => socket.write(Buffer.from([5, 1, 0])));
      socket.once('data', (data) => {
        clearTimeout(timer);
        resolve([...data.subarray(0, 2)]);
        socket.destroy();
      });
    });
    if (answer) return answer;
    if (Date.now() > deadline) throw new Error(`nothing listens on ${port}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe.skipIf(!core)('built documents in the fake core', () => {
  let service;
  let root;

  beforeAll(async () => {
    service = await StandInService.start();
    root = mkdtempSync(join(tmpdir(), 'nortwick-core-'));
  }, 30_000);
  afterAll(async () => {
    await service?.stop();
    if (root) rmSync(root, {recursive: true, force: true});
  });

  beforeEach(async () => {
    setActivePinia(createPinia());
    installPage();
    api.clearCachedBaseUrl();
    vi.stubGlobal('fetch', service.fetch);
    installIpc({
      get_api_base_url: () => service.base,
      get_machine_id: () => 'machine-core-test',
      get_hostname: () => 'core-test',
      get_version: () => '1.0.13',
      write_log: () => null,
    });
    for (const method of ['log', 'warn', 'error'])
      vi.spyOn(console, method).mockImplementation(() => {});
    const user = useUserStore();
    await user.restoreSession();
    const signIn = await authApi.login('demo@example.com', 'demo-password');
    await user.setAuth(signIn.data);
    useSettingsStore().setCountryCode('DE');
  });

  it.each([
    {name: 'direct mode', script: {}},
    {
      name: 'relay mode with the video outbound',
      script: {relays: true},
      xray: {youtubeAdBlock: true}
    },
    {name: 'a template without inbounds', script: {template: 'no-inbounds'}},
    {name: 'a template with one inbound', script: {template: 'one-inbound'}},
  ])('$name starts, listens and answers its API', {timeout: 30_000}, async ({script, xray}) => {
    await service.control('client-config', script);
    await expect(loadNodeConfig()).resolves.toMatchObject({nodes: expect.any(Array)});
    const settings = useSettingsStore();
    if (xray) settings.settings.xray = {...settings.settings.xray, ...xray};

    const localPort = await freeLocalPort();
    const apiPort = await systemPort();
    const config = useServersStore().getNodeConfig(1, localPort, apiPort);
    const text = JSON.stringify(config);
    expect(JSON.parse(text)).toEqual(config);
    if (script.relays) expect(config.outbounds.map(({tag}) => tag)).toContain('youtube-out');

    const file = join(root, `config-${localPort}.json`);
    writeFileSync(file, text, {mode: 0o600});
    const child = spawn(core, ['-config', file], {stdio: ['ignore', 'ignore', 'pipe']});
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let errors = '';
    child.stderr.on('data', (chunk) => {
      errors += chunk;
    });
    try {
      await expect(socksAnswers(localPort)).resolves.toEqual([5, 0]);
      const {stdout} = await promisify(execFile)(
          core, ['api', 'statsquery', `--server=127.0.0.1:${apiPort}`, '-json'],
          {timeout: WAIT_MS});
      expect(JSON.parse(stdout)).toBeTypeOf('object');
      expect(errors).toBe('');
    } finally {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
      await exited;
      clearTimeout(timer);
    }
  });
});
