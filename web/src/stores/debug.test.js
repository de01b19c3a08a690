import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc} from '../../test/support/fakes.js';

import {LOG_LIMIT, useDebugStore} from './debug.js';

let calls;
beforeEach(() => {
  setActivePinia(createPinia());
  ({calls} = installIpc({write_log: () => null}));
  vi.useFakeTimers({now: Date.parse('2026-03-01T08:09:10.123Z')});
  for (const method of ['log', 'warn', 'error', 'debug'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete globalThis.__NORTWICK_IPC__;
});

const sentLines = () => calls.filter(({cmd}) => cmd === 'write_log').map(({args}) => args.line);

describe('in-app log', () => {
  it.each([
    ['no data', undefined, null, '[2026-03-01T08:09:10.123Z] [INFO] connected'],
    ['the data 0', 0, null, '[2026-03-01T08:09:10.123Z] [INFO] connected'],
    ['an empty text', '', null, '[2026-03-01T08:09:10.123Z] [INFO] connected'],
    ['a text', 'node 7', 'node 7', '[2026-03-01T08:09:10.123Z] [INFO] connected node 7'],
    [
      'an object', {nodeId: 7}, '{\n  "nodeId": 7\n}',
      '[2026-03-01T08:09:10.123Z] [INFO] connected {\n  "nodeId": 7\n}'
    ],
  ])('stores and sends a line with %s', (_case, data, stored, line) => {
    const log = useDebugStore();
    log.info('connected', data);
    expect(log.logs[0]).toMatchObject({
      timestamp: '2026-03-01T08:09:10.123Z',
      level: 'info',
      message: 'connected',
      data: stored
    });
    expect(sentLines()).toEqual([line]);
    expect(console.log).toHaveBeenCalledWith('[INFO] connected', data ?? '');
  });

  it('writes each level with its console method, any level in upper case', () => {
    const log = useDebugStore();
    log.error('e');
    log.warn('w');
    log.debug('d');
    log.addLog('trace', 't');
    expect(console.error).toHaveBeenCalledWith('[ERROR] e', '');
    expect(console.warn).toHaveBeenCalledWith('[WARN] w', '');
    expect(console.debug).toHaveBeenCalledWith('[DEBUG] d', '');
    expect(console.log).toHaveBeenCalledWith('[TRACE] t', '');
    expect(sentLines()[3]).toBe('[2026-03-01T08:09:10.123Z] [TRACE] t');
  });

  it.each(['toString', 'constructor', 'valueOf', '__proto__', 'hasOwnProperty'])(
      'logs a line whose level %s is also a name every object has', (level) => {
        const log = useDebugStore();
        log.addLog(level, 'm');
        expect(log.logs[0]).toMatchObject({level, message: 'm'});
        expect(console.log).toHaveBeenCalledWith(`[${level.toUpperCase()}] m`, '');
        expect(sentLines()).toEqual([`[2026-03-01T08:09:10.123Z] [${level.toUpperCase()}] m`]);
      });

  it('keeps the newest entries, newest first', () => {
    const log = useDebugStore();
    for (let i = 1; i <= LOG_LIMIT + 1; i += 1) log.info(`line ${i}`);
    expect(log.logs).toHaveLength(100);
    expect(log.logs[0].message).toBe('line 101');
    expect(log.logs.at(-1).message).toBe('line 2');
  });

  it('logs on without the native side, reporting nothing', async () => {
    delete globalThis.__NORTWICK_IPC__;
    const log = useDebugStore();
    log.warn('offline');
    await vi.runAllTimersAsync();
    expect(log.logs).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledTimes(1);
    expect(console.error).not.toHaveBeenCalled();
  });

  it('formats the current configuration with a two-space indent', () => {
    const log = useDebugStore();
    expect(log.formattedConfig).toBeNull();
    log.setCurrentConfig({log: {loglevel: 'warning'}});
    expect(log.formattedConfig).toBe('{\n  "log": {\n    "loglevel": "warning"\n  }\n}');
  });
});
