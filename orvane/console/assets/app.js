// The console page: the form, the view's state in the URL fragment, the
// answers of the public API drawn as figures, a chart and a table (each
// also as a data table and a CSV download), optionally against the previous
// period, and the root user's real-time traffic refreshed every 30 s while
// the tab is seen. The token lives in sessionStorage only.
import * as fmt from './format.js';
import { get, request, completeThrough, ApiError } from './api.js';
import { DailyChart } from './chart.js';
import { previousRange, shiftDate } from './period.js';
import { chartGrid, renderTable, changeElement } from './grid.js';
import { toCsv, fileName, download } from './csv.js';
import { setupScheme } from './scheme.js';

const $ = (id) => document.getElementById(id);
const API = '/morla/api/v1/stat/';
const API_V2 = '/morla/api/v2/stat/';
const REALTIME_EVERY_MS = 30000;

// What a subject's daily series can show, and the figures of its sums.
const SUBJECT_MEASURES = {
  traffic: { label: 'Traffic', unit: 'bytes',
             fields: [['traffic_up', 'Traffic up'], ['traffic_down', 'Traffic down']] },
  period: { label: 'Active seconds', unit: 'seconds',
            fields: [['period_up', 'Active up'], ['period_down', 'Active down']] },
  counts: { label: 'Counts', unit: 'count',
            fields: [['file_cnt_up', 'Files up'], ['file_cnt_down', 'Files down'],
                     ['package_cnt_up', 'Packages up'], ['package_cnt_down', 'Packages down'],
                     ['task_cnt_up', 'Tasks up'], ['task_cnt_down', 'Tasks down']] },
  size: { label: 'Size', unit: 'bytes', fields: [['size', 'Stored']] },
};
const COMPANY_MEASURES = {
  traffic: SUBJECT_MEASURES.traffic,
  users: { label: 'Users', unit: 'count', fields: [['cnt_n', 'New users'], ['cnt_a', 'Active users']] },
  size: SUBJECT_MEASURES.size,
};
const FIGURES = [
  ['traffic_up', 'Traffic up', 'bytes'], ['traffic_down', 'Traffic down', 'bytes'],
  ['period_up', 'Active up', 'seconds'], ['period_down', 'Active down', 'seconds'],
  ['file_cnt_up', 'Files up', 'count'], ['file_cnt_down', 'Files down', 'count'],
  ['package_cnt_up', 'Packages up', 'count'], ['package_cnt_down', 'Packages down', 'count'],
  ['task_cnt_up', 'Tasks up', 'count'], ['task_cnt_down', 'Tasks down', 'count'],
  ['size', 'Stored', 'bytes'],
];
const COMPANY_COLUMNS = [
  ['company', 'Company', null], ['cnt_n', 'New users', 'count'], ['size', 'Stored', 'bytes'],
  ['traffic_up', 'Traffic up', 'bytes'], ['traffic_down', 'Traffic down', 'bytes'],
];
const SUBJECTS = ['root', 'project', 'user', 'companies'];
const GRANULARITIES = ['day', 'hour', 'month'];
// Zones offered by name, beside the browser's own.
const ZONE_NAMES = ['UTC', 'Europe/London', 'Europe/Berlin', 'Europe/Moscow', 'Asia/Dubai',
                    'Asia/Shanghai', 'Asia/Tokyo', 'Australia/Sydney', 'Pacific/Auckland',
                    'America/Sao_Paulo', 'America/New_York', 'America/Chicago',
                    'America/Denver', 'America/Los_Angeles'];

let generation = 0;  // of the view shown; older answers are dropped
// Of the view shown: {state, dates, sources of lines, previous: null or
// {range, sources} of the compared period, grid of the chart, companies:
// {rows, all} of the table}.
let current = null;
let wantedMeasure = '';  // of the chart; checked against the subject when shown
let realtimeTimer = null;
let chart = null;
let companySort = { key: 'company', dir: 1 };

// --- token -------------------------------------------------------------

function credentials() {
  const token = sessionStorage.getItem('console.token') || '';
  return token ? { authType: sessionStorage.getItem('console.authType') || '1', token } : null;
}

function keepToken() {
  const token = $('token').value;
  if (token) {
    sessionStorage.setItem('console.token', token);
    sessionStorage.setItem('console.authType', $('auth-type').value);
  }
}

function showRootUser() {
  const token = $('token').value;
  const parts = token.split('_');
  $('root-user').value = !token ? 'none'
      : $('auth-type').value === '1' ? (parts.length === 2 ? parts[0] : 'none (not id_session)')
      : 'as the service derives it';
}

// --- state and fragment --------------------------------------------------

function readForm() {
  return {
    subject: $('subject').value,
    project_id: $('project-id').value.trim(),
    company_ids: $('company-ids').value.split(/[\s,]+/).filter(Boolean).join(','),
    dt_start: $('dt-start').value,
    dt_end: $('dt-end').value,
    tz: Number($('time-zone').value),
    zone: $('zone-name').value,
    granularity: $('granularity').value,
    measure: wantedMeasure,
    hours: Number($('realtime-hours').value),
    compare: $('compare').checked,
  };
}

function writeForm(s) {
  $('subject').value = SUBJECTS.includes(s.subject) ? s.subject : 'root';
  if (s.measure) wantedMeasure = s.measure;
  $('project-id').value = s.project_id || '';
  $('company-ids').value = s.company_ids || '';
  $('dt-start').value = s.dt_start || '';
  $('dt-end').value = s.dt_end || '';
  if (Number.isInteger(s.tz) && s.tz >= -12 && s.tz <= 12) $('time-zone').value = String(s.tz);
  if (s.zone) addZoneName(s.zone);
  $('zone-name').value = s.zone || '';
  $('granularity').value = GRANULARITIES.includes(s.granularity) ? s.granularity : 'day';
  if ([1, 3, 6, 24].includes(s.hours)) $('realtime-hours').value = String(s.hours);
  $('compare').checked = Boolean(s.compare);
  showSubjectFields();
}

function toFragment(s) {
  const p = new URLSearchParams({ subject: s.subject });
  if (s.subject === 'project') p.set('project_id', s.project_id);
  if (s.subject === 'companies' && s.company_ids) p.set('company_ids', s.company_ids);
  p.set('dt_start', s.dt_start);
  p.set('dt_end', s.dt_end);
  if (s.subject !== 'companies') p.set('tz', String(s.tz));
  if (s.subject !== 'companies' && s.zone) p.set('zone', s.zone);
  if (s.subject !== 'companies' && s.granularity && s.granularity !== 'day') {
    p.set('granularity', s.granularity);
  }
  if (s.measure) p.set('measure', s.measure);
  if (s.subject === 'root') p.set('hours', String(s.hours));
  if (s.compare) p.set('compare', '1');
  return '#' + p.toString();
}

function fromFragment(hash) {
  const p = new URLSearchParams(hash.replace(/^#/, ''));
  if (!p.has('subject')) return null;
  return {
    subject: p.get('subject'),
    project_id: p.get('project_id') || '',
    company_ids: p.get('company_ids') || '',
    dt_start: p.get('dt_start') || '',
    dt_end: p.get('dt_end') || '',
    tz: p.has('tz') ? Number(p.get('tz')) : fmt.browserZone(),
    zone: p.get('zone') || '',
    granularity: p.get('granularity') || 'day',
    measure: p.get('measure') || '',
    hours: Number(p.get('hours')) || 3,
    compare: p.get('compare') === '1',
  };
}

function showSubjectFields() {
  const subject = $('subject').value;
  $('project-field').hidden = subject !== 'project';
  $('company-field').hidden = subject !== 'companies';
  $('time-zone').disabled = subject === 'companies';
  $('zone-name').disabled = subject === 'companies';
  $('granularity').disabled = subject === 'companies';
}

// --- messages --------------------------------------------------------------

function showError(e) {
  const err = e instanceof ApiError ? e : new ApiError('', 0, null, String(e && e.message || e));
  $('error-text').textContent = (err.errno != null ? 'Error ' + err.errno + ': ' : '') + err.message;
  $('error-request').textContent = err.request || '—';
  $('error').hidden = false;
  $('error').dataset.errno = err.errno == null ? '' : String(err.errno);
  $('error').dataset.status = String(err.status || '');
}

function clearError() {
  $('error').hidden = true;
  delete $('error').dataset.errno;
  delete $('error').dataset.status;
}

// "Figures complete through 15:00 UTC" from the answers' headers; nothing
// when the service sends none.
function showFreshness(headers) {
  const value = headers && headers.get('X-Data-Complete-Through');
  const through = completeThrough(value);
  const p = $('freshness');
  p.hidden = !through;
  if (!through) {
    p.textContent = '';
    delete p.dataset.through;
    return;
  }
  const iso = through.toISOString();
  const today = new Date().toISOString().slice(0, 10);
  p.textContent = 'Figures complete through ' + iso.slice(11, 13) + ':00 UTC' +
      (iso.slice(0, 10) === today ? '' : ' on ' + iso.slice(0, 10)) +
      '; later hours are still being counted.';
  p.dataset.through = value;
}

function setStatus(text) {
  $('status').textContent = text;
}

// --- figures -----------------------------------------------------------------

// before: the previous period's figures, or null.
function fillFigures(dl, data, before) {
  dl.replaceChildren();
  for (const [field, label, unit] of FIGURES) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = fmt.byUnit(unit, data[field]);
    dd.dataset.field = field;
    dd.dataset.value = String(data[field]);
    if (before) dd.append(changeElement(data[field], before[field]));
    dl.append(dt, dd);
  }
}

// --- the measure switch and the chart ------------------------------------------

function measuresOf(subject) {
  return subject === 'companies' ? COMPANY_MEASURES : SUBJECT_MEASURES;
}

function buildMeasureSwitch(subject, chosen) {
  const box = $('measures');
  box.querySelectorAll('label').forEach((l) => l.remove());
  for (const [key, m] of Object.entries(measuresOf(subject))) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'measure';
    input.value = key;
    input.checked = key === chosen;
    input.addEventListener('change', () => {
      current.state.measure = key;
      wantedMeasure = key;
      history.replaceState(null, '', toFragment(current.state));
      drawChart();
    });
    label.append(input, ' ' + m.label);
    box.append(label);
  }
}

// The lines of a measure, one per source and field, over dates.
function linesOf(m, sources, dates, prefix) {
  const lines = [];
  for (const src of sources) {
    for (const [field, label] of m.fields) {
      const byDate = new Map(src.rows.map((r) => [r.dt, Number(r[field]) || 0]));
      const name = src.name ? src.name + ' ' + label.toLowerCase() : label;
      lines.push({ label: prefix ? prefix + ' ' + (src.name ? name : label.toLowerCase()) : name,
                   unit: m.unit, values: dates.map((d) => byDate.get(d) || 0),
                   color: lines.length });
    }
  }
  return lines;
}

function zoneOf(state) {
  if (state.subject === 'companies') return 'UTC';
  return usesV2(state) ? v2Zone(state) : fmt.zoneLabel(state.tz);
}

// A named zone, or hours or months: the v2 routes answer the view.
function usesV2(state) {
  return state.subject !== 'companies' && (Boolean(state.zone) || state.granularity !== 'day');
}

// The zone's name for v2: the one chosen, else the offset as an Etc/GMT
// zone (whose sign is the time_zone number's: Etc/GMT-8 is UTC+08:00).
function v2Zone(state) {
  if (state.zone) return state.zone;
  return state.tz === 0 ? 'UTC' : 'Etc/GMT' + (state.tz > 0 ? '+' : '') + state.tz;
}

function perWhat(state) {
  return usesV2(state) ? { hour: 'per hour', month: 'per month' }[state.granularity] || 'per day'
                       : 'per day';
}

function drawChart() {
  const { state, dates, sources, previous } = current;
  const m = measuresOf(state.subject)[state.measure];
  const lines = linesOf(m, sources, dates, '');
  let before = null;
  if (previous) {
    // Day i against day i of the previous period: the same weekday when the
    // range is whole weeks.
    const prevDates = dates.map((d) => shiftDate(d, -previous.range.days));
    before = { dates: prevDates, lines: linesOf(m, previous.sources, prevDates, 'Previous') };
    for (const l of before.lines) {
      l.dashed = true;
      l.dates = prevDates;
    }
  }
  $('series-title').textContent =
      { 'per hour': 'Hourly series', 'per month': 'Monthly series' }[perWhat(state)] ||
      'Daily series';
  chart.draw(m.label + ' ' + perWhat(state), dates, before ? [...lines, ...before.lines] : lines);
  current.grid = chartGrid(dates, lines, '(' + zoneOf(state) + ')', before);
  renderTable($('chart-table'), current.grid);
  $('chart-table-caption').textContent = m.label + ' ' + perWhat(state) +
      (previous ? ', with the previous period ' + previous.range.dt_start + ' to ' +
                  previous.range.dt_end : '');
}

function downloadChart() {
  if (!current || !current.grid) return;
  const s = current.state;
  download(fileName([s.subject === 'project' ? 'project-' + s.project_id : s.subject,
                     s.subject === 'companies' && s.company_ids ? s.company_ids : '',
                     s.dt_start, s.dt_end, zoneOf(s), s.measure,
                     current.previous ? 'compared' : '']),
           toCsv(current.grid));
}

function toggleChartTable() {
  const button = $('chart-table-toggle');
  const show = button.getAttribute('aria-expanded') !== 'true';
  button.setAttribute('aria-expanded', String(show));
  button.textContent = show ? 'Hide table' : 'Show as table';
  $('chart-table-box').hidden = !show;
  setStatus(show ? 'The chart\'s figures are shown as a table below it.' : 'Table hidden.');
}

// --- the company table -----------------------------------------------------------

function companyCell(row, key, unit) {
  const td = document.createElement(key === 'company' ? 'th' : 'td');
  if (key === 'company') td.scope = 'row';
  td.textContent = unit ? fmt.byUnit(unit, row[key]) : row[key];
  if (unit) td.dataset.value = String(row[key]);
  if (unit && row.previous) {
    td.append(document.createElement('br'), changeElement(row[key], row.previous[key]));
  }
  return td;
}

// The table as shown (sorted, the sum of all last) as a grid for the CSV.
function companyGrid(rows, all) {
  const numbers = COMPANY_COLUMNS.filter(([, , unit]) => unit);
  const compared = Boolean(all.previous);
  const columns = COMPANY_COLUMNS.map(([, label, unit]) => ({ label, unit }));
  if (compared) {
    columns.push(...numbers.map(([, label, unit]) => ({ label: 'Previous ' + label.toLowerCase(),
                                                         unit })));
  }
  const line = (r) => [...COMPANY_COLUMNS.map(([key]) => r[key]),
                       ...(compared ? numbers.map(([key]) => r.previous[key]) : [])];
  return { columns, rows: [...rows.map(line), line(all)] };
}

function downloadCompanies() {
  if (!current || !current.companies) return;
  const s = current.state;
  download(fileName(['companies', s.company_ids, s.dt_start, s.dt_end, 'UTC', 'sums',
                     current.previous ? 'compared' : '']),
           toCsv(current.companies.grid));
}

function companyRow(row) {
  const tr = document.createElement('tr');
  for (const [key, , unit] of COMPANY_COLUMNS) tr.append(companyCell(row, key, unit));
  return tr;
}

function renderCompanyTable(rows, all) {
  const table = $('company-table');
  const head = table.tHead.rows[0];
  head.replaceChildren();
  for (const [key, label] of COMPANY_COLUMNS) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.setAttribute('aria-sort', companySort.key === key
        ? (companySort.dir > 0 ? 'ascending' : 'descending') : 'none');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.dataset.key = key;
    button.addEventListener('click', () => {
      companySort = { key, dir: companySort.key === key ? -companySort.dir : 1 };
      renderCompanyTable(rows, all);
      table.querySelector('button[data-key="' + key + '"]').focus();
    });
    th.append(button);
    head.append(th);
  }
  const { key, dir } = companySort;
  const sorted = [...rows].sort((a, b) => (key === 'company'
      ? a.company.localeCompare(b.company) : a[key] - b[key]) * dir);
  table.tBodies[0].replaceChildren(...sorted.map(companyRow));
  let foot = table.tFoot || table.createTFoot();
  foot.replaceChildren(companyRow(all));
  if (current) current.companies = { grid: companyGrid(sorted, all) };
}

// --- the projects of one company (the breakdown) ---------------------------------

const PROJECT_COLUMNS = [['traffic_up', 'bytes'], ['traffic_down', 'bytes'],
                         ['file_cnt_up', 'count'], ['size', 'bytes']];

// answer: the breakdown's answer, or null (several companies, or refused).
function renderProjectTable(company, answer) {
  const box = $('company-projects');
  box.hidden = !answer;
  if (!answer) return;
  $('company-projects-title').textContent = 'Projects of company ' + company;
  $('project-table').tBodies[0].replaceChildren(...answer.rows.map((row) => {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = row.project_id;
    tr.append(th);
    for (const [key, unit] of PROJECT_COLUMNS) {
      const td = document.createElement('td');
      td.textContent = fmt.byUnit(unit, row[key]);
      td.dataset.value = String(row[key]);
      tr.append(td);
    }
    return tr;
  }));
  const more = $('company-projects-more');
  more.hidden = answer.total_rows <= answer.rows.length;
  more.textContent = more.hidden ? '' : answer.rows.length + ' of ' + answer.total_rows +
      ' projects shown.';
}

// --- real time -----------------------------------------------------------------

function stopRealtime() {
  clearInterval(realtimeTimer);
  realtimeTimer = null;
}

async function refreshRealtime() {
  if (!current || current.state.subject !== 'root' || !credentials()) return;
  const mine = generation;
  const hours = Number($('realtime-hours').value);
  const end = Math.floor(Date.now() / 1000);
  try {
    const body = await get(API + 'root/realtime', { start_at: end - hours * 3600, end_at: end },
                           credentials());
    if (mine !== generation) return;
    const dl = $('realtime');
    dl.replaceChildren();
    for (const [field, label] of [['traffic_up', 'Traffic up'], ['traffic_down', 'Traffic down']]) {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = fmt.bytes(body.real_time[field]);
      dd.dataset.value = String(body.real_time[field]);
      dl.append(dt, dd);
    }
    $('realtime-when').textContent = 'Last ' + hours + ' h, updated at ' +
        new Date().toLocaleTimeString() + '; every 30 s while this tab is shown.';
  } catch (e) {
    if (mine === generation) showError(e);
  }
}

function startRealtime() {
  stopRealtime();
  if (document.visibilityState !== 'visible') return;
  refreshRealtime();
  realtimeTimer = setInterval(refreshRealtime, REALTIME_EVERY_MS);
}

// --- showing a view ----------------------------------------------------------------

function subjectPaths(subject) {
  return { root: 'root/', project: 'project/', user: 'user/' }[subject];
}

// The previous period's answers, asked alongside the shown ones: asks(range)
// gives the promises for a range. Resolves to null when not comparing; a
// failure of the shown range's answers is the one reported.
function askPrevious(s, asks) {
  const range = s.compare ? previousRange(s.dt_start, s.dt_end) : null;
  if (!range) return { range: null, answers: Promise.resolve(null) };
  const answers = Promise.all(asks({ dt_start: range.dt_start, dt_end: range.dt_end }));
  answers.catch(() => {});  // awaited after the shown range's answers
  return { range, answers };
}

// The v2 series and sum of the subject; no compared period.
async function showSubjectV2(s, mine, creds) {
  const base = API_V2 + subjectPaths(s.subject);
  const extra = s.subject === 'project' ? { project_id: s.project_id } : {};
  const range = { from: s.dt_start, to: s.dt_end, tz: v2Zone(s), ...extra };
  const [series, sum, total] = await Promise.all([
    request(base + 'series', { ...range, granularity: s.granularity }, creds),
    get(base + 'sum', range, creds),
    get(API + subjectPaths(s.subject) + 'total', extra, creds)]);
  if (mine !== generation) return;
  const rows = (series.body.rows || []).map((r) => ({ ...r, dt: r.start }));
  current = { state: s, dates: rows.map((r) => r.dt), sources: [{ name: '', rows }],
              previous: null };
  showFreshness(series.headers);
  $('sum-title').textContent = 'Range ' + s.dt_start + ' to ' + s.dt_end + ' (' + v2Zone(s) + ')';
  fillFigures($('sum'), sum.sum, null);
  $('total-title').textContent = 'All time' + (total.dt_start
      ? ' (' + total.dt_start + ' to ' + total.dt_end + ' UTC)' : '');
  fillFigures($('total'), total.morla_data);
  $('total-card').hidden = false;
  $('figures').hidden = false;
  $('companies').hidden = true;
  $('realtime-card').hidden = s.subject !== 'root';
}

async function showSubject(s, mine, creds) {
  if (usesV2(s)) return showSubjectV2(s, mine, creds);
  const base = API + subjectPaths(s.subject);
  const extra = s.subject === 'project' ? { project_id: s.project_id } : {};
  const asks = (r) => {
    const range = { ...r, ...extra, time_zone: String(s.tz) };
    return [request(base + 'daily', range, creds), get(base + 'sum', range, creds)];
  };
  const prev = askPrevious(s, asks);
  const [[daily, sum], total] = await Promise.all([
    Promise.all(asks({ dt_start: s.dt_start, dt_end: s.dt_end })),
    get(base + 'total', extra, creds)]);
  const before = await prev.answers;
  if (mine !== generation) return;
  const rows = daily.body.morla_data_list || [];
  const prevRows = before && (before[0].body.morla_data_list || []);
  current = { state: s, dates: rows.map((r) => r.dt), sources: [{ name: '', rows }],
              previous: before && { range: prev.range, sources: [{ name: '', rows: prevRows }] } };
  showFreshness(daily.headers);
  $('sum-title').textContent = 'Range ' + s.dt_start + ' to ' + s.dt_end + ' (' +
      fmt.zoneLabel(s.tz) + ')' + (before ? ', change from ' + prev.range.dt_start + ' to ' +
                                            prev.range.dt_end : '');
  fillFigures($('sum'), sum.morla_data, before && before[1].morla_data);
  $('total-title').textContent = 'All time' + (total.dt_start
      ? ' (' + total.dt_start + ' to ' + total.dt_end + ' UTC)' : '');
  fillFigures($('total'), total.morla_data);
  $('total-card').hidden = false;
  $('figures').hidden = false;
  $('companies').hidden = true;
  $('realtime-card').hidden = s.subject !== 'root';
}

async function showCompanies(s, mine, creds) {
  const ids = s.company_ids ? s.company_ids.split(',') : [];
  // The daily answers of each id (or of all companies), then the sum of each
  // id and of all companies.
  const asks = (range) => [
    ...(ids.length
        ? ids.map((id) => request(API + 'company/daily', { ...range, company_id: id }, creds))
        : [request(API + 'overview/daily', range, creds)]),
    ...ids.map((id) => get(API + 'company/sum', { ...range, company_id: id }, creds)),
    get(API + 'overview/sum', range, creds)];
  const split = (answers) => {
    const n = ids.length || 1;
    return { sources: answers.slice(0, n).map((d, i) => ({ name: ids[i] || '',
                                                           rows: d.body.over_view_list || [] })),
             sums: answers.slice(n).map((a) => a.over_view),
             headers: answers[0].headers };
  };
  const prev = askPrevious(s, asks);
  // One company: its projects too; a refusal leaves the table out, not the view.
  const projects = ids.length === 1
    ? get(API_V2 + 'company/breakdown', { company_id: ids[0], by: 'project', from: s.dt_start,
                                          to: s.dt_end, sort: '-traffic_up', limit: '100' },
          creds).catch(() => null)
    : Promise.resolve(null);
  const now = split(await Promise.all(asks({ dt_start: s.dt_start, dt_end: s.dt_end })));
  const before = await prev.answers;
  const breakdown = await projects;
  if (mine !== generation) return;
  const then = before && split(before);
  const dates = [...new Set(now.sources.flatMap((src) => src.rows.map((r) => r.dt)))].sort();
  current = { state: s, dates, sources: now.sources,
              previous: then && { range: prev.range, sources: then.sources } };
  showFreshness(now.headers);
  const rows = ids.map((id, i) => ({ company: id, ...now.sums[i],
                                     previous: then && then.sums[i] }));
  const all = { company: 'All companies', ...now.sums[ids.length],
                previous: then && then.sums[ids.length] };
  $('companies-title').textContent = 'Range sums by company' + (then
      ? ', change from ' + prev.range.dt_start + ' to ' + prev.range.dt_end : '');
  renderCompanyTable(rows, all);
  renderProjectTable(ids[0], breakdown);
  $('figures').hidden = true;
  $('companies').hidden = false;
}

async function show() {
  const s = readForm();
  const mine = ++generation;
  stopRealtime();
  clearError();
  keepToken();
  const creds = credentials();
  if (!s.measure || !measuresOf(s.subject)[s.measure]) s.measure = 'traffic';
  history.replaceState(null, '', toFragment(s));
  setStatus('Asking the service…');
  try {
    if (s.subject === 'companies') {
      await showCompanies(s, mine, creds);
    } else {
      await showSubject(s, mine, creds);
    }
    if (mine !== generation) return;
    buildMeasureSwitch(s.subject, s.measure);
    $('series').hidden = false;
    drawChart();
    setStatus('Shown: ' + $('subject').selectedOptions[0].textContent +
              (s.subject === 'project' ? ' ' + s.project_id : '') + ', ' + s.dt_start + ' to ' +
              s.dt_end + '.');
    if (s.subject === 'root') startRealtime();
  } catch (e) {
    if (mine !== generation) return;
    current = null;
    showFreshness(null);
    $('figures').hidden = true;
    $('series').hidden = true;
    $('companies').hidden = true;
    chart.clear();
    setStatus('');
    showError(e);
  }
}

// --- start -------------------------------------------------------------------------

function fillZones() {
  const select = $('time-zone');
  for (let tz = -12; tz <= 12; tz++) {
    const option = document.createElement('option');
    option.value = String(tz);
    option.textContent = fmt.zoneLabel(tz) + ' (time_zone ' + tz + ')';
    select.append(option);
  }
  select.value = String(fmt.browserZone());
}

// Adds a zone name to the picker unless it is there.
function addZoneName(name) {
  const select = $('zone-name');
  if ([...select.options].some((o) => o.value === name)) return;
  const option = document.createElement('option');
  option.value = name;
  option.textContent = name;
  select.append(option);
}

function fillZoneNames() {
  let own = '';
  try {
    own = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    own = '';
  }
  if (own) addZoneName(own);
  for (const name of ZONE_NAMES) addZoneName(name);
}

function start() {
  chart = new DailyChart($('chart'), $('chart-summary'));
  setupScheme($('scheme'), () => chart.redraw());
  fillZones();
  fillZoneNames();
  $('dt-start').value = fmt.localDate(-6);
  $('dt-end').value = fmt.localDate(0);
  const creds = credentials();
  if (creds) {
    $('auth-type').value = creds.authType;
    $('token').value = creds.token;
  }
  showRootUser();
  const restored = fromFragment(location.hash);
  if (restored) writeForm(restored);
  showSubjectFields();

  $('query').addEventListener('submit', (e) => {
    e.preventDefault();
    show();
  });
  $('subject').addEventListener('change', showSubjectFields);
  $('compare').addEventListener('change', () => {
    if (current) show();
  });
  $('chart-table-toggle').addEventListener('click', toggleChartTable);
  $('chart-csv').addEventListener('click', downloadChart);
  $('company-csv').addEventListener('click', downloadCompanies);
  $('token').addEventListener('input', showRootUser);
  $('auth-type').addEventListener('change', showRootUser);
  $('forget').addEventListener('click', () => {
    sessionStorage.removeItem('console.token');
    sessionStorage.removeItem('console.authType');
    $('token').value = '';
    showRootUser();
    stopRealtime();
  });
  $('realtime-hours').addEventListener('change', () => {
    if (!current) return;
    current.state.hours = Number($('realtime-hours').value);
    history.replaceState(null, '', toFragment(current.state));
    startRealtime();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return stopRealtime();
    if (current && current.state.subject === 'root') startRealtime();
  });
  window.addEventListener('hashchange', () => {
    const s = fromFragment(location.hash);
    if (!s) return;
    writeForm(s);
    show();
  });
  if (restored) {
    if (credentials()) {
      if (current === null) show();
    } else {
      setStatus('Enter a token to show this view.');
    }
  }
}

start();
