// Opens a page of korvantis_report in Debian's chromium, headless, from file:// with every
// request other than the page itself blocked, and writes what it found as JSON:
//   node report_page.mjs PAGE.html OUT.json [--screenshot PNG] [--width N]
// Found: blocked requests, console errors and uncaught exceptions, each chart's title, series
// labels and data (as uPlot holds them), whether its canvas holds drawn pixels of its series'
// colours (a heat map: pixels in its plot, and along each of its rows), its side axes' widest
// labels against their room and any ink at the canvas's edge, its time axis's labels and the
// legend's time at a cursor, the tables' heads and cells as text, the line naming the idle
// interfaces and file systems, and how long the page took to draw every chart.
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
    const edgeInk = (img, w, x, y0, y1) => {
      let n = 0;
      for (let y = Math.max(0, y0); y < y1; y++) if (img[(y * w + x) * 4 + 3] !== 0) n++;
      return n;
    };
    const measure = document.createElement('canvas').getContext('2d');
    const charts = k.charts.map((c) => {
      const u = c.plot;
      const canvas = u.ctx.canvas;
      const img = u.ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      const colours = u.series.slice(1).filter((s) => s.show).map((s) => hex(s._stroke || s.stroke()));
      const { left, top, width, height } = u.bbox;
      const ratio = window.devicePixelRatio || 1;
      let drawn = 0;
      let series = 0;
      for (let i = 0; i < img.length; i += 4) {
        if (img[i + 3] === 0) continue;
        drawn++;
        const x = (i / 4) % canvas.width;
        const y = Math.floor(i / 4 / canvas.width);
        // A heat map's cells are the colour of their values, not of their series.
        if (c.kind === 'heat') {
          if (x >= left && x < left + width && y >= top && y < top + height) series++;
          continue;
        }
        for (const [r, g, b] of colours) {
          if (Math.abs(img[i] - r) + Math.abs(img[i + 1] - g) + Math.abs(img[i + 2] - b) < 60) {
            series++;
            break;
          }
        }
      }
      // Each side axis: its widest label measured in the axis's own font, the room the axis
      // leaves for it, and the ink in the canvas's outer column beside the plot (a label cut
      // at the edge leaves its stub there).
      const axes = u.axes.map((a, i) => {
        if (!a.show || !a._show || (a.side !== 1 && a.side !== 3)) return null;
        measure.font = a.font[0];
        let widest = 0;
        for (const label of a._values || []) if (label !== null) widest = Math.max(widest, measure.measureText(String(label)).width / ratio);
        const room = a._size - (a.ticks.show ? a.ticks.size : 0) - a.gap;
        const x = a.side === 3 ? Math.round((a._pos - a._size) * ratio) : Math.round((a._pos + a._size) * ratio) - 1;
        return { index: i, side: a.side, labels: a._values, widest, room,
          edge_ink: edgeInk(img, canvas.width, Math.max(0, Math.min(canvas.width - 1, x)), top - 8, top + height + 8) };
      }).filter((a) => a);
      // A heat map's rows, one per series (the first at the top): painted pixels along the
      // middle of each.
      let heatRows = null;
      if (c.kind === 'heat') {
        const n = u.series.length - 1;
        heatRows = [];
        for (let s = 1; s <= n; s++) {
          const y = Math.round(u.valToPos(n - s + 0.5, 'y', true));
          let painted = 0;
          for (let x = Math.ceil(left); x < left + width; x++) if (img[(y * canvas.width + x) * 4 + 3] !== 0) painted++;
          heatRows.push(painted);
        }
      }
      // The legend's time at a cursor set in the middle of the plot.
      u.setCursor({ left: width / ratio / 2, top: height / ratio / 2 });
      const legendTime = u.root.querySelector('.u-legend .u-series:first-child .u-value');
      return {
        id: c.id,
        title: c.title,
        kind: c.kind,
        labels: u.series.slice(1).map((s) => s.label),
        data: u.data.map((col) => Array.from(col, (v) => (v === null || v === undefined ? null : v))),
        drawn_pixels: drawn,
        series_pixels: series,
        plot_left: left / ratio,
        plot_width: width / ratio,
        axes,
        time_splits: u.axes[0]._splits,
        time_labels: u.axes[0]._values,
        heat_rows: heatRows,
        cursor_time: u.cursor.idx === null ? null : u.data[0][u.cursor.idx],
        legend_time: legendTime ? legendTime.textContent : null,
      };
    });
    const tables = Array.from(document.querySelectorAll('table.kv-table')).map((t) => ({
      id: t.parentElement.id,
      head: Array.from(t.querySelectorAll('thead th'), (th) => th.textContent),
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
      idle: document.getElementById('kv-idle') ? document.getElementById('kv-idle').textContent : null,
    };
  }));
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
} finally {
  await browser.close();
}
fs.writeFileSync(out_path, JSON.stringify(result));
