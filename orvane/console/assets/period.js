// The previous period of a range and the change from it. Dates are the
// "YYYY-MM-DD" calendar dates of the chosen zone; the arithmetic is in whole
// UTC days, so no browser zone or daylight saving shifts them.

const DAY_MS = 864e5;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

function toDays(dt) {
  const [y, m, d] = dt.split('-').map(Number);
  return Date.UTC(y, m - 1, d) / DAY_MS;
}

function fromDays(n) {
  return new Date(n * DAY_MS).toISOString().slice(0, 10);
}

// dt moved by a number of days.
export function shiftDate(dt, days) {
  return fromDays(toDays(dt) + days);
}

// The days just before [start, end], as many as it has: {dt_start, dt_end,
// days}. Day i of the range is compared with day i of this one, so a range
// of whole weeks meets the same weekdays. null for a range that is not two
// dates in order (the service refuses it anyway).
export function previousRange(start, end) {
  if (!DATE.test(start) || !DATE.test(end)) return null;
  const days = toDays(end) - toDays(start) + 1;
  if (!(days >= 1)) return null;
  return { dt_start: shiftDate(start, -days), dt_end: shiftDate(start, -1), days };
}

// The change from before to now in percent; null when before is 0 (no base
// to compare with).
export function percentChange(now, before) {
  now = Number(now);
  before = Number(before);
  if (!Number.isFinite(now) || !Number.isFinite(before) || before === 0) return null;
  return ((now - before) / Math.abs(before)) * 100;
}

// How a change reads: an arrow and a sign, so that it needs no colour.
// {arrow, text} e.g. {arrow: '▲', text: '+12.5%'}; 'new' when before is 0.
export function changeText(now, before) {
  const p = percentChange(now, before);
  if (p === null) {
    return Number(now) === 0 ? { arrow: '=', text: '0%' } : { arrow: '▲', text: 'new' };
  }
  const rounded = Math.round(p * 10) / 10;
  if (rounded === 0) return { arrow: '=', text: '0.0%' };
  return rounded > 0 ? { arrow: '▲', text: '+' + rounded.toFixed(1) + '%' }
                     : { arrow: '▼', text: '−' + Math.abs(rounded).toFixed(1) + '%' };
}
