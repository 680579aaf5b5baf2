// CSV downloads (RFC 4180: CRLF line ends, fields quoted when they hold a
// comma, a quote or a line end; UTF-8), built in the page from a grid of
// grid.js and handed to the browser as a file. Raw values, never formatted.

import { heading } from './grid.js';

function field(v) {
  const s = v == null ? '' : String(v);
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// The grid as CSV text: a header row (units in the names), then its rows.
export function toCsv(grid) {
  const lines = [grid.columns.map((c) => field(heading(c))),
                 ...grid.rows.map((row) => row.map(field))];
  return lines.map((l) => l.join(',')).join('\r\n') + '\r\n';
}

// A file name from its parts ("root", "2019-05-01", "UTC+08:00", ...): what
// a file system may not hold becomes "-".
export function fileName(parts) {
  return parts.filter(Boolean).map((p) => String(p).replace(/[^A-Za-z0-9._+-]+/g, '-'))
      .join('_') + '.csv';
}

// Offers text to the user as the file name.
export function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
