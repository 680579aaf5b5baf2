// A daily chart on uPlot with a text summary for screen readers. The x axis
// holds the series' dates (shown as they are, never shifted by the browser's
// zone); each line has a unit that formats its axis and legend. A line of
// the previous period is dashed, in the colour of the line it is compared
// with. Colours follow the page's scheme (light or dark): redraw() after it
// changes.
import uPlot from './vendor/uPlot.esm.js';
import { byUnit } from './format.js';

// Per scheme: lines (at least 3:1 against the background), axis text and
// grid lines.
const THEMES = {
  light: { lines: ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989', '#0a7ea4',
                   '#57606a'],
           text: '#1f2328', grid: '#d1d9e0' },
  dark: { lines: ['#4493f8', '#ff7b72', '#3fb950', '#d29922', '#a371f7', '#f778ba', '#39c5cf',
                  '#9198a1'],
          text: '#e6edf3', grid: '#3d444d' },
};
const DASH = [7, 5];

function theme() {
  return THEMES[document.documentElement.dataset.scheme] || THEMES.light;
}

const DAY = 86400;
// Ticks of the date axis: whole days, weeks, months of 30 days.
const DAY_STEPS = [DAY, 2 * DAY, 7 * DAY, 14 * DAY, 30 * DAY, 91 * DAY, 182 * DAY, 365 * DAY];
// Ticks of a byte axis: 1, 2, 5, ... times a power of 1024, so they read as
// round KiB, MiB, GiB.
const BYTE_STEPS = [0, 1, 2, 3, 4, 5].flatMap((k) =>
  [1, 2, 5, 10, 20, 50, 100, 200, 500].map((m) => m * 1024 ** k));
// Ticks of a seconds axis: round minutes and hours.
const SECOND_STEPS = [1, 5, 10, 30, 60, 300, 600, 1800, 3600, 7200, 10800, 21600, 43200, DAY];

// "2026-12-16" -> seconds of that date's midnight in UTC; an interval's
// start with its offset ("2026-10-25T02:00:00+01:00") -> its instant.
function dayStart(dt) {
  if (dt.length > 10) return Date.parse(dt) / 1000;
  const [y, m, d] = dt.split('-').map(Number);
  return Date.UTC(y, m - 1, d) / 1000;
}

function summaryOf(title, dates, lines) {
  if (dates.length === 0) return title + ': no dates in the range.';
  const parts = lines.map((l) => {
    let hi = 0;
    for (let i = 1; i < l.values.length; i++) if (l.values[i] > l.values[hi]) hi = i;
    const total = l.values.reduce((a, b) => a + b, 0);
    return l.label + ' ' + (l.summed === false ? 'highest ' : 'total ' + byUnit(l.unit, total) +
           ', highest ') + byUnit(l.unit, l.values[hi]) + ' on ' + (l.dates || dates)[hi];
  });
  // The title ends "per hour", "per month" or "per day": the points' unit.
  const unit = (/ per (hour|month)$/.exec(title) || [null, 'day'])[1];
  return title + ', ' + dates.length + ' ' + unit + (dates.length === 1 ? '' : 's') + ' from ' +
         dates[0] + ' to ' + dates[dates.length - 1] + ': ' + parts.join('; ') + '.';
}

export class DailyChart {
  // host: the element that holds the canvas; caption: the text summary.
  constructor(host, caption) {
    this.host = host;
    this.caption = caption;
    this.plot = null;
    this.width = 0;
    // Only a new width redraws: the plot's own height change must not loop.
    new ResizeObserver(() => {
      if (!this.plot || this.host.clientWidth === this.width) return;
      this.plot.setSize(this.size());
    }).observe(host);
  }

  size() {
    this.width = this.host.clientWidth;
    const width = Math.max(260, this.width);
    return { width, height: Math.round(Math.min(360, Math.max(200, width * 0.45))) };
  }

  // dates: ["YYYY-MM-DD", ...]; lines: [{label, unit, values, color,
  // dashed, dates}] (one value per date; all lines of one chart share a
  // unit; color: an index into the palette; dates: a compared line's own).
  draw(title, dates, lines) {
    this.last = { title, dates, lines };
    if (this.plot) this.plot.destroy();
    this.plot = null;
    const t = theme();
    const unit = lines.length ? lines[0].unit : 'count';
    const steps = { bytes: BYTE_STEPS, seconds: SECOND_STEPS }[unit];
    const yTicks = steps ? { incrs: steps } : {};
    const opts = {
      ...this.size(),
      title,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
      legend: { markers: { dash: (u, i) => (u.series[i].dash ? 'dashed' : 'solid') } },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] } },
      axes: [
        { incrs: DAY_STEPS, stroke: t.text, grid: { stroke: t.grid }, ticks: { stroke: t.grid },
          values: (u, splits) => splits.map((s) => new Date(s * 1e3).toISOString().slice(5, 10)) },
        { size: 84, ...yTicks, stroke: t.text, grid: { stroke: t.grid }, ticks: { stroke: t.grid },
          values: (u, splits) => splits.map((s) => byUnit(unit, s, 1)) },
      ],
      series: [
        { label: 'Date',
          value: (u, v) => (v == null ? '—' : new Date(v * 1e3).toISOString().slice(0, 10)) },
        ...lines.map((l, i) => ({
          label: l.label,
          stroke: t.lines[(l.color ?? i) % t.lines.length],
          width: 2,
          ...(l.dashed ? { dash: DASH } : {}),
          points: { show: dates.length <= 62 },
          value: (u, v) => (v == null ? '—' : byUnit(l.unit, v)),
        })),
      ],
    };
    const data = [dates.map(dayStart), ...lines.map((l) => l.values)];
    this.plot = new uPlot(opts, data, this.host);
    const summary = summaryOf(title, dates, lines);
    this.caption.textContent = summary;
    this.host.setAttribute('aria-label', summary);
    this.host.dataset.points = String(dates.length);
  }

  // Draws the last chart again (in the colours of the scheme now in force).
  redraw() {
    if (this.plot && this.last) this.draw(this.last.title, this.last.dates, this.last.lines);
  }

  clear() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.last = null;
    this.caption.textContent = '';
    delete this.host.dataset.points;
  }
}
