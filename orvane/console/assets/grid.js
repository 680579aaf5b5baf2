// What a chart or the company table shows, as a grid of raw values: the
// "Show as table" tables and the CSV downloads are both made from it, so
// they hold the same figures as the chart. Columns: [{label, unit}] (unit
// 'bytes', 'seconds', 'count' or null for text); rows: arrays of raw values
// (numbers in bytes and seconds, dates as "YYYY-MM-DD").

import * as fmt from './format.js';
import { changeText } from './period.js';

const UNIT_NAMES = { bytes: 'bytes', seconds: 'seconds', count: 'count' };

// The column's heading with its unit, e.g. "Traffic up (bytes)".
export function heading(column) {
  return column.unit ? column.label + ' (' + UNIT_NAMES[column.unit] + ')' : column.label;
}

// dates: the chart's dates; lines: [{label, unit, values}] of the chart;
// previous: null or {dates, lines} of the compared period (index-aligned).
export function chartGrid(dates, lines, zone, previous) {
  const columns = [{ label: 'Date ' + zone, unit: null },
                   ...lines.map((l) => ({ label: l.label, unit: l.unit }))];
  if (previous) {
    columns.push({ label: 'Previous date ' + zone, unit: null },
                 ...previous.lines.map((l) => ({ label: l.label, unit: l.unit })));
  }
  const rows = dates.map((d, i) => {
    const row = [d, ...lines.map((l) => l.values[i])];
    if (previous) row.push(previous.dates[i], ...previous.lines.map((l) => l.values[i]));
    return row;
  });
  return { columns, rows };
}

// Fills table (thead, tbody) with grid: numbers formatted for people, the
// raw value in data-value.
export function renderTable(table, grid) {
  const head = document.createElement('tr');
  for (const c of grid.columns) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = heading(c);
    head.append(th);
  }
  table.tHead.replaceChildren(head);
  table.tBodies[0].replaceChildren(...grid.rows.map((row) => {
    const tr = document.createElement('tr');
    row.forEach((v, i) => {
      const unit = grid.columns[i].unit;
      const cell = document.createElement(i === 0 ? 'th' : 'td');
      if (i === 0) cell.scope = 'row';
      cell.textContent = unit ? fmt.byUnit(unit, v) : v;
      if (unit) cell.dataset.value = String(v);
      tr.append(cell);
    });
    return tr;
  }));
}

// The change of a figure from its previous period, as an element: an arrow
// and a signed percent, the exact percent in data-change ('' for none).
export function changeElement(now, before) {
  const { arrow, text } = changeText(now, before);
  const span = document.createElement('span');
  span.className = 'change';
  const mark = document.createElement('span');
  mark.setAttribute('aria-hidden', 'true');
  mark.textContent = arrow + ' ';
  span.append(mark, text + ' vs previous');
  const b = Number(before);
  span.dataset.change = b === 0 ? '' : String(((Number(now) - b) / Math.abs(b)) * 100);
  span.dataset.previous = String(before);
  return span;
}
