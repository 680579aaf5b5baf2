// A daily chart on uPlot with a text summary for screen readers. The x axis
// holds the series' dates (shown as they are, never shifted by the browser's
// zone); each line has a unit that formats its axis and legend.
import uPlot from './vendor/uPlot.esm.js';
import { byUnit } from './format.js';

const COLORS = ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989', '#0a7ea4',
                '#57606a'];

const DAY = 86400;
// Ticks of the date axis: whole days, weeks, months of 30 days.
const DAY_STEPS = [DAY, 2 * DAY, 7 * DAY, 14 * DAY, 30 * DAY, 91 * DAY, 182 * DAY, 365 * DAY];
// Ticks of a byte axis: 1, 2, 5, ... times a power of 1024, so they read as
// round KiB, MiB, GiB.
const BYTE_STEPS = [0, 1, 2, 3, 4, 5].flatMap((k) =>
  [1, 2, 5, 10, 20, 50, 100, 200, 500].map((m) => m * 1024 ** k));
// Ticks of a seconds axis: round minutes and hours.
const SECOND_STEPS = [1, 5, 10, 30, 60, 300, 600, 1800, 3600, 7200, 10800, 21600, 43200, DAY];

// "2026-12-16" -> seconds of that date's midnight in UTC.
function dayStart(dt) {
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
           ', highest ') + byUnit(l.unit, l.values[hi]) + ' on ' + dates[hi];
  });
  return title + ', ' + dates.length + ' day' + (dates.length === 1 ? '' : 's') + ' from ' +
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

  // dates: ["YYYY-MM-DD", ...]; lines: [{label, unit, values}] (one value
  // per date; all lines of one chart share a unit).
  draw(title, dates, lines) {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    const unit = lines.length ? lines[0].unit : 'count';
    const steps = { bytes: BYTE_STEPS, seconds: SECOND_STEPS }[unit];
    const yTicks = steps ? { incrs: steps } : {};
    const opts = {
      ...this.size(),
      title,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] } },
      axes: [
        { incrs: DAY_STEPS,
          values: (u, splits) => splits.map((s) => new Date(s * 1e3).toISOString().slice(5, 10)) },
        { size: 84, ...yTicks, values: (u, splits) => splits.map((s) => byUnit(unit, s, 1)) },
      ],
      series: [
        { label: 'Date',
          value: (u, v) => (v == null ? '—' : new Date(v * 1e3).toISOString().slice(0, 10)) },
        ...lines.map((l, i) => ({
          label: l.label,
          stroke: COLORS[i % COLORS.length],
          width: 2,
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

  clear() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.caption.textContent = '';
    delete this.host.dataset.points;
  }
}
