import {afterEach, describe, expect, it, vi} from 'vitest';

import {axisLabel, chartPalette, createTrafficState, formatDayLabel, formatGb, formatShortDate, MAX_DAY_LABELS, topNodes, trafficDeviceIcon, trendChartOptions, trendSeries, usageCard,} from './traffic.js';

const GB = 1024 ** 3;

describe('formatGb', () => {
  it.each([
    [0, '0.00 MB'],
    [0.004, '4.10 MB'],
    [0.5, '512 MB'],
    [1, '1.00 GB'],
    [12.3, '12.30 GB'],
    [-12, '0.00 MB'],
    [-0.5, '0.00 MB'],
    ['2', '-'],
    ['0x10', '-'],
    [null, '-'],
    [undefined, '-'],
    ['many', '-'],
    [Infinity, '-'],
    [NaN, '-'],
    [{}, '-'],
  ])('%j reads %s', (value, text) => expect(formatGb(value)).toBe(text));
});

describe('usage card', () => {
  it.each([
    [69.99, 'green'],
    [70, 'yellow'],
    [89.9, 'yellow'],
    [90, 'red'],
  ])('%d per cent draws a %s bar', (percent, tone) => {
    expect(usageCard({usage_percent: percent, used_gb: 1, limit_gb: 10})).toMatchObject({
      tone,
      barWidth: percent,
    });
  });

  it('shows 150 per cent in the headline and a full bar', () => {
    expect(usageCard({usage_percent: 150, used_gb: 150, limit_gb: 100}))
        .toMatchObject({percentText: '150.0%', barWidth: 100, tone: 'red'});
  });

  it('without a percentage is unlimited: blue, empty, the used amount alone', () => {
    expect(usageCard({used_gb: 0.5, limit_gb: 100}))
        .toMatchObject({percent: null, tone: 'blue', barWidth: 0, used: '512 MB'});
    expect(usageCard(null)).toMatchObject({percent: null, used: '-', limit: null});
  });

  it.each([
    [0, null, ['0 GB', '50 GB', '100 GB']],
    [undefined, null, ['0 GB', '50 GB', '100 GB']],
    [100, '100.00 GB', ['0 GB', '50 GB', '100 GB']],
    [25, '25.00 GB', ['0 GB', '13 GB', '25 GB']],
  ])('a limit of %j gives the limit %j and the marks %j', (limit, shown, marks) => {
    expect(usageCard({usage_percent: 10, used_gb: 2, limit_gb: limit})).toMatchObject({
      limit: shown,
      marks,
    });
  });
});

// Figures the service should never send: a negative count shows as none, and a limit below 0
// is a limit of nothing, never the absence of a limit.
describe('figures below zero', () => {
  it('shows a negative percentage and used amount as 0 and a negative limit as a limit', () => {
    expect(usageCard({usage_percent: -50, used_gb: -12, limit_gb: -100})).toMatchObject({
      percentText: '0.0%',
      barWidth: 0,
      used: '0.00 MB',
      limit: '0.00 MB',
      marks: ['0 GB', '0 GB', '0 GB'],
    });
  });

  it('draws no bar and no trend below 0', () => {
    expect(topNodes([{total_bytes: 10}, {total_bytes: -5}, {total_bytes: '0x10'}]).map((node) => node.barWidth))
        .toEqual([100, 0, 0]);
    expect(topNodes([{total_bytes: -10}, {total_bytes: 5}]).map((node) => node.barWidth)).toEqual([0, 0]);
    const trend = trendSeries([{date: '2026-05-07', total_bytes: -GB, downlink_bytes: -GB, uplink_bytes: '0x10'}],
                              {download: 'd', upload: 'u'});
    expect(trend.series.map((series) => series.data)).toEqual([[0], [0]]);
  });
});

describe('service dates', () => {
  it.each([
    ['31/02/2026 25:61', '—'],
    ['2026-02-31', '—'],
    ['2026-03-01T24:10:00Z', '—'],
    ['1', '—'],
    ['soon', '—'],
    ['', ''],
    ['2026-03-01T12:00:00Z', new Date(Date.UTC(2026, 2, 1, 12)).toLocaleDateString()],
    ['2026-03-01 12:00:00', new Date(2026, 2, 1, 12).toLocaleDateString()],
  ])('%j reads %j', (text, shown) => expect(formatShortDate(text)).toBe(shown));
});

describe('a percentage that is no finite number', () => {
  it.each([['NaN', NaN], ['a text', 'abc'], ['a numeric text', '12.5'], ['Infinity', Infinity], ['an object', {}]])(
      '%s shows the missing figure, an empty bar and the used amount', (_what, percent) => {
        expect(usageCard({usage_percent: percent, used_gb: 1, limit_gb: 10})).toMatchObject({
          limited: true,
          percent: null,
          percentText: '—',
          barWidth: 0,
          tone: 'blue',
          used: '1.00 GB',
        });
      });
});

describe('top nodes', () => {
  const node = (id, bytes) => ({node_id: id, total_bytes: bytes});

  it('keeps the first five in the order received, bars against the first', () => {
    const rows = topNodes([8, 4, 2, 1, 6, 7, 9, 3].map((gb, i) => node(i, gb * GB)));
    expect(rows.map((row) => [row.rank, row.node_id, row.barWidth])).toEqual([
      [1, 0, 100],
      [2, 1, 50],
      [3, 2, 25],
      [4, 3, 12.5],
      [5, 4, 75],
    ]);
  });

  it('draws no bars when the first node has no bytes', () => {
    expect(topNodes([node(1, 0), node(2, 5 * GB)]).map((row) => row.barWidth)).toEqual([0, 0]);
  });
});

describe('trend chart', () => {
  const texts = {
    download: 'Down',
    upload: 'Up',
    totalLabel: 'Total',
    totalUpload: 'Total up',
    totalDownload: 'Total down',
  };
  const day = (date, gb, upShare = 0.25) => ({
    date,
    total_bytes: gb * GB,
    uplink_bytes: gb * upShare * GB,
    downlink_bytes: gb * (1 - upShare) * GB,
  });

  it('draws a trend whose largest day is below 1 GB in MB', () => {
    const trend = trendSeries([day('2026-05-06', 0.2), day('2026-05-07', 0.8)], texts);
    expect(trend.unit).toBe('MB');
    expect(trend.series).toEqual([
      {name: 'Down', data: [153.6, 614.4]},
      {name: 'Up', data: [51.2, 204.8]},
    ]);
    expect(trend.categories).toEqual(['5/6', '5/7']);
  });

  it.each([
    ['no traffic', [day('2026-05-07', 0)]],
    ['a day of 1 GB', [day('2026-05-07', 1), day('2026-05-08', 0.3)]],
  ])('draws %s in GB', (_, days) => {
    const trend = trendSeries(days, texts);
    expect(trend.unit).toBe('GB');
    expect(trend.series[0].data[0]).toBe(Math.round(days[0].downlink_bytes / GB * 100) / 100);
  });

  it('keeps a date without a time on its calendar day in any time zone', () => {
    const zone = process.env.TZ;
    try {
      process.env.TZ = 'America/Los_Angeles';
      expect(formatDayLabel('2026-05-07')).toBe('5/7');
      expect(formatDayLabel('2026-05-07T12:00:00-07:00')).toBe('5/7');
    } finally {
      process.env.TZ = zone;
    }
  });

  it.each([
    [819.2, 'MB', '819 MB'],
    [1.25, 'GB', '1.25 GB'],
  ])('labels %d in %s as %s', (value, unit, label) => expect(axisLabel(value, unit)).toBe(label));

  it('follows the theme, adds no style element and writes the tooltip in GB as text', () => {
    const days = [day('2026-05-07', 0.8)];
    const {unit, categories} = trendSeries(days, texts);
    const dark = trendChartOptions(days, {theme: 'dark', unit, categories, texts});
    const light = trendChartOptions(days, {theme: 'light', unit, categories, texts});
    expect(dark.chart.injectStyleSheet).toBe(false);
    expect(dark.grid.borderColor).toBe(chartPalette('dark').grid);
    expect(light.xaxis.labels.style.colors).toBe('#64748b');
    expect(light.tooltip.theme).toBe('light');
    expect(dark.yaxis.labels.formatter(819.2)).toBe('819 MB');

    const tooltip = dark.tooltip.custom({dataPointIndex: 0});
    expect(tooltip).toContain('0.80 GB');
    expect(tooltip).toContain('0.20 GB');
    expect(tooltip).toContain('0.60 GB');
    const hostile = trendChartOptions(days, {
      theme: 'dark',
      unit,
      categories,
      texts: {...texts, totalLabel: '<img src=x onerror=alert(1)>'},
    });
    expect(hostile.tooltip.custom({dataPointIndex: 0})).not.toContain('<img');
  });
});

describe('a long history', () => {
  const days = (count) => Array.from({length: count}, (_, i) => ({
    date: new Date(Date.UTC(2025, 0, 1 + i)).toISOString().slice(0, 10),
    total_bytes: GB,
    uplink_bytes: 0,
    downlink_bytes: GB,
  }));
  const labels = (count) => trendSeries(days(count), {}).categories.filter((label) => label);

  it.each([[7, 7], [12, 12], [13, 7], [365, 12]])('%i days carry %i date labels', (count, shown) => {
    const {categories, series} = trendSeries(days(count), {});
    expect(categories).toHaveLength(count);
    expect(series[0].data).toHaveLength(count);
    expect(labels(count)).toHaveLength(shown);
    expect(labels(count).length).toBeLessThanOrEqual(MAX_DAY_LABELS);
  });

  it('keeps the labels upright', () => {
    expect(trendChartOptions(days(365), {theme: 'dark', unit: 'GB', categories: [], texts: {}})
               .xaxis.labels).toMatchObject({rotate: 0, hideOverlappingLabels: true});
  });
});

describe('loading the report', () => {
  afterEach(() => vi.restoreAllMocks());

  const texts = {
    failed: () => 'failed',
    noMembership: () => 'no membership',
    errorText: (error) => `text of ${error.code}`,
  };

  it('takes the data of a successful reply and ends loading', async () => {
    const {state, loadTraffic} = createTrafficState({
      fetchReport: async () => ({success: true, data: {plan_name: 'Gold'}}),
      texts,
    });
    expect(state.loading).toBe(true);
    await loadTraffic();
    expect(state).toMatchObject({report: {plan_name: 'Gold'}, loading: false, error: ''});
  });

  it.each([
    ['a refused membership', {code: 'NO_MEMBERSHIP', message: 'm'}, 'no membership'],
    ['any other failure', {code: 'HTTP_ERROR', message: 'm'}, 'text of HTTP_ERROR'],
  ])('shows %s and keeps the earlier report behind the error', async (_, failure, text) => {
    const replies = [{success: true, data: {plan_name: 'Gold'}}];
    const {state, loadTraffic} = createTrafficState({
      fetchReport: async () => {
        if (replies.length) return replies.shift();
        throw failure;
      },
      texts,
    });
    await loadTraffic();
    await loadTraffic();
    expect(state).toMatchObject({report: {plan_name: 'Gold'}, loading: false, error: text});
  });

  // One entry or field the page cannot use costs only itself; a reply without a report says so.
  it('leaves out what it cannot draw and logs each list once', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const {state, loadTraffic} = createTrafficState({
      fetchReport: async () => ({
        success: true,
        data: {
          level_name: {gold: true},
          plan_name: 7,
          expires_at: ['x'],
          today: 'lots',
          membership_traffic: [],
          by_device: [null, {device_name: 'Desk', device_type: 'constructor'}, 'phone', {device_name: {x: 1}}],
          by_node: [null, {node_name: 'Tokyo 1', country_code: 7, total_bytes: 10}],
          daily_trend: [null, 3, {date: '2026-05-07', total_bytes: 1}],
        },
      }),
      texts,
    });
    await loadTraffic();
    const report = state.report;
    expect(state.error).toBe('');
    expect(report).toMatchObject({level_name: '', plan_name: '', expires_at: '', today: null, membership_traffic: null});
    expect(report.by_device.map((d) => d.device_name)).toEqual(['Desk', '']);
    expect(trafficDeviceIcon(report.by_device[0].device_type)).toBe('devices');
    expect(topNodes(report.by_node)).toEqual([expect.objectContaining({node_name: 'Tokyo 1', country_code: '', rank: 1, barWidth: 100})]);
    expect(report.daily_trend).toHaveLength(1);
    expect(warn).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['no data', {success: true, data: null}],
    ['a list for the data', {success: true, data: []}],
    ['a text for the data', {success: true, data: 'report'}],
  ])('shows its failure text for a successful reply with %s', async (_what, answer) => {
    const {state, loadTraffic} = createTrafficState({fetchReport: async () => answer, texts});
    await loadTraffic();
    expect(state).toMatchObject({report: null, error: 'failed', loading: false});
  });

  it('shows the message of a reply without success, else its own fallback', async () => {
    const replies = [{success: false, message: 'busy'}, {}];
    const {state, loadTraffic} =
        createTrafficState({fetchReport: async () => replies.shift(), texts});
    await loadTraffic();
    expect(state.error).toBe('busy');
    await loadTraffic();
    expect(state.error).toBe('failed');
  });
});
