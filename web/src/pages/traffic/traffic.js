// The traffic report as the Traffic page shows it: units, the usage card, the top nodes and
// the trend chart's series and options.

import dayjs from 'dayjs';
import {reactive} from 'vue';

const BYTES_PER_GB = 1024 * 1024 * 1024;
export const TOP_NODE_COUNT = 5;
export const DOWNLOAD_COLOUR = '#3B82F6';
export const UPLOAD_COLOUR = '#10b981';

const isMissing = (value) => value === null || value === undefined;

/** Bytes as GB; a missing value counts as 0. */
export function toGb(bytes) { return (Number(bytes) || 0) / BYTES_PER_GB; }

/** A number of GB as the page writes it: MB below 1 GB, "-" for nothing. */
export function formatGb(value) {
  if (isMissing(value)) return '-';
  const gb = Number(value);
  if (Number.isNaN(gb)) return '-';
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

/** A service date in the system's short date format; "" for none. */
export function formatShortDate(text) {
  if (!text) return '';
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? String(text) : date.toLocaleDateString();
}

/**
 * The usage card of `membership_traffic`: `percent` (null without a limit), the bar's
 * width and tone, the used and limit figures and the three scale marks.
 */
export function usageCard(membershipTraffic) {
  const raw = membershipTraffic?.usage_percent;
  const percent = isMissing(raw) ? null : Number(raw);
  const limitGb = Number(membershipTraffic?.limit_gb) || 0;
  let tone = 'green';
  if (percent === null)
    tone = 'blue';
  else if (percent >= 90)
    tone = 'red';
  else if (percent >= 70)
    tone = 'yellow';
  return {
    percent,
    percentText: percent === null ? null : `${percent.toFixed(1)}%`,
    used: formatGb(membershipTraffic?.used_gb),
    limit: limitGb ? formatGb(limitGb) : null,
    barWidth: percent === null ? 0 : Math.min(100, Math.max(0, percent)),
    tone,
    marks: limitGb ? ['0 GB', `${Math.round(limitGb / 2)} GB`, `${Math.round(limitGb)} GB`] :
                     ['0 GB', '50 GB', '100 GB'],
  };
}

/** The first five nodes, each with its bar measured against the first node's bytes. */
export function topNodes(byNode) {
  const rows = Array.isArray(byNode) ? byNode.slice(0, TOP_NODE_COUNT) : [];
  const reference = Number(rows[0]?.total_bytes) || 0;
  return rows.map(
      (node, index) => ({
        ...node,
        rank: index + 1,
        barWidth:
            reference > 0 ? Math.min(100, ((Number(node.total_bytes) || 0) / reference) * 100) : 0,
      }));
}

const DEVICE_ICONS = {
  ios: 'smartphone',
  android: 'smartphone',
  windows: 'laptop_windows',
  macos: 'laptop_mac',
  linux: 'computer',
};

export function trafficDeviceIcon(type) { return DEVICE_ICONS[type] ?? 'devices'; }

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

/** The trend drawn in MB when its largest day is above 0 and below 1 GB, else in GB. */
export function trendSeries(dailyTrend, texts) {
  const days = Array.isArray(dailyTrend) ? dailyTrend : [];
  const largest = days.reduce((max, day) => Math.max(max, toGb(day?.total_bytes)), 0);
  const unit = largest > 0 && largest < 1 ? 'MB' : 'GB';
  const factor = unit === 'MB' ? 1024 : 1;
  const values = (field) => days.map((day) => round2(toGb(day?.[field]) * factor));
  return {
    unit,
    categories: days.map((day) => formatDayLabel(day?.date)),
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
      labels: {style: labelStyle},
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
      if (reply?.success === true)
        state.report = reply.data ?? null;
      else
        state.error = reply?.message || texts.failed();
    } catch (error) {
      state.error = error?.code === 'NO_MEMBERSHIP' ? texts.noMembership() : texts.errorText(error);
    } finally {
      state.loading = false;
    }
  }

  return {state, loadTraffic};
}
