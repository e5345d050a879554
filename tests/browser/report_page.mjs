// Opens a page of korvantis_report in Debian's chromium, headless, from file:// with every
// request other than the page itself blocked, and writes what it found as JSON:
//   node report_page.mjs PAGE.html OUT.json [--screenshot PNG] [--width N]
// Found: blocked requests, console errors and uncaught exceptions, each chart's title, series
// labels and data (as uPlot holds them), whether its canvas holds drawn pixels of its series'
// colours, the tables' cells as text, and how long the page took to draw every chart.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const args = process.argv.slice(2);
if (args.length < 2) {
  console.error('usage: node report_page.mjs PAGE.html OUT.json [--screenshot PNG] [--width N]');
  process.exit(2);
}
const [page_path, out_path] = args;
let screenshot = null;
let width = 1280;
for (let i = 2; i < args.length; i++) {
  if (args[i] === '--screenshot') screenshot = args[++i];
  else if (args[i] === '--width') width = Number(args[++i]);
}

const candidates = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
const executablePath = candidates.find((p) => fs.existsSync(p));
if (!executablePath) {
  console.error('no chromium found (' + candidates.join(', ') + ')');
  process.exit(3);
}

const launch_args = ['--disable-gpu', '--no-first-run', '--no-default-browser-check',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// Chromium refuses to run as root with its sandbox on: the sandbox drops privileges through
// a user namespace / setuid helper that it will not set up for uid 0, and exits with
// "Running as root without --no-sandbox is not supported". The suite runs as root in CI, so
// there (and only there) the sandbox is turned off; the page is our own file and every
// request it could make is blocked below.
if (process.getuid && process.getuid() === 0) launch_args.push('--no-sandbox');

const browser = await puppeteer.launch({
  executablePath,
  headless: true,
  args: launch_args,
  // A profile of its own under the test's temporary HOME, removed with the browser.
  userDataDir: fs.mkdtempSync(path.join(process.env.HOME || '/tmp', 'chromium-')),
});
const result = { blocked: [], console_errors: [], page_errors: [], charts: [], tables: [] };
try {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 900 });
  const url = pathToFileURL(path.resolve(page_path)).href;
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.url() === url) {
      req.continue();
    } else {
      result.blocked.push(req.url());
      req.abort();
    }
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') result.console_errors.push(msg.text());
  });
  page.on('pageerror', (err) => result.page_errors.push(String(err)));

  const started = Date.now();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction('window.korvantis && window.korvantis.ready', { timeout: 30000 })
    .catch(() => {});
  result.wall_ms = Date.now() - started;
  Object.assign(result, await page.evaluate(() => {
    const k = window.korvantis || { charts: [] };
    const hex = (c) => [1, 3, 5].map((i) => parseInt(c.substr(i, 2), 16));
    const charts = k.charts.map((c) => {
      const u = c.plot;
      const canvas = u.ctx.canvas;
      const img = u.ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      const colours = u.series.slice(1).filter((s) => s.show).map((s) => hex(s._stroke || s.stroke()));
      let drawn = 0;
      let series = 0;
      for (let i = 0; i < img.length; i += 4) {
        if (img[i + 3] === 0) continue;
        drawn++;
        for (const [r, g, b] of colours) {
          if (Math.abs(img[i] - r) + Math.abs(img[i + 1] - g) + Math.abs(img[i + 2] - b) < 60) {
            series++;
            break;
          }
        }
      }
      return {
        id: c.id,
        title: c.title,
        labels: u.series.slice(1).map((s) => s.label),
        data: u.data.map((col) => Array.from(col, (v) => (v === null || v === undefined ? null : v))),
        drawn_pixels: drawn,
        series_pixels: series,
      };
    });
    const tables = Array.from(document.querySelectorAll('table.kv-table')).map((t) => ({
      id: t.parentElement.id,
      rows: Array.from(t.querySelectorAll('tbody tr')).map((tr) => Array.from(tr.cells, (td) => td.textContent)),
    }));
    const perf = performance.getEntriesByType('navigation')[0];
    return {
      charts,
      tables,
      ready: !!k.ready,
      ready_ms: k.readyAt,
      dom_ms: perf ? perf.domContentLoadedEventEnd : null,
      scripts: document.scripts.length,
      elements: Array.from(new Set(Array.from(document.querySelectorAll('body *'), (e) => e.tagName.toLowerCase()))).sort(),
      title: document.title,
      header: Array.from(document.querySelectorAll('#kv-meta dt, #kv-meta dd'), (e) => e.textContent),
    };
  }));
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
} finally {
  await browser.close();
}
fs.writeFileSync(out_path, JSON.stringify(result));
