// The sidebar's links and its status dot, apart from the component so that tests read them
// without a window.

export const SIDEBAR_LINKS = Object.freeze([
  {labelKey: 'app.nav.home', path: '/', icon: 'home', test: 'nav-home'},
  {labelKey: 'app.nav.traffic', path: '/traffic', icon: 'bar_chart', test: 'nav-traffic'},
  {labelKey: 'app.nav.devices', path: '/devices', icon: 'devices', test: 'nav-devices'},
  {
    labelKey: 'app.nav.announcements',
    path: '/announcements',
    icon: 'campaign',
    test: 'nav-announcements',
  },
  {labelKey: 'rewards.title', path: '/rewards', icon: 'group_add', test: 'nav-rewards'},
  {labelKey: 'app.nav.settings', path: '/settings', icon: 'settings', test: 'nav-settings'},
]);

/**
 * What the status dot shows for the connection: its state name, its look and its tooltip.
 * Only a connect or a core start under way pulses, so an idle window draws nothing.
 */
export function statusDot(connection) {
  if (connection.isConnected) {
    return {state: 'connected', tone: 'bg-nw-success glow-green', pulsing: false,
            titleKey: 'app.status.connected'};
  }
  if (connection.isXrayRunning) {
    return {state: 'ready', tone: 'bg-nw-primary glow-blue', pulsing: connection.isConnecting === true,
            titleKey: 'app.status.proxyReady'};
  }
  if (connection.isConnecting || connection.isXrayStarting) {
    return {state: 'connecting', tone: 'bg-nw-warning', pulsing: true,
            titleKey: 'home.disconnected'};
  }
  return {state: 'idle', tone: 'bg-nw-text-dim/40', pulsing: false, titleKey: 'home.disconnected'};
}
