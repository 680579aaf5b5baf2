// The console's weight and speed on loopback (run by bench/console_bench.sh
// through tests/console/console_test.py, which starts the service and sets
// CONSOLE_BASE, CONSOLE_FIXTURE and CHROMIUM). Cold loads (no browser cache)
// of the root user's week, the token already in the tab:
//   - bytes on the wire of the page's files and of the API's answers, and
//     what the files would weigh gzip-compressed (level 6 and 9);
//   - time from the navigation to the first chart drawn, against the page's
//     own load event in the same runs (the baseline), as medians.
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

const BASE = process.env.CONSOLE_BASE;
const F = JSON.parse(process.env.CONSOLE_FIXTURE || '{}');
const RUNS = Number(process.env.CONSOLE_BENCH_RUNS || 15);
const VIEW = '/console/#subject=root&dt_start=' + F.start + '&dt_end=' + F.end + '&tz=0';

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--disable-default-apps', '--disable-extensions'],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function load() {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  await page.setCacheEnabled(false);
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const urls = new Map();
  const wire = { files: 0, api: 0 };
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, e.response.url));
  cdp.on('Network.loadingFinished', (e) => {
    const url = urls.get(e.requestId) || '';
    wire[url.includes('/morla/api/') ? 'api' : 'files'] += e.encodedDataLength;
  });
  // The token as the form would have kept it; the moment the chart is drawn.
  await page.evaluateOnNewDocument((token) => {
    sessionStorage.setItem('console.token', token);
    sessionStorage.setItem('console.authType', '1');
    new MutationObserver((list, obs) => {
      const chart = document.getElementById('chart');
      if (chart && chart.dataset.points !== undefined) {
        window.firstChartAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-points'] });
  }, F.good);
  await page.goto(BASE + VIEW, { waitUntil: 'load' });
  await page.waitForFunction(() => window.firstChartAt !== undefined, { timeout: 15000 });
  const t = await page.evaluate(() => ({
    chart: window.firstChartAt,
    load: performance.getEntriesByType('navigation')[0].loadEventStart,
  }));
  await page.close();
  return { ...t, wire };
}

// The page's files as a load fetches them, raw and compressed.
async function fileSizes() {
  const page = await browser.newPage();
  await page.setCacheEnabled(false);
  const bodies = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname.startsWith('/console/')) bodies.push(r.buffer());
  });
  await page.goto(BASE + '/console/', { waitUntil: 'networkidle0' });
  const out = { files: bodies.length, raw: 0, gzip6: 0, gzip9: 0 };
  for (const body of await Promise.all(bodies)) {
    out.raw += body.length;
    out.gzip6 += zlib.gzipSync(body, { level: 6 }).length;
    out.gzip9 += zlib.gzipSync(body, { level: 9 }).length;
  }
  await page.close();
  return out;
}

await load();  // warms the service's cache and the browser process
const runs = [];
for (let i = 0; i < RUNS; i++) runs.push(await load());
const sizes = await fileSizes();
const chart = median(runs.map((r) => r.chart));
const loadEvent = median(runs.map((r) => r.load));
console.log('console files (' + sizes.files + '): ' + sizes.raw + ' B raw, ' + sizes.gzip6 +
            ' B gzip -6, ' + sizes.gzip9 + ' B gzip -9');
console.log('on the wire per cold load: files ' + runs[0].wire.files + ' B (with headers), ' +
            'API answers ' + runs[0].wire.api + ' B');
console.log('first chart ' + chart.toFixed(1) + ' ms after navigation (median of ' + RUNS +
            '); load event ' + loadEvent.toFixed(1) + ' ms; ratio ' +
            (chart / loadEvent).toFixed(2));
await browser.close();
