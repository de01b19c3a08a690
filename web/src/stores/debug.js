// The in-app log: the newest entries in memory, each line also on the console and in the
// client's log file.

import {defineStore} from 'pinia';
import {computed, ref} from 'vue';

import {writeLog} from '../bridge/index.js';

export const LOG_LIMIT = 100;

const CONSOLE_METHODS = {
  error: 'error',
  warn: 'warn',
  debug: 'debug'
};

function dataText(data) {
  if (!data) return null;
  if (typeof data === 'string') return data;
  try {
    return JSON.stringify(data, null, 2) ?? String(data);
  } catch {
    return String(data);
  }
}

export const useDebugStore = defineStore('debug', () => {
  const logs = ref([]);
  const currentConfig = ref(null);
  const formattedConfig = computed(
      () => currentConfig.value === null ? null : JSON.stringify(currentConfig.value, null, 2),
  );

  function addLog(level, message, data = null) {
    const now = Date.now();
    const entry = {
      id: now + Math.random(),
      timestamp: new Date(now).toISOString(),
      level,
      message,
      data: dataText(data),
    };

    const next = [entry, ...logs.value];
    logs.value = next.length > LOG_LIMIT ? next.slice(0, LOG_LIMIT) : next;

    const tag = `[${String(level).toUpperCase()}]`;
    // Own keys only: a level such as "toString" must not find a method of every object.
    const method = Object.hasOwn(CONSOLE_METHODS, level) ? CONSOLE_METHODS[level] : 'log';
    console[method](`${tag} ${message}`, data ?? '');

    let line = `[${entry.timestamp}] ${tag} ${message}`;
    if (entry.data !== null) line += ` ${entry.data}`;
    void writeLog(line);
  }

  const info = (message, data = null) => addLog('info', message, data);
  const warn = (message, data = null) => addLog('warn', message, data);
  const error = (message, data = null) => addLog('error', message, data);
  const debug = (message, data = null) => addLog('debug', message, data);

  function setCurrentConfig(config) { currentConfig.value = config; }

  return {logs, currentConfig, formattedConfig, addLog, info, warn, error, debug, setCurrentConfig};
});
