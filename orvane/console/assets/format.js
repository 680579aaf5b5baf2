// Units for people: bytes in binary multiples, seconds as h:mm:ss, counts
// with thousands separators. Plain functions, no state.

const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// 1536 -> "1.50 KiB" (digits after the point); below 1 KiB the exact count.
export function bytes(n, digits = 2) {
  n = Number(n);
  if (!Number.isFinite(n)) return '—';
  const sign = n < 0 ? '−' : '';
  let v = Math.abs(n);
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return sign + (u === 0 ? String(v) : v.toFixed(digits)) + ' ' + BYTE_UNITS[u];
}

// 3725 -> "1:02:05"; hours are not wrapped at a day.
export function seconds(n) {
  n = Math.round(Number(n));
  if (!Number.isFinite(n)) return '—';
  const sign = n < 0 ? '−' : '';
  n = Math.abs(n);
  const h = Math.floor(n / 3600);
  const m = Math.floor((n % 3600) / 60);
  const s = n % 60;
  return sign + h + ':' + String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
}

export function count(n) {
  n = Number(n);
  return Number.isFinite(n) ? n.toLocaleString('en-US') : '—';
}

export function byUnit(unit, n, digits = 2) {
  return unit === 'bytes' ? bytes(n, digits) : unit === 'seconds' ? seconds(n) : count(n);
}

// Time-zone number (UTC minus local, whole hours) -> "UTC+08:00" for -8.
export function zoneLabel(tz) {
  const local = -tz;
  const sign = local < 0 ? '−' : '+';
  return 'UTC' + sign + String(Math.abs(local)).padStart(2, '0') + ':00';
}

// The browser's own time-zone number, rounded to whole hours, within -12..12.
export function browserZone() {
  const tz = Math.round(new Date().getTimezoneOffset() / 60);
  return Math.max(-12, Math.min(12, tz)) || 0;
}

// Local calendar date as YYYY-MM-DD, days after (or before) today.
export function localDate(daysFromToday = 0) {
  const d = new Date();
  d.setDate(d.getDate() + daysFromToday);
  const p = (x) => String(x).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}
