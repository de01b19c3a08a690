import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {serviceNode} from '../../../test/support/nodes.js';
import {configData, endPage, holdNodeConfig, ok, runCore, startSignedInPage, stubService} from '../../../test/support/settingsNative.js';
import {useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';

import {regionReload, reloadForRegionChange} from './regionReload.js';

let native;
let service;
let settings;

beforeEach(async () => {
  ({native} = await startSignedInPage());
  service = stubService({'/client/config': () => ok(configData([serviceNode(1)]))});
  settings = useSettingsStore();
  await settings.loadSettings();
  // The picker stores the choice before the reload begins.
  settings.setCountryCode('DE');
  holdNodeConfig(configData([serviceNode(1)]));
  native.calls.length = 0;
});
afterEach(endPage);

const STARTS = new Set(['stop_xray', 'stop_vpn', 'start_xray', 'start_vpn', 'disable_kill_switch']);
const coreSteps = () =>
    native.calls.filter(({cmd}) => STARTS.has(cmd))
        .map(({cmd, args}) => (args.localPort ? `${cmd} ${args.localPort}` : cmd));
const configRequests = () => service.requests.filter(({path}) => path === '/client/config');

describe('reloadForRegionChange', () => {
  it('reloads the region and restarts a connected core with start_vpn', async () => {
    const connection = runCore(native);
    settings.setCountryCode('JP');
    const reload = reloadForRegionChange();
    expect(regionReload.isRegionReloading).toBe(true);
    await reload;

    expect(configRequests().map(({url}) => new URL(url).searchParams.get('country_code'))).toEqual([
      'JP'
    ]);
    expect(coreSteps()).toEqual(['stop_vpn', 'disable_kill_switch', 'start_vpn 10808']);
    expect(native.named('test_node_latency')).toHaveLength(1);
    expect(connection.status).toBe('connected');
    expect(connection.xrayStatus).toBe('running');
    expect(connection.session?.node?.id).toBe(1);
    expect(useServersStore().selectedNodeId).toBe('auto');
    expect(regionReload).toEqual({isRegionReloading: false, regionReloadError: null});
  });

  it('with the core stopped reloads and measures, and starts nothing', async () => {
    await reloadForRegionChange();
    expect(configRequests()).toHaveLength(1);
    expect(native.named('test_node_latency')).toHaveLength(1);
    expect(coreSteps()).toEqual([]);
  });

  it('two choices in quick succession: the first stops, the second restarts what ran before the first',
     async () => {
       const connection = runCore(native);
       const answers = [];
       service.routes['/client/config'] = () => new Promise((resolve) => answers.push(resolve));
       const first = reloadForRegionChange();
       await vi.waitFor(() => expect(answers).toHaveLength(1));
       settings.setCountryCode('JP');
       const second = reloadForRegionChange();
       await vi.waitFor(() => expect(answers).toHaveLength(2));
       answers.forEach((answer) => answer(ok(configData([serviceNode(1)]))));
       await Promise.all([first, second]);

       expect(coreSteps()).toEqual(['stop_vpn', 'disable_kill_switch', 'start_vpn 10808']);
       expect(connection.status).toBe('connected');
       expect(regionReload.isRegionReloading).toBe(false);
     });

  it('a core that does not start again is reported under the card and in the log', async () => {
    runCore(native);
    native.handlers.start_vpn = () => {
      throw '端口 10808 已被占用，请在设置中更换端口';
    };
    await reloadForRegionChange();
    // What failed in the page's language, the native side's text as its detail, in the log too.
    const shown = 'Failed to start the proxy core (\u2068端口 10808 已被占用，请在设置中更换端口\u2069)';
    expect(regionReload.regionReloadError).toBe(shown);
    expect(useConnectionStore().xrayStatus).toBe('stopped');
    expect(useDebugStore().logs[0]).toMatchObject({level: 'error', message: '重新加载配置失败', data: shown});
  });

  it('moves to a port whose whole document is free when a neighbour is taken', async () => {
    runCore(native);
    native.taken.add(10809);
    await reloadForRegionChange();
    expect(coreSteps()).toEqual(['stop_vpn', 'disable_kill_switch', 'start_vpn 10810']);
    expect(settings.settings.localPort).toBe(10810);
  });
});
