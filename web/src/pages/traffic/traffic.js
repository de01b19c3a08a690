// The traffic report as the Traffic page shows it: units, the usage card, the top nodes and
// the trend chart's series and options.

import dayjs from 'dayjs';
import {reactive} from 'vue';

import {formatDate} from '../../i18n/formatting.js';
import {countOf, finiteOrNull, isObject, serviceTime, textOf, UNKNOWN_FIGURE, usableEntries} from '../shared/serviceData.js';

const BYTES_PER_GB = 1024 * 1024 * 1024;
export const TOP_NODE_COUNT = 5;
export const DOWNLOAD_COLOUR = '#3B82F6';
export const UPLOAD_COLOUR = '#10b981';
// A long history shows at most this many date labels, evenly spread, so that they stay legible.
export const MAX_DAY_LABELS = 12;

const isMissing = (value) => value === null || value === undefined;

/** Bytes as GB; a missing value, or one that is no count of bytes, counts as 0. */
export function toGb(bytes) { return countOf(bytes) / BYTES_PER_GB; }

/**
 * A number of GB as the page writes it: MB below 1 GB, "-" for nothing or for what is no
 * number (a text such as "0x10" included); an amount below 0 is none at all.
 */
export function formatGb(value) {
  const figure = finiteOrNull(value);
  if (figure === null) return '-';
  const gb = Math.max(0, figure);
  if (gb < 0.01) return `${(gb * 1024).toFixed(2)} MB`;
  if (gb < 1) return `${Math.round(gb * 1024)} MB`;
  return `${gb.toFixed(2)} GB`;
}

/**
 * Month and day of the local calendar, "5/7". A date without a time is that calendar day
 * wherever the user lives (the platform's parser would read it as midnight UTC).
 */
export function formatDayLabel(date) {
  const day = dayjs(date);
  if (!day.isValid()) return String(date ?? '');
  return `${day.month() + 1}/${day.date()}`;
}

/** A service date in the system's short date format; "" for none, "—" for what is no date. */
export function formatShortDate(text) {
  if (!text) return '';
  const time = serviceTime(text);
  return time === null ? UNKNOWN_FIGURE : formatDate(new Date(time));
}

/**
 * The report as the page draws it: the lists hold only objects, the texts are texts and the
 * sections objects, so one bad entry or field costs only itself. Null when there is no report.
 */
export function usableReport(data) {
  if (!isObject(data)) return null;
  const section = (value) => (isObject(value) ? value : null);
  return {
    ...data,
    level_name: textOf(data.level_name),
    plan_name: textOf(data.plan_name),
    expires_at: textOf(data.expires_at),
    traffic_reset_at: textOf(data.traffic_reset_at),
    membership_traffic: section(data.membership_traffic),
    today: section(data.today),
    yesterday: section(data.yesterday),
    last_7_days: section(data.last_7_days),
    last_30_days: section(data.last_30_days),
    daily_trend: usableEntries(data.daily_trend, 'traffic daily_trend'),
    by_node: usableEntries(data.by_node, 'traffic by_node'),
    by_device: usableEntries(data.by_device, 'traffic by_device').map((device) => ({
                 ...device,
                 device_name: textOf(device.device_name),
                 device_type: textOf(device.device_type),
               })),
  };
}

/**
 * The usage card of `membership_traffic`: `limited` (a percentage was sent), `percent` (null
 * without one, or when it is no finite number), the bar's width and tone, the used and limit
 * figures and the three scale marks.
 */
export function usageCard(membershipTraffic) {
  const raw = membershipTraffic?.usage_percent;
  const limited = !isMissing(raw);
  const figure = limited ? finiteOrNull(raw) : null;
  const percent = figure === null ? null : Math.max(0, figure);
  // A limit below 0 is a limit of nothing, not the absence of a limit (which is 0 or none).
  const rawLimit = finiteOrNull(membershipTraffic?.limit_gb);
  const limitGb = countOf(rawLimit);
  const hasLimit = rawLimit !== null && rawLimit !== 0;
  let tone = 'green';
  if (percent === null)
    tone = 'blue';
  else if (percent >= 90)
    tone = 'red';
  else if (percent >= 70)
    tone = 'yellow';
  return {
    limited,
    percent,
    percentText: percent === null ? UNKNOWN_FIGURE : `${percent.toFixed(1)}%`,
    used: formatGb(membershipTraffic?.used_gb),
    limit: hasLimit ? formatGb(limitGb) : null,
    barWidth: percent === null ? 0 : Math.min(100, percent),
    tone,
    marks: hasLimit ? ['0 GB', `${Math.round(limitGb / 2)} GB`, `${Math.round(limitGb)} GB`] :
                      ['0 GB', '50 GB', '100 GB'],
  };
}

/** The first five nodes, each with its bar measured against the first node's bytes. */
export function topNodes(byNode) {
  const rows = Array.isArray(byNode) ? byNode.slice(0, TOP_NODE_COUNT) : [];
  const reference = countOf(rows[0]?.total_bytes);
  return rows.map(
      (node, index) => ({
        ...node,
        node_name: textOf(node.node_name),
        country_code: textOf(node.country_code),
        rank: index + 1,
        barWidth:
            reference > 0 ? Math.min(100, (countOf(node.total_bytes) / reference) * 100) : 0,
      }));
}

const DEVICE_ICONS = {
  ios: 'smartphone',
  android: 'smartphone',
  windows: 'laptop_windows',
  macos: 'laptop_mac',
  linux: 'computer',
};

export function trafficDeviceIcon(type) {
  return typeof type === 'string' && Object.hasOwn(DEVICE_ICONS, type) ? DEVICE_ICONS[type] :
                                                                          'devices';
}

const PALETTES = {
  dark: {
    grid: '#374151',
    labels: '#9ca3af',
    tooltipBackground: '#1f2937',
    tooltipBorder: '#374151',
    tooltipText: '#ffffff',
  },
  light: {
    grid: '#e2e8f0',
    labels: '#64748b',
    tooltipBackground: '#ffffff',
    tooltipBorder: '#e2e8f0',
    tooltipText: '#0f172a',
  },
};

export function chartPalette(resolvedTheme) {
  return resolvedTheme === 'dark' ? PALETTES.dark : PALETTES.light;
}

const round2 = (value) => Math.round(value * 100) / 100;
const gbText = (bytes) => `${toGb(bytes).toFixed(2)} GB`;

/** A y-axis label: whole MB, or GB with two decimals. */
export function axisLabel(value, unit) {
  return `${Number(value).toFixed(unit === 'MB' ? 0 : 2)} ${unit}`;
}

/**
 * The date labels of the x axis: every day's up to a dozen days; beyond that evenly spread
 * ones, the others left blank, so that a long history keeps legible labels over every day's
 * point (the tooltip names each day all the same).
 */
export function dayLabels(days) {
  const step = Math.ceil(days.length / MAX_DAY_LABELS);
  return days.map((day, index) => (index % step === 0 ? formatDayLabel(day?.date) : ''));
}

/** The trend drawn in MB when its largest day is above 0 and below 1 GB, else in GB. */
export function trendSeries(dailyTrend, texts) {
  const days = Array.isArray(dailyTrend) ? dailyTrend : [];
  const largest = days.reduce((max, day) => Math.max(max, toGb(day?.total_bytes)), 0);
  const unit = largest > 0 && largest < 1 ? 'MB' : 'GB';
  const factor = unit === 'MB' ? 1024 : 1;
  const values = (field) => days.map((day) => round2(toGb(day?.[field]) * factor));
  return {
    unit,
    categories: dayLabels(days),
    series: [
      {name: texts.download, data: values('downlink_bytes')},
      {name: texts.upload, data: values('uplink_bytes')},
    ],
  };
}

const escapeHtml = (text) => String(text).replace(
    /[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;'})[c]);

/**
 * The tooltip of one day, always in GB. The chart library inserts it as markup, so every
 * text is escaped; its colours come from the chart's container (see the page's style).
 */
export function tooltipMarkup(day, texts) {
  const line = (label, bytes) => `<div class="nw-chart-tooltip-row"><span>${
      escapeHtml(label)}</span><span>${escapeHtml(gbText(bytes))}</span></div>`;
  return `<div class="nw-chart-tooltip"><div class="nw-chart-tooltip-title">${
             escapeHtml(formatDayLabel(day?.date))}</div>` +
      line(texts.totalLabel, day?.total_bytes) + line(texts.totalUpload, day?.uplink_bytes) +
      line(texts.totalDownload, day?.downlink_bytes) + '</div>';
}

/**
 * Options of the area chart. The library's style sheet comes with the page's own sheets
 * (imported from the package), so the chart adds no style element of its own.
 */
export function trendChartOptions(dailyTrend, {theme, unit, categories, texts}) {
  const palette = chartPalette(theme);
  const days = Array.isArray(dailyTrend) ? dailyTrend : [];
  const labelStyle = {colors: palette.labels, fontSize: '12px'};
  return {
    chart: {
      type: 'area',
      background: 'transparent',
      injectStyleSheet: false,
      toolbar: {show: false},
      zoom: {enabled: false},
      fontFamily: 'inherit',
    },
    theme: {mode: theme === 'dark' ? 'dark' : 'light'},
    colors: [DOWNLOAD_COLOUR, UPLOAD_COLOUR],
    stroke: {curve: 'smooth', width: 2},
    fill: {
      type: 'gradient',
      gradient: {type: 'vertical', shadeIntensity: 1, opacityFrom: 0.4, opacityTo: 0.1},
    },
    dataLabels: {enabled: false},
    legend: {show: false},
    grid: {
      borderColor: palette.grid,
      strokeDashArray: 4,
      xaxis: {lines: {show: true}},
      yaxis: {lines: {show: true}},
    },
    xaxis: {
      categories,
      labels: {style: labelStyle, rotate: 0, hideOverlappingLabels: true},
      axisBorder: {show: false},
      axisTicks: {show: false},
      tooltip: {enabled: false},
    },
    yaxis: {labels: {style: labelStyle, formatter: (value) => axisLabel(value, unit)}},
    tooltip: {
      theme: theme === 'dark' ? 'dark' : 'light',
      custom: ({dataPointIndex}) => tooltipMarkup(days[dataPointIndex], texts),
    },
  };
}

/**
 * The page's report state and its one loader. `fetchReport` answers the service reply;
 * `texts` gives the page's failure texts.
 */
export function createTrafficState({fetchReport, texts}) {
  const state = reactive({report: null, loading: true, error: ''});

  async function loadTraffic() {
    state.loading = true;
    state.error = '';
    try {
      const reply = await fetchReport();
      const report = reply?.success === true ? usableReport(reply.data) : null;
      if (report)
        state.report = report;
      else
        state.error = textOf(reply?.message) || texts.failed();
    } catch (error) {
      state.error = error?.code === 'NO_MEMBERSHIP' ? texts.noMembership() : texts.errorText(error);
    } finally {
      state.loading = false;
    }
  }

  return {state, loadTraffic};
}
