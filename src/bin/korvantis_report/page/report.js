// The page of korvantis_report: reads the embedded data and draws it with uPlot. Every text of
// the record goes into the page as text (textContent), never as markup.
(function () {
  'use strict';

  const data = JSON.parse(document.getElementById('kv-data').textContent);
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2',
    '#17becf', '#bcbd22', '#7f7f7f', '#393b79', '#ad494a'];

  // Whole numbers come as differences from the value before; null stays null.
  function values(series) {
    const v = series.v;
    if (!series.d) return v;
    const out = new Array(v.length);
    let sum = 0;
    for (let i = 0; i < v.length; i++) {
      if (v[i] === null) {
        out[i] = null;
      } else {
        sum += v[i];
        out[i] = sum;
      }
    }
    return out;
  }

  // Seconds since the epoch, to the tenth: base + the summed differences in tenths.
  function times(timeline) {
    const out = new Array(timeline.x.length);
    let tenths = 0;
    for (let i = 0; i < timeline.x.length; i++) {
      tenths += timeline.x[i];
      out[i] = timeline.base + tenths / 10;
    }
    return out;
  }

  function bytes(v, rate) {
    if (v === null || v === undefined) return '-';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let u = 0;
    let x = Math.abs(v);
    while (x >= 1024 && u < units.length - 1) {
      x /= 1024;
      u++;
    }
    const text = (v < 0 ? '-' : '') + (u === 0 ? x.toFixed(0) : x.toFixed(x < 10 ? 2 : 1)) +
      ' ' + units[u];
    return rate ? text + '/s' : text;
  }

  function format(unit, v) {
    if (v === null || v === undefined || Number.isNaN(v)) return '-';
    switch (unit) {
      case '%': return v.toFixed(v < 10 && v !== Math.round(v) ? 1 : 0) + ' %';
      case 'kHz': return (v / 1e6).toFixed(2) + ' GHz';
      case 'C': return v.toFixed(1) + ' \u00b0C';
      case 'bytes': return bytes(v, false);
      case 'bytes/s': return bytes(v, true);
      case 'RPM': return v.toFixed(0) + ' RPM';
      case 'AC': return v ? 'on' : 'off';
      default: return String(v);
    }
  }

  function localTime(seconds) {
    const d = new Date(seconds * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
  }

  function element(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  // The header.
  const meta = data.meta;
  const dl = document.getElementById('kv-meta');
  function row(name, value) {
    dl.appendChild(element('dt', name));
    dl.appendChild(element('dd', value));
  }
  row('Window', localTime(meta.window_start) + ' to ' + localTime(meta.window_end));
  row('Recorded', meta.snapshots ? localTime(meta.first) + ' to ' + localTime(meta.last) +
    ' (' + meta.snapshots + ' full passes' + (meta.gaps ? ', ' + meta.gaps + ' gaps' : '') + ')'
    : 'nothing');
  row(meta.source_label, meta.source);
  row('Cores', String(meta.cores));
  row('Total memory', bytes(meta.memory_total, false));
  row('Resolution', meta.full
    ? (meta.ticks ? 'every tick (' + (meta.interval * 100) + ' ms)' : 'every full pass')
    : 'each second\u2019s minimum and maximum');
  row('Report made', localTime(meta.made));
  if (meta.errors) row('Damaged', meta.errors + ' file(s) of the window could not be read to their end');
  document.title = 'korvantis report: ' + localTime(meta.window_start) + ' to ' +
    localTime(meta.window_end);

  const timelines = {};
  for (const name of Object.keys(data.timelines)) timelines[name] = times(data.timelines[name]);
  let xmin = Infinity;
  let xmax = -Infinity;
  for (const chart of data.charts) {
    const x = timelines[chart.timeline];
    if (x.length) {
      xmin = Math.min(xmin, x[0]);
      xmax = Math.max(xmax, x[x.length - 1]);
    }
  }
  if (!(xmax > xmin)) {
    xmin = meta.window_start;
    xmax = Math.max(meta.window_end, xmin + 1);
  }

  const plots = [];
  let syncing = false;
  function zoomAll(source, min, max) {
    if (syncing) return;
    syncing = true;
    for (const p of plots) if (p.plot !== source) p.plot.setScale('x', { min, max });
    syncing = false;
  }
  function resetAll() {
    syncing = true;
    for (const p of plots) p.plot.setScale('x', { min: xmin, max: xmax });
    syncing = false;
  }

  window.korvantis = { charts: plots, drawn: 0, ready: false, readyAt: null };
  let drawn = 0;
  function onDraw(u) {
    if (u._kvDrawn) return;
    u._kvDrawn = true;
    drawn++;
    window.korvantis.drawn = drawn;
    if (drawn === data.charts.length) {
      window.korvantis.ready = true;
      window.korvantis.readyAt = performance.now();
    }
  }

  const main = document.getElementById('kv-charts');
  // Charts of one interface or file system go two to a row.
  const width = (half) => Math.max(320, half ? Math.floor(main.clientWidth / 2) - 8 : main.clientWidth);
  data.charts.forEach(function (chart) {
    const half = /^(network|file-system)-/.test(chart.id);
    const box = element('div', undefined, half ? 'kv-chart kv-half' : 'kv-chart');
    box.id = 'chart-' + chart.id;
    box.appendChild(element('h2', chart.title));
    main.appendChild(box);
    const series = [{}];
    const columns = [timelines[chart.timeline]];
    chart.series.forEach(function (s, i) {
      const unit = s.scale === 'y2' ? chart.unit2 : chart.unit;
      series.push({
        label: s.label,
        scale: s.scale || 'y',
        stroke: palette[i % palette.length],
        width: 1,
        points: { show: false },
        spanGaps: false,
        value: (u, v) => format(unit, v),
      });
      columns.push(values(s));
    });
    const axes = [{}, { scale: 'y', values: (u, vals) => vals.map((v) => format(chart.unit, v)), size: 80 }];
    const scales = { x: { time: true }, y: {} };
    if (chart.unit === '%' && chart.id !== 'top-cpu') scales.y = { range: [0, 100] };
    if (chart.unit2) {
      scales.y2 = chart.unit2 === 'AC' ? { range: [0, 1.05] } : {};
      axes.push({ scale: 'y2', side: 1, grid: { show: false }, size: 80,
        values: (u, vals) => vals.map((v) => format(chart.unit2, v)) });
    }
    const opts = {
      width: width(half),
      height: 220,
      series,
      axes,
      scales,
      cursor: {
        sync: { key: 'korvantis' },
        drag: { x: true, y: false },
        bind: {
          dblclick: () => () => {
            resetAll();
            return null;
          },
        },
      },
      hooks: {
        setScale: [(u, key) => {
          if (key === 'x') zoomAll(u, u.scales.x.min, u.scales.x.max);
        }],
        draw: [onDraw],
      },
    };
    const div = element('div');
    box.appendChild(div);
    const plot = new uPlot(opts, columns, div);
    plots.push({ id: chart.id, title: chart.title, plot, half });
  });
  resetAll();
  if (!data.charts.length) main.appendChild(element('p', 'Nothing to draw in this window.', 'kv-note'));

  window.addEventListener('resize', function () {
    for (const p of plots) p.plot.setSize({ width: width(p.half), height: 220 });
  });

  // The tables of the top processes.
  const tables = document.getElementById('kv-tables');
  for (const t of data.tables) {
    const box = element('div', undefined, 'kv-table-box');
    box.id = 'table-' + t.id;
    box.appendChild(element('h2', t.title));
    if (!t.rows.length) {
      box.appendChild(element('p', 'No process in this window.', 'kv-note'));
      tables.appendChild(box);
      continue;
    }
    const table = element('table', undefined, 'kv-table');
    const head = element('tr');
    for (const name of ['pid', 'command', 'arguments', 'peak', 'mean']) head.appendChild(element('th', name));
    table.appendChild(element('thead')).appendChild(head);
    const body = table.appendChild(element('tbody'));
    for (const r of t.rows) {
      const tr = element('tr');
      tr.appendChild(element('td', String(r.pid), 'kv-num'));
      tr.appendChild(element('td', r.command));
      const args = element('td', r.arguments, 'kv-args');
      args.title = r.arguments;
      tr.appendChild(args);
      tr.appendChild(element('td', format(t.unit, r.peak), 'kv-num'));
      tr.appendChild(element('td', format(t.unit, r.mean), 'kv-num'));
      body.appendChild(tr);
    }
    box.appendChild(table);
    tables.appendChild(box);
  }
})();
