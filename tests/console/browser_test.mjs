// The console's checks in headless chromium (run by console_test.py, which
// sets CONSOLE_BASE, CONSOLE_FIXTURE and CHROMIUM). Each check prints one
// line; the last line is "N passed, N failed". With CONSOLE_SCREENSHOT set
// it only shows the root user's last three days at UTC+8 (token
// CONSOLE_TOKEN) and saves a screenshot there.
import puppeteer from 'puppeteer-core';

const BASE = process.env.CONSOLE_BASE;
const ORIGIN = new URL(BASE).origin;
const F = JSON.parse(process.env.CONSOLE_FIXTURE || '{}');
const WAIT = { timeout: 15000 };
const API = '/morla/api/v1/stat/';

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) passed++; else failed++;
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok || !detail ? '' : ': ' + detail));
}

async function api(path, params, token) {
  const rsp = await fetch(BASE + API + path + '?' + new URLSearchParams(params),
                          { headers: { 'x-us-authtype': '1', 'x-us-token': token } });
  return rsp.json();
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
const outside = [];
const errors = [];
page.on('request', (r) => {
  const url = r.url();
  if (!url.startsWith('data:') && !url.startsWith('about:') && new URL(url).origin !== ORIGIN) {
    outside.push(url);
  }
});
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
  // The demo's day as seen at UTC+8: it spans two local dates.
  const end = new Date(Date.now() + 8 * 36e5).toISOString().slice(0, 10);
  const start = new Date(Date.now() + 8 * 36e5 - 2 * 864e5).toISOString().slice(0, 10);
  await setForm({ 'auth-type': '1', token: process.env.CONSOLE_TOKEN, subject: 'root',
                  'dt-start': start, 'dt-end': end, 'time-zone': '-8' });
  await submit();
  await page.waitForSelector('#realtime dd', WAIT);
  await page.screenshot({ path: out, fullPage: true });
  console.log('screenshot: ' + out);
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

  // 8. Phone width: nothing wider than the screen.
  await page.setViewport({ width: 390, height: 844 });
  await openView('#subject=root&dt_start=' + F.start + '&dt_end=' + F.end + '&tz=0');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                             window.innerWidth);
  check('phone width needs no sideways scrolling', overflow <= 0, overflow + ' px too wide');

  check('no request left the service', outside.length === 0, outside.join(' '));
  const unexpected = errors.filter((e) => !e.startsWith('Failed to load resource') &&
                                          !/^\(HTTP 40[01] .*\/morla\/api\//.test(e));
  check('no console errors but the refused requests', unexpected.length === 0,
        unexpected.join(' | '));
} catch (e) {
  check('browser session', false, e.stack || String(e));
}
await browser.close();
console.log(passed + ' passed, ' + failed + ' failed');
process.exit(failed === 0 ? 0 : 1);
