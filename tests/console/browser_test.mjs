// The console's checks in headless chromium (run by console_test.py, which
// sets CONSOLE_BASE, CONSOLE_FIXTURE and CHROMIUM). Each check prints one
// line; the last line is "N passed, N failed". With CONSOLE_SCREENSHOT set
// it only shows the root user's last two days in Asia/Shanghai hour by hour
// (token CONSOLE_TOKEN) and saves a screenshot there in the light scheme and
// one in the dark scheme next to it ("-dark" before ".png").
//
// Accessibility is checked with axe-core, evaluated in the page through the
// DevTools protocol: the page's policy allows no inline script, and none is
// added. Downloads land in a directory of this run (Browser.setDownloadBehavior).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const BASE = process.env.CONSOLE_BASE;
const ORIGIN = new URL(BASE).origin;
const F = JSON.parse(process.env.CONSOLE_FIXTURE || '{}');
const WAIT = { timeout: 15000 };
const API = '/morla/api/v1/stat/';
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const DOWNLOADS = fs.mkdtempSync(path.join(os.tmpdir(), 'console-downloads-'));

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed++; else failed++;
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok || !detail ? '' : ': ' + detail));
}

async function apiAnswer(route, params, token) {
  return fetch(BASE + API + route + '?' + new URLSearchParams(params),
               { headers: { 'x-us-authtype': '1', 'x-us-token': token } });
}

async function api(route, params, token) {
  return (await apiAnswer(route, params, token)).json();
}

// The change in percent as the page must hold it (exact; '' without a base).
function change(now, before) {
  return before === 0 ? '' : String(((now - before) / Math.abs(before)) * 100);
}

// RFC 4180 text -> rows of fields (quoted fields may hold commas, quotes, line ends).
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
      i++;
    }
    else field += c;
  }
  if (field !== '' || row.length) throw new Error('CSV does not end with CRLF');
  return rows;
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--disable-default-apps', '--disable-extensions', '--lang=en-US'],
  timeout: 30000,
});
const page = await browser.newPage();
await page.setViewport({ width: 1100, height: 900 });
await (await browser.target().createCDPSession()).send('Browser.setDownloadBehavior',
    { behavior: 'allow', downloadPath: DOWNLOADS });
const outside = [];
const errors = [];
// A blob: URL (a CSV download) has the origin of the page that made it.
function watchOutside(r) {
  const url = r.url();
  if (!url.startsWith('data:') && !url.startsWith('about:') && new URL(url).origin !== ORIGIN) {
    outside.push(url);
  }
}
page.on('request', watchOutside);
page.on('response', (r) => {
  if (r.status() >= 400) errors.push('(HTTP ' + r.status() + ' ' + r.url() + ')');
});
page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
page.on('pageerror', (e) => errors.push('page error: ' + e.message));

const text = (sel) => page.$eval(sel, (e) => e.textContent);
const dataOf = (sel, key) => page.$eval(sel, (e, k) => e.dataset[k], key);

async function setForm(values) {
  await page.evaluate((v) => {
    for (const [id, value] of Object.entries(v)) {
      const e = document.getElementById(id);
      e.value = value;
      e.dispatchEvent(new Event('input', { bubbles: true }));
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }
  }, values);
}

// Shows the form's view and waits until it is drawn or refused.
async function submit() {
  await page.evaluate(() => {
    const c = document.getElementById('chart');
    delete c.dataset.points;
    document.getElementById('error').hidden = true;
  });
  await page.click('#show');
  await page.waitForFunction(() => document.getElementById('chart').dataset.points !== undefined ||
                                   !document.getElementById('error').hidden, WAIT);
}

async function openView(fragment) {
  await page.goto('about:blank');
  await page.goto(BASE + '/console/' + fragment, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('chart').dataset.points !== undefined ||
                                   !document.getElementById('error').hidden, WAIT);
}

async function screenshotOnly(out) {
  await page.goto(BASE + '/console/', { waitUntil: 'networkidle0' });
  // The demo's last two days in Shanghai, hour by hour (or the view asked
  // for: dates, an offset or a zone name, a granularity, compared or not).
  const view = JSON.parse(process.env.CONSOLE_SCREENSHOT_VIEW || 'null') || {
    end: new Date(Date.now() + 8 * 36e5).toISOString().slice(0, 10),
    start: new Date(Date.now() + 8 * 36e5 - 864e5).toISOString().slice(0, 10),
    tz: '-8', zone: 'Asia/Shanghai', granularity: 'hour', compare: false,
  };
  await setForm({ 'auth-type': '1', token: process.env.CONSOLE_TOKEN, subject: 'root',
                  'dt-start': view.start, 'dt-end': view.end, 'time-zone': view.tz,
                  'zone-name': view.zone || '', granularity: view.granularity || 'day' });
  await page.evaluate((c) => { document.getElementById('compare').checked = c; },
                      view.compare !== false);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await submit();
    await page.waitForSelector('#realtime dd', WAIT);
    const file = scheme === 'light' ? out : out.replace(/\.png$/, '') + '-dark.png';
    await page.screenshot({ path: file, fullPage: true });
    console.log('screenshot: ' + file);
  }
}

// Clicks the download control sel and reads the file it saves: {name, rows}.
async function downloaded(sel) {
  for (const f of fs.readdirSync(DOWNLOADS)) fs.rmSync(path.join(DOWNLOADS, f));
  await page.click(sel);
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    const files = fs.readdirSync(DOWNLOADS).filter((f) => !f.endsWith('.crdownload'));
    if (files.length) {
      const text = fs.readFileSync(path.join(DOWNLOADS, files[0]), 'utf8');
      return { name: files[0], rows: parseCsv(text) };
    }
    if (Date.now() > until) throw new Error('no download from ' + sel);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// axe-core on the page as it is: violations of impact serious or critical.
async function axeCheck(view) {
  // A string is evaluated by the protocol, not by the page: no policy applies.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => v.id + ' ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
  });
  check('axe: no serious or critical violation, ' + view, found.length === 0, found.join(' | '));
}

// axeCheck in both schemes (as the system asks; no pick kept).
async function axeBothSchemes(view) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    const follows = await page.waitForFunction(
        (s) => document.documentElement.dataset.scheme === s, { timeout: 3000 }, scheme)
        .then(() => true, () => false);
    if (!follows) check('page follows the system scheme ' + scheme + ', ' + view, false);
    await axeCheck(view + ' (' + scheme + ')');
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
}

// The rows of table sel: [{th, values: [data-value of each td]}] and its headings.
async function tableOf(sel) {
  return page.$eval(sel, (t) => ({
    headings: [...t.tHead.rows[0].cells].map((c) => c.textContent),
    rows: [...t.tBodies[0].rows].map((tr) => ({
      th: tr.cells[0].textContent,
      values: [...tr.cells].slice(1).map((c) => (c.dataset.value === undefined
          ? c.textContent : Number(c.dataset.value))),
    })),
  }));
}

try {
  if (process.env.CONSOLE_SCREENSHOT) {
    await screenshotOnly(process.env.CONSOLE_SCREENSHOT);
    await browser.close();
    process.exit(0);
  }

  // 1. The page loads with its policy and without errors.
  const rsp = await page.goto(BASE + '/console/', { waitUntil: 'networkidle0' });
  const csp = rsp.headers()['content-security-policy'] || '';
  check('page answers 200 with a Content-Security-Policy', rsp.status() === 200 &&
        csp.includes("default-src 'self'") && !csp.includes('unsafe-inline'), csp);
  check('page sets nosniff', rsp.headers()['x-content-type-options'] === 'nosniff');
  check('page loads without console errors', errors.length === 0, errors.join(' | '));
  await axeBothSchemes('empty page');

  // 2. The root user's week: points, sums equal to the API's, units.
  await setForm({ 'auth-type': '1', token: F.good, subject: 'root', 'dt-start': F.start,
                  'dt-end': F.end, 'time-zone': '0' });
  await submit();
  const range = { dt_start: F.start, dt_end: F.end, time_zone: '0' };
  const [daily, sum, total] = await Promise.all([
    api('root/daily', range, F.good), api('root/sum', range, F.good),
    api('root/total', {}, F.good)]);
  const points = Number(await dataOf('#chart', 'points'));
  check('root series has one point per date', points === F.days &&
        daily.morla_data_list.length === F.days, 'page ' + points + ', api ' +
        daily.morla_data_list.length);
  check('chart is drawn on a canvas', (await page.$('#chart canvas')) !== null);
  const shownSum = Number(await dataOf('#sum dd[data-field="traffic_up"]', 'value'));
  check('range sum equals the API\'s', shownSum === sum.morla_data.traffic_up && shownSum > 0,
        shownSum + ' vs ' + sum.morla_data.traffic_up);
  const shownTotal = Number(await dataOf('#total dd[data-field="traffic_up"]', 'value'));
  check('all-time total equals the API\'s', shownTotal === total.morla_data.traffic_up,
        shownTotal + ' vs ' + total.morla_data.traffic_up);
  const units = [await text('#sum dd[data-field="traffic_up"]'),
                 await text('#sum dd[data-field="traffic_down"]'),
                 await text('#sum dd[data-field="period_up"]')];
  check('figures carry units', units.join('|') === [F.sum_traffic_up_text,
        F.sum_traffic_down_text, F.sum_period_up_text].join('|'), units.join('|'));
  const summary = await page.$eval('#chart', (e) => e.getAttribute('aria-label') || '');
  check('chart has a text summary', summary.includes(F.start) && summary.includes('Traffic'),
        summary);
  const hash = await page.evaluate(() => location.hash);
  const cookies = await page.evaluate(() => document.cookie);
  check('view is in the fragment, the token is not', hash.includes('subject=root') &&
        hash.includes('dt_start=' + F.start) && !hash.includes(F.good) &&
        !page.url().includes(F.good) && cookies === '', hash);
  await page.waitForSelector('#realtime dd', WAIT);
  check('real-time traffic is shown', (await page.$$('#realtime dd')).length === 2);
  check('the view shows without console errors', errors.length === 0, errors.join(' | '));

  // 3. The measure switch redraws from the same answers.
  await page.click('input[name="measure"][value="period"]');
  const period = await text('#chart-summary');
  check('switch to active seconds', period.startsWith('Active seconds') &&
        (await page.evaluate(() => location.hash)).includes('measure=period'), period);

  // 3a. The chart as a table, opened by keyboard: the API's figures, the
  // chart's lines as columns, and the same grid as a CSV file.
  await page.click('input[name="measure"][value="traffic"]');
  await page.focus('#chart-table-toggle');
  await page.keyboard.press('Enter');
  const opened = await page.evaluate(() => ({
    expanded: document.getElementById('chart-table-toggle').getAttribute('aria-expanded'),
    hidden: document.getElementById('chart-table-box').hidden,
    status: document.getElementById('status').textContent,
    legend: [...document.querySelectorAll('#chart .u-legend .u-series .u-label')]
        .map((e) => e.textContent).slice(1),
  }));
  check('"Show as table" opens by keyboard and is announced', opened.expanded === 'true' &&
        !opened.hidden && opened.status.includes('table'), JSON.stringify(opened));
  const fromApi = daily.morla_data_list.map((r) => ({ th: r.dt,
                                                      values: [r.traffic_up, r.traffic_down] }));
  const table = await tableOf('#chart-table');
  check('chart table holds the chart\'s lines and the API\'s figures',
        JSON.stringify(table.headings) === JSON.stringify(['Date (UTC+00:00)',
            ...opened.legend.map((l) => l + ' (bytes)')]) &&
        JSON.stringify(table.rows) === JSON.stringify(fromApi),
        JSON.stringify(table) + ' legend ' + opened.legend);
  const file = await downloaded('#chart-csv');
  const csvWant = [['Date (UTC+00:00)', 'Traffic up (bytes)', 'Traffic down (bytes)'],
                   ...daily.morla_data_list.map((r) => [r.dt, String(r.traffic_up),
                                                        String(r.traffic_down)])];
  check('chart CSV: named by subject, range and zone; raw API figures',
        file.name === 'root_' + F.start + '_' + F.end + '_UTC+00-00_traffic.csv' &&
        JSON.stringify(file.rows) === JSON.stringify(csvWant), file.name + ' ' +
        JSON.stringify(file.rows));
  const fresh = (await apiAnswer('root/daily', range, F.good)).headers
      .get('x-data-complete-through');
  const freshShown = await page.evaluate(() => {
    const p = document.getElementById('freshness');
    return p.hidden ? null : { through: p.dataset.through, text: p.textContent };
  });
  check('completeness shown as the service sends it', fresh
      ? freshShown && freshShown.through === fresh &&
        freshShown.text.includes('complete through ' + fresh.slice(11, 13) + ':00 UTC')
      : freshShown === null, JSON.stringify([fresh, freshShown]));

  // 3b. Compared with the previous week: a second request's figures, the
  // switch kept in the fragment and restored by a reload.
  await page.focus('#compare');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#sum .change') !== null, WAIT);
  const prevRange = { dt_start: F.prev_start, dt_end: F.prev_end, time_zone: '0' };
  const [pdaily, psumRoot] = await Promise.all([api('root/daily', prevRange, F.good),
                                                api('root/sum', prevRange, F.good)]);
  const changes = () => page.$$eval('#sum dd', (dds) => dds.map((dd) => {
    const c = dd.querySelector('.change');
    return [dd.dataset.field, c.dataset.change, Number(c.dataset.previous)];
  }));
  const wantChanges = Object.keys(sum.morla_data).filter((k) => k !== 'dt').map((k) =>
    [k, change(sum.morla_data[k], psumRoot.morla_data[k]), psumRoot.morla_data[k]]);
  const shownChanges = await changes();
  const byField = (list) => JSON.stringify(Object.fromEntries(list.map(([k, ...v]) => [k, v])));
  const upChange = await text('#sum dd[data-field="traffic_up"] .change');
  check('range figures show the change from the previous range\'s API sums',
        shownChanges.length === 11 && shownChanges.every(([k, c, p]) =>
          JSON.stringify([k, c, p]) === JSON.stringify(wantChanges.find((w) => w[0] === k))) &&
        Number(psumRoot.morla_data.traffic_up) > 0 && /^[▲▼=] [+−]?\d/.test(upChange),
        byField(shownChanges) + ' want ' + byField(wantChanges) + ' ' + upChange);
  const ctable = await tableOf('#chart-table');
  const cwant = daily.morla_data_list.map((r, i) => ({ th: r.dt, values: [r.traffic_up,
      r.traffic_down, pdaily.morla_data_list[i].dt, pdaily.morla_data_list[i].traffic_up,
      pdaily.morla_data_list[i].traffic_down] }));
  const weekday = (d) => new Date(d + 'T00:00:00Z').getUTCDay();
  check('comparison series equals the previous range\'s API answer, day by weekday',
        JSON.stringify(ctable.rows) === JSON.stringify(cwant) &&
        ctable.rows.every((r) => weekday(r.th) === weekday(r.values[2])) &&
        (await page.$$('#chart .u-legend .u-series')).length === 5,
        JSON.stringify(ctable.rows) + ' want ' + JSON.stringify(cwant));
  const cfile = await downloaded('#chart-csv');
  check('compared CSV carries the previous period\'s columns', cfile.rows[0].join('|') ===
        'Date (UTC+00:00)|Traffic up (bytes)|Traffic down (bytes)|Previous date (UTC+00:00)|' +
        'Previous traffic up (bytes)|Previous traffic down (bytes)' &&
        JSON.stringify(cfile.rows.slice(1).map((r) => [r[0], ...r.slice(1).map((v, i) =>
          (i === 2 ? v : Number(v)))])) ===
        JSON.stringify(cwant.map((r) => [r.th, ...r.values])), JSON.stringify(cfile.rows));
  check('comparison is kept in the fragment',
        (await page.evaluate(() => location.hash)).includes('compare=1'));
  await axeBothSchemes('root view compared, with its table');
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('#sum .change') !== null, WAIT);
  check('a reload restores the comparison', await page.$eval('#compare', (e) => e.checked) &&
        byField(await changes()) === byField(shownChanges));

  // 3c. The scheme toggle: kept in localStorage over a reload, above the system's.
  const schemeNow = () => page.evaluate(() => document.documentElement.dataset.scheme);
  const systemScheme = await schemeNow();
  await page.click('#scheme');
  const flipped = await schemeNow();
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('chart').dataset.points !== undefined,
                             WAIT);
  const afterReload = await schemeNow();
  const pressed = await page.$eval('#scheme', (e) => e.getAttribute('aria-pressed'));
  check('scheme toggle survives a reload', systemScheme === 'light' && flipped === 'dark' &&
        afterReload === 'dark' && pressed === 'true', [systemScheme, flipped, afterReload,
        pressed].join(' '));
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  check('a kept pick outranks the system\'s scheme', (await schemeNow()) === 'dark');
  await page.click('#scheme');
  await page.evaluate(() => localStorage.removeItem('console.scheme'));
  await page.evaluate(() => { document.getElementById('compare').checked = false; });

  // 4. A refused token: the 101 sentence and its request, never the token.
  await setForm({ token: F.bad });
  await submit();
  const refused = await text('#error-text');
  const request = await text('#error-request');
  check('refused token shows errno 101 as a sentence',
        (await dataOf('#error', 'errno')) === '101' && refused.includes('token was refused'),
        refused);
  check('the error names its request but not the token',
        request.startsWith('GET ' + API + 'root/') && !request.includes(F.bad), request);

  // 5. A deep link restores a project view (the token stays in the tab).
  await setForm({ token: F.good });
  await submit();
  await openView('#subject=project&project_id=' + F.project + '&dt_start=' + F.start +
                 '&dt_end=' + F.project_end + '&tz=0&measure=size');
  const restored = await page.evaluate(() => ({
    subject: document.getElementById('subject').value,
    project: document.getElementById('project-id').value,
    measure: (document.querySelector('input[name="measure"]:checked') || {}).value,
    points: document.getElementById('chart').dataset.points,
    size: Number(document.querySelector('#sum dd[data-field="size"]').dataset.value),
  }));
  const psum = await api('project/sum', { dt_start: F.start, dt_end: F.project_end,
                                          project_id: F.project, time_zone: '0' }, F.good);
  check('deep link restores the project view', restored.subject === 'project' &&
        restored.project === F.project && restored.measure === 'size' &&
        Number(restored.points) === F.project_days && restored.size === psum.morla_data.size &&
        restored.size > 0, JSON.stringify(restored));
  await axeBothSchemes('project view');

  // 5b. A named zone per hour (v2): one point per hour, the sum the v2 API's.
  await openView('#subject=root&dt_start=' + F.start + '&dt_end=' + F.end +
                 '&tz=0&zone=Europe/Berlin&granularity=hour');
  const v2sum = await (await fetch(BASE + '/morla/api/v2/stat/root/sum?' +
      new URLSearchParams({ from: F.start, to: F.end, tz: 'Europe/Berlin' }),
      { headers: { 'x-us-authtype': '1', 'x-us-token': F.good } })).json();
  check('hourly view in a named zone', Number(await dataOf('#chart', 'points')) === F.days * 24 &&
        Number(await page.$eval('#sum dd[data-field="traffic_up"]', (e) => e.dataset.value)) ===
        v2sum.sum.traffic_up && (await text('#sum-title')).includes('Europe/Berlin'),
        JSON.stringify(v2sum));
  const hourly = await text('#chart-summary');
  check('hourly view is named per hour', (await text('#series-title')) === 'Hourly series' &&
        hourly.includes(' ' + F.days * 24 + ' hours from '), hourly);
  await axeBothSchemes('hourly view in a named zone');
  await openView('#subject=root&dt_start=' + F.start + '&dt_end=' + F.end +
                 '&tz=0&zone=Asia/Kolkata');
  check('a half-hour zone shows errno 161 as a sentence',
        (await dataOf('#error', 'errno')) === '161' &&
        (await text('#error-text')).includes('whole number of hours'), await text('#error-text'));

  // 6. A bad range: the 158 sentence.
  await openView('#subject=root&dt_start=2019-02-30&dt_end=' + F.end + '&tz=0');
  const bad = await text('#error-text');
  check('bad range shows errno 158 as a sentence',
        (await dataOf('#error', 'errno')) === '158' && bad.includes('Bad dates or time zone'), bad);

  // 7. Companies: the overview chart and the sortable table of range sums.
  await openView('#subject=companies&company_ids=' + F.companies.join(',') + '&dt_start=' +
                 F.start + '&dt_end=' + F.end + '&measure=traffic');
  const rows = () => page.$$eval('#company-table tbody tr', (trs) => trs.map((tr) => ({
    company: tr.cells[0].textContent,
    up: Number(tr.cells[3].dataset.value),
  })));
  const before = await rows();
  await page.click('#company-table thead button[data-key="traffic_up"]');
  const asc = await rows();
  await page.click('#company-table thead button[data-key="traffic_up"]');
  const desc = await rows();
  const sums = await Promise.all(F.companies.map((id) => api('company/sum',
      { dt_start: F.start, dt_end: F.end, company_id: id }, F.good)));
  const want = Object.fromEntries(F.companies.map((id, i) => [id, sums[i].over_view.traffic_up]));
  check('company table holds the API\'s sums', before.length === F.companies.length &&
        before.every((r) => r.up === want[r.company]), JSON.stringify(before));
  check('company table sorts both ways', asc.length === 2 && asc[0].up <= asc[1].up &&
        desc[0].up >= desc[1].up && asc[0].company !== desc[0].company,
        JSON.stringify([asc, desc]));
  check('overview chart is drawn', Number(await dataOf('#chart', 'points')) === F.days);
  await axeBothSchemes('companies view');

  check('no project table for several companies',
        await page.$eval('#company-projects', (e) => e.hidden), '');
  // 7b. One company: its projects from the breakdown, sorted by traffic up.
  await openView('#subject=companies&company_ids=cc1&dt_start=' + F.start + '&dt_end=' + F.end +
                 '&measure=traffic');
  const projects = await page.$$eval('#project-table tbody tr', (trs) => trs.map((tr) => ({
    project: tr.cells[0].textContent, size: Number(tr.cells[4].dataset.value),
  })));
  const breakdown = await (await fetch(BASE + '/morla/api/v2/stat/company/breakdown?' +
      new URLSearchParams({ company_id: 'cc1', by: 'project', from: F.start, to: F.end }),
      { headers: { 'x-us-authtype': '1', 'x-us-token': F.good } })).json();
  check('project table holds the breakdown', !(await page.$eval('#company-projects',
        (e) => e.hidden)) && projects.length === breakdown.rows.length && projects.length >= 1 &&
        projects[0].project === F.project && projects[0].size === breakdown.rows[0].size,
        JSON.stringify([projects, breakdown]));
  await axeBothSchemes('company with its projects');

  // 7a. Companies compared: each range sum with its change from the API's
  // sums of the previous range; the table's CSV equal to those sums.
  await openView('#subject=companies&company_ids=' + F.companies.join(',') + '&dt_start=' +
                 F.start + '&dt_end=' + F.end + '&measure=traffic&compare=1');
  const psums = await Promise.all(F.companies.map((id) => api('company/sum',
      { dt_start: F.prev_start, dt_end: F.prev_end, company_id: id }, F.good)));
  const cchanges = await page.$$eval('#company-table tbody tr', (trs) => trs.map((tr) => [
    tr.cells[0].textContent, tr.cells[3].querySelector('.change').dataset.change]));
  const cwantChanges = F.companies.map((id, i) => [id, change(sums[i].over_view.traffic_up,
                                                              psums[i].over_view.traffic_up)]);
  check('company table shows the change from the previous range',
        JSON.stringify(cchanges) === JSON.stringify(cwantChanges) &&
        cwantChanges.some(([, c]) => c !== ''), JSON.stringify([cchanges, cwantChanges]));
  const tfile = await downloaded('#company-csv');
  const overall = await api('overview/sum', { dt_start: F.start, dt_end: F.end }, F.good);
  const twant = [['Company', 'New users (count)', 'Stored (bytes)', 'Traffic up (bytes)',
                  'Traffic down (bytes)', 'Previous new users (count)', 'Previous stored (bytes)',
                  'Previous traffic up (bytes)', 'Previous traffic down (bytes)'],
                 ...F.companies.map((id, i) => [id, ...['cnt_n', 'size', 'traffic_up',
                   'traffic_down'].map((k) => String(sums[i].over_view[k])),
                   ...['cnt_n', 'size', 'traffic_up', 'traffic_down'].map((k) =>
                     String(psums[i].over_view[k]))])];
  check('company CSV holds the API\'s sums and the previous ones',
        tfile.name === 'companies_' + F.companies.join(',').replace(/,/g, '-') + '_' + F.start +
        '_' + F.end + '_UTC_sums_compared.csv' &&
        JSON.stringify(tfile.rows.slice(0, 1 + F.companies.length)) === JSON.stringify(twant) &&
        tfile.rows.length === 2 + F.companies.length &&
        tfile.rows[tfile.rows.length - 1][3] === String(overall.over_view.traffic_up),
        tfile.name + ' ' + JSON.stringify(tfile.rows));
  await axeBothSchemes('companies view compared');

  // 7b. Answers of the other refusals and of the completeness header, served
  // by stand-ins for the service: 103, the balancer's 429, the header.
  await page.setRequestInterception(true);
  // handler answers the API's requests; the page's files come from the service.
  const stubbed = (handler) => {
    page.removeAllListeners('request');
    page.on('request', (r) => {
      watchOutside(r);
      return r.url().includes(API) ? handler(r) : r.continue();
    });
  };
  const tokenView = '#subject=root&dt_start=' + F.start + '&dt_end=' + F.end + '&tz=0';
  stubbed((r) => r.respond({ status: 403, contentType: 'application/json',
                             body: '{"errno":103,"message":"not allowed for this token"}' }));
  await openView(tokenView);
  const s103 = await text('#error-text');
  check('errno 103 shows a sentence with what to do', (await dataOf('#error', 'errno')) === '103' &&
        s103.includes('not allowed') && s103.includes('Choose a project or company'), s103);
  await axeBothSchemes('error view');
  stubbed((r) => r.respond({ status: 429, contentType: 'text/html',
                             headers: { 'Retry-After': '30' }, body: '<html>429</html>' }));
  await openView(tokenView);
  const s429 = await text('#error-text');
  check('the balancer\'s 429 shows a sentence with the wait', (await dataOf('#error', 'status')) ===
        '429' && s429.includes('Too many requests') && s429.includes('Wait 30 s'), s429);
  const withHeader = (value) => async (r) => {
    const real = await fetch(r.url(), { headers: r.headers() });
    const headers = Object.fromEntries(real.headers.entries());
    delete headers['x-data-complete-through'];
    if (value) headers['x-data-complete-through'] = value;
    r.respond({ status: real.status, headers, body: Buffer.from(await real.arrayBuffer()) });
  };
  stubbed(withHeader('2026-12-17T15:00:00Z'));
  await openView(tokenView);
  const through = await page.evaluate(() => {
    const p = document.getElementById('freshness');
    return p.hidden ? '' : p.textContent;
  });
  check('the header shows as "complete through HH:00 UTC"',
        through.includes('complete through 15:00 UTC') &&
        (new Date().toISOString().startsWith('2026-12-17') || through.includes('on 2026-12-17')),
        through);
  for (const value of ['', 'yesterday', '2026-12-17T15:30:00Z']) {
    stubbed(withHeader(value));
    await openView(tokenView);
    const shown = await page.evaluate(() => ({ hidden: document.getElementById('freshness').hidden,
      error: !document.getElementById('error').hidden }));
    check('header ' + JSON.stringify(value) + ' shows nothing wrong', shown.hidden && !shown.error,
          JSON.stringify(shown));
  }
  await page.setRequestInterception(false);
  page.removeAllListeners('request');
  page.on('request', watchOutside);

  // 8. Phone width: nothing wider than the screen.
  await page.setViewport({ width: 390, height: 844 });
  await openView('#subject=root&dt_start=' + F.start + '&dt_end=' + F.end + '&tz=0');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                             window.innerWidth);
  check('phone width needs no sideways scrolling', overflow <= 0, overflow + ' px too wide');

  check('no request left the service', outside.length === 0, outside.join(' '));
  const unexpected = errors.filter((e) => !e.startsWith('Failed to load resource') &&
                                          !/^\(HTTP (40[0135]|429) .*\/morla\/api\//.test(e));
  check('no console errors but the refused requests', unexpected.length === 0,
        unexpected.join(' | '));
} catch (e) {
  check('browser session', false, e.stack || String(e));
}
await browser.close();
fs.rmSync(DOWNLOADS, { recursive: true, force: true });
console.log(passed + ' passed, ' + failed + ' failed');
process.exit(failed === 0 ? 0 : 1);
