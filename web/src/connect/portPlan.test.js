import {afterEach, beforeEach, describe, expect, it} from 'vitest';

import {documentFaults} from '../../test/support/documentFaults.js';
import {serviceNode} from '../../test/support/nodes.js';
import {configData, endPage, holdNodeConfig, startSignedInPage, stubService} from '../../test/support/settingsNative.js';
import {i18n} from '../i18n/index.js';
import {useSettingsStore} from '../stores/settings.js';
import {inboundPorts} from '../xray/builder.js';

import {bringUpNode} from './coreSwitch.js';

const en = (key, values) => i18n.global.t(key, values ?? {});
const LAN_ON = {
  enabled: true,
  bindAddress: '',
  username: 'share',
  password: 'secret'
};

let native;
let settings;
let servers;

beforeEach(async () => {
  ({native} = await startSignedInPage());
  stubService();
  settings = useSettingsStore();
  await settings.loadSettings();
  servers = holdNodeConfig(configData([serviceNode(1)]));
  native.calls.length = 0;
});
afterEach(endPage);

const connect = () => bringUpNode(servers.nodes[0].id, {current: () => true});
const started = () => native.calls.filter(({cmd}) => cmd === 'start_xray');

// Every start of the core runs on a plan whose ports another program does not hold: a core
// started beside a taken port answers as started and then misses a listener or dies.
describe('the port plan of a start', () => {
  it.each([
    {
      name: 'the HTTP inbound beside the local port is taken',
      localPort: 10808,
      taken: [10809],
      plan: [10810, 10811],
      api: 10085
    },
    {
      name: 'with sharing, the shared SOCKS port',
      localPort: 10808,
      lanShare: LAN_ON,
      taken: [10809],
      plan: [10810, 10813, 10811, 10812]
    },
    {
      name: 'with sharing, the shared HTTP port',
      localPort: 10808,
      lanShare: LAN_ON,
      taken: [10810],
      plan: [10811, 10814, 10812, 10813]
    },
    {
      name: 'with sharing, the moved local HTTP port',
      localPort: 10808,
      lanShare: LAN_ON,
      taken: [10811],
      plan: [10812, 10815, 10813, 10814]
    },
    {
      name: 'local port 10084: the API port is none of the plan',
      localPort: 10084,
      taken: [],
      plan: [10084, 10085],
      api: 10086
    },
    {
      name: 'sharing from 10082: the API port passes the plan',
      localPort: 10082,
      lanShare: LAN_ON,
      taken: [],
      plan: [10082, 10085, 10083, 10084],
      api: 10086
    },
    {
      name: 'another program on 10085 and the plan on 10086',
      localPort: 10086,
      taken: [10085],
      plan: [10086, 10087],
      api: 10088
    },
  ])('$name', async ({localPort, lanShare, taken, plan, api}) => {
    await settings.updateSettings({localPort, ...(lanShare ? {lanShare} : {})});
    for (const port of taken) native.taken.add(port);

    const outcome = await connect();
    expect(outcome.started).toBe(true);
    expect(started()).toHaveLength(1);
    const config = native.core.config;
    expect(native.core.localPort).toBe(plan[0]);
    expect(settings.settings.localPort).toBe(plan[0]);
    const apiInbound = config.inbounds.find(({tag}) => tag === 'api');
    expect(config.inbounds.filter(({tag}) => tag !== 'api').map(({port}) => port)).toEqual(plan);
    if (api !== undefined) expect(apiInbound.port).toBe(api);
    expect(inboundPorts(config).filter((port) => taken.includes(port))).toEqual([]);
    expect(documentFaults(config, {localPort: plan[0]})).toEqual([]);
  });

  it.each([
    {name: 'local port 65535', localPort: 65535},
    {name: 'local port 65534 with sharing', localPort: 65534, lanShare: LAN_ON},
    {name: 'local port 65533 with sharing', localPort: 65533, lanShare: LAN_ON},
  ])('$name: no start, the invalid-port text', async ({localPort, lanShare}) => {
    await settings.updateSettings({localPort, ...(lanShare ? {lanShare} : {})});
    await expect(connect()).rejects.toThrow(en('settings.invalidPort'));
    expect(started()).toEqual([]);
  });

  it('a plan that only ports past 65535 would free: no start, the no-port text', async () => {
    await settings.updateSettings({localPort: 65530});
    for (const port of [65531, 65533, 65535]) native.taken.add(port);
    await expect(connect()).rejects.toThrow(en('errors.portOccupiedNoAvailable', {port: 65530}));
    expect(started()).toEqual([]);
  });

  it('a further template inbound on a taken port: no local port helps, no start', async () => {
    const data = JSON.parse(JSON.stringify(configData([serviceNode(1)])));
    data.client_template.config.inbounds.push({tag: 'extra', port: 3000, protocol: 'socks'});
    servers = holdNodeConfig(data);
    native.taken.add(3000);
    await expect(connect()).rejects.toThrow(en('errors.portOccupiedNoAvailable', {port: 10808}));
    expect(started()).toEqual([]);
    expect(native.calls.filter(({cmd}) => cmd === 'find_available_port')).toEqual([]);
  });
});
