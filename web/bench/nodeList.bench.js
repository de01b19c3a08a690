// @vitest-environment fake-dom
// What a large node list costs: the node-list reload (the service's reply to the store, with
// the latency carry-over), one build of the core document, and opening the node sheet, for
// 1,000 and 10,000 nodes in direct and in relay mode. Figures are the median of a few rounds
// on this machine in milliseconds, wall clock and CPU time; nothing here passes or fails on time.

import {createPinia, setActivePinia} from 'pinia';
import {it} from 'vitest';
import {defineComponent, h} from 'vue';

import NodeSelector from '../src/pages/home/NodeSelector.vue';
import {i18n} from '../src/i18n/index.js';
import {useServersStore} from '../src/stores/servers.js';
import {useSettingsStore} from '../src/stores/settings.js';
import {reply} from '../test/support/fakes.js';
import {mount} from '../test/support/mount.js';
import {configData, installNative, serviceNode, signInWithNodes} from '../test/support/native.js';

const COUNTS = (process.env.BENCH_NODE_COUNTS || '1000,10000').split(',').map(Number);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const COUNTRIES =
    ['DE', 'US', 'JP', 'GB', 'FR', 'SG', 'BR', 'AU', 'ZA', 'NL', 'HK', 'CA', 'IN', 'KR'];
const RELAYS = [
  {id: 3, server_ip: '127.0.2.3', server_port: 30003},
  {id: 7, server_ip: '127.0.2.7', server_port: 30007}
];

const nodesOf = (count) => Array.from(
    {length: count}, (_, index) => serviceNode(index + 1, {
                       country_code: COUNTRIES[index % COUNTRIES.length],
                       country_name: undefined,
                       city: `City ${index % 97}`,
                       server_ip: `10.${(index >> 16) & 255}.${(index >> 8) & 255}.${index & 255}`,
                       server_port: 20000 + (index % 1000),
                       sort_order: index % 50,
                       relay_latency_ms: 20 + (index % 300),
                     }));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// The process's CPU time as well as the wall clock: on a machine shared with other work the
// wall clock also counts the time the work waited for a CPU.
async function timed(rounds, body) {
  const wall = [];
  const cpu = [];
  for (let round = 0; round < rounds; round += 1) {
    const start = performance.now();
    const used = process.cpuUsage();
    await body();
    const {user, system} = process.cpuUsage(used);
    wall.push(performance.now() - start);
    cpu.push((user + system) / 1000);
  }
  return `${median(wall).toFixed(1)} (cpu ${median(cpu).toFixed(1)})`;
}

it('node list figures', async () => {
  const rows = [];
  for (const mode of ['direct', 'relay']) {
    for (const count of COUNTS) {
      const pinia = createPinia();
      setActivePinia(pinia);
      const native = installNative();
      i18n.global.locale.value = 'en';
      const data = configData(nodesOf(count), mode === 'relay' ? {cn_relay_servers: RELAYS} : {});
      await signInWithNodes(native, data);
      // The service's reply as the bytes it sends, so the figure is the client's work alone.
      const text = JSON.stringify({success: true, data});
      native.route('/client/config', () => reply(200, text));
      const servers = useServersStore();
      servers.nodes.forEach(
          (node, index) => servers.updateNodeLatency(node.id, 30 + (index % 400)));
      await useSettingsStore().updateSettings({countryCode: 'DE'});

      // The reload: the same list again, so every node's figure is carried over.
      const reload = await timed(ROUNDS, () => servers.loadNodeConfig());
      // The floor under the reload on this machine at this moment: parsing the reply alone.
      const parse = await timed(ROUNDS, () => JSON.parse(text));
      const builder = await timed(ROUNDS, () => {
        if (!servers.getNodeConfig(servers.nodes[count - 1].id, 10808, 10085))
          throw new Error('no document');
      });
      let drawn = 0;
      const sheet = await timed(ROUNDS, async () => {
        const Host = defineComponent({setup: () => () => h(NodeSelector, {visible: true})});
        const view = mount(Host, {pinia});
        await view.settle();
        drawn = view.root.querySelectorAll('[data-test="node-item"]').length;
        view.unmount();
      });
      rows.push({
        mode,
        nodes: count,
        reloadMs: reload,
        replyParseMs: parse,
        builderMs: builder,
        sheetOpenMs: sheet,
        nodeButtonsDrawn: drawn
      });
    }
  }
  process.stdout.write(`\n${JSON.stringify(rows, null, 1)}\n`);
  console.table?.(rows);
});
