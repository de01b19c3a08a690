import {describe, expect, it} from 'vitest';

import {statusDot} from './sidebar.js';

describe('status dot', () => {
  const connection = (status, xrayStatus) => ({
    isConnected: status === 'connected',
    isConnecting: status === 'connecting',
    isXrayRunning: xrayStatus === 'running',
    isXrayStarting: xrayStatus === 'starting',
  });

  // [status, core, dot state, pulses, tooltip]
  it.each([
    ['connected', 'running', 'connected', false, 'app.status.connected'],
    ['disconnected', 'running', 'ready', false, 'app.status.proxyReady'],
    ['connecting', 'running', 'ready', true, 'app.status.proxyReady'],
    ['connecting', 'stopped', 'connecting', true, 'home.disconnected'],
    ['disconnected', 'starting', 'connecting', true, 'home.disconnected'],
    ['disconnected', 'stopped', 'idle', false, 'home.disconnected'],
    ['error', 'error', 'idle', false, 'home.disconnected'],
  ])('%s with the core %s shows %s', (status, core, state, pulsing, titleKey) => {
    expect(statusDot(connection(status, core))).toMatchObject({state, pulsing, titleKey});
  });
});
