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

  // step: the distance between the labels of an axis, which then need as many decimals as
  // tell them apart.
  function bytes(v, rate, step) {
    if (v === null || v === undefined) return '-';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    let u = 0;
    let x = Math.abs(v);
    while (x >= 1024 && u < units.length - 1) {
      x /= 1024;
      u++;
    }
    let decimals = u === 0 ? 0 : x < 10 ? 2 : 1;
    if (step) {
      const inUnit = step / Math.pow(1024, u);
      decimals = 0;
      while (decimals < 6 && Math.abs(inUnit * Math.pow(10, decimals) -
        Math.round(inUnit * Math.pow(10, decimals))) > 1e-6 * inUnit * Math.pow(10, decimals)) decimals++;
    }
    const text = (v < 0 ? '-' : '') + x.toFixed(decimals) + ' ' + units[u];
    return rate ? text + '/s' : text;
  }
  // Steps between the labels of a byte axis: round numbers of the unit of its largest value, so
  // that labels read 27.8 GiB and 27.9 GiB rather than the GiB of round numbers of bytes.
  const roundSteps = [];
  for (let e = -6; e <= 3; e++) for (const m of [1, 2, 2.5, 5]) roundSteps.push(m * Math.pow(10, e));
  function byteSteps(u, axisIdx, min, max) {
    const top = Math.max(Math.abs(min), Math.abs(max));
    let unit = 1;
    while (top >= unit * 1024 && unit < Math.pow(1024, 5)) unit *= 1024;
    return roundSteps.filter((m) => unit > 1 || m >= 1).map((m) => m * unit);
  }

  function format(unit, v, step) {
    if (v === null || v === undefined || Number.isNaN(v)) return '-';
    switch (unit) {
      case '%': return v.toFixed(v < 10 && v !== Math.round(v) ? 1 : 0) + ' %';
      case 'kHz': return (v / 1e6).toFixed(2) + ' GHz';
      case 'C': return v.toFixed(1) + ' \u00b0C';
      case 'bytes': return bytes(v, false, step);
      case 'bytes/s': return bytes(v, true, step);
      case 'RPM': return v.toFixed(0) + ' RPM';
      case 'AC': return v ? 'on' : 'off';
      default: return String(v);
    }
  }

  // Times as the header gives them: local, 24-hour, the date as YYYY-MM-DD.
  const pad = (n, width) => String(n).padStart(width || 2, '0');
  function dayText(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }
  // decimals: digits after the seconds; -1 for hours and minutes only.
  function clockText(d, decimals) {
    let text = pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (decimals < 0) return text;
    text += ':' + pad(d.getSeconds());
    if (decimals > 0) {
      text += '.' + pad(Math.floor(d.getMilliseconds() / Math.pow(10, 3 - decimals)), decimals);
    }
    return text;
  }
  function localTime(seconds, decimals) {
    const d = new Date(Math.round(seconds * 1000));
    return dayText(d) + ' ' + clockText(d, decimals || 0);
  }
  // Labels of the time axis: the clock to the step between them, and the date below the first
  // and wherever it changes.
  function timeLabels(u, splits, axisIdx, space, incr) {
    const decimals = incr >= 60 ? -1 : incr >= 1 ? 0 : incr >= 0.1 ? 1 : 2;
    let previous = null;
    return splits.map((t) => {
      if (t === null || t === undefined) return null;
      const d = new Date(Math.round(t * 1000));
      const day = dayText(d);
      let text = incr >= 86400 ? day : clockText(d, decimals);
      if (incr < 86400 && day !== previous) text += '\n' + day;
      previous = day;
      return text;
    });
  }

  // Axis text is measured in the font it is drawn in, so that every axis is as wide as its
  // widest label.
  const axisFont = '12px "DejaVu Sans", "Helvetica Neue", Arial, sans-serif';
  const axisLine = 18;  // uPlot's line height: the font's size times 1.5
  const measure = document.createElement('canvas').getContext('2d');
  measure.font = axisFont;
  function widest(labels) {
    let w = 0;
    for (const label of labels || []) {
      if (label === null || label === undefined) continue;
      for (const part of String(label).split('\n')) w = Math.max(w, measure.measureText(part).width);
    }
    return w;
  }
  function lines(labels) {
    let n = 1;
    for (const label of labels || []) {
      if (label !== null && label !== undefined) n = Math.max(n, String(label).split('\n').length);
    }
    return n;
  }
  const margin = 3;
  function bottomSize(u, labels, axisIdx) {
    const axis = u.axes[axisIdx];
    return lines(labels) * axisLine + (axis.ticks.show ? axis.ticks.size : 0) + axis.gap + margin;
  }

  // Charts of one width share the room beside their plots, so that their plots and time axes
  // line up under each other: the room of a side is the widest any of them needs there (an
  // axis's widest label, or half the time axis's widest label where no axis stands). When it
  // grows, the charts drawn before follow.
  const rooms = { full: { 1: 0, 3: 0 }, half: { 1: 0, 3: 0 } };
  let realigning = false;
  function shareRoom(room, side, own) {
    if (own <= room[side]) return room[side];
    room[side] = own;
    if (!realigning) {
      realigning = true;
      queueMicrotask(() => {
        realigning = false;
        for (const p of plots) p.plot.redraw(false, true);
      });
    }
    return own;
  }
  function sideSize(room) {
    return (u, labels, axisIdx) => {
      const axis = u.axes[axisIdx];
      const own = Math.ceil(widest(labels)) + (axis.ticks.show ? axis.ticks.size : 0) + axis.gap +
        margin;
      return shareRoom(room, axis.side, own);
    };
  }
  function rightPadding(room) {
    return (u, side, sides) => {
      if (sides[1]) return 0;
      const x = u.axes && u.axes[0];
      return shareRoom(room, 1, Math.max(25, Math.ceil(widest(x && x._values) / 2) + margin));
    };
  }

  // Busy percent as colour: pale for idle, dark red for fully busy.
  const heatStops = [[0, [226, 230, 236]], [10, [255, 237, 160]], [30, [254, 178, 76]],
    [55, [253, 141, 60]], [75, [240, 59, 32]], [100, [128, 0, 38]]];
  const heatColours = [];
  for (let p = 0; p <= 100; p++) {
    let k = 1;
    while (heatStops[k][0] < p) k++;
    const [p0, c0] = heatStops[k - 1];
    const [p1, c1] = heatStops[k];
    const f = (p - p0) / (p1 - p0);
    heatColours.push('rgb(' + c0.map((c, i) => Math.round(c + (c1[i] - c) * f)).join(',') + ')');
  }
  const heatIndex = (v) => Math.max(0, Math.min(100, Math.round(v)));

  // The first index whose x is at least t.
  function lowerBound(xs, t) {
    let lo = 0;
    let hi = xs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (xs[mid] < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The usual step between samples: the cell of the last sample is as wide.
  function usualStep(xs) {
    const steps = [];
    for (let i = 1; i < xs.length; i++) if (xs[i] > xs[i - 1]) steps.push(xs[i] - xs[i - 1]);
    if (!steps.length) return 1;
    steps.sort((a, b) => a - b);
    return steps[steps.length >> 1];
  }

  // A row per series (the first at the top) and a cell per pixel column or per sample, whichever
  // is coarser: where samples are denser than the pixels, a column shows their mean. A sample's
  // cell reaches to the next sample, but no further than the record holds a line unbroken (two
  // full passes), as before the row of nothing that marks a gap.
  function drawHeat(u, step, hold) {
    const xs = u.data[0];
    const rows = u.series.length - 1;
    const { left, top, width, height } = u.bbox;
    if (!xs.length || width <= 0 || rows <= 0) return;
    const columns = Math.round(width);
    let i0 = lowerBound(xs, u.scales.x.min);
    if (i0 > 0) i0--;
    const i1 = Math.min(xs.length, lowerBound(xs, u.scales.x.max) + 1);
    // Where each sample's cell begins and ends, in the canvas's pixels.
    const pos = new Float64Array(Math.max(0, i1 - i0));
    const ends = new Float64Array(pos.length);
    for (let i = i0; i < i1; i++) {
      const end = i + 1 < xs.length ? Math.min(xs[i + 1], xs[i] + hold) : xs[i] + step;
      pos[i - i0] = u.valToPos(xs[i], 'x', true);
      ends[i - i0] = u.valToPos(end, 'x', true);
    }
    const perColumn = i1 - i0 > columns;
    const ctx = u.ctx;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    const sums = new Float64Array(columns);
    const counts = new Uint32Array(columns);
    for (let s = 1; s <= rows; s++) {
      if (!u.series[s].show) continue;
      const y0 = Math.round(u.valToPos(rows - s + 1, 'y', true));
      const y1 = Math.round(u.valToPos(rows - s, 'y', true));
      const v = u.data[s];
      // Cells of one colour side by side are filled as one.
      let runStart = 0;
      let runEnd = 0;
      let runColour = -1;
      const cell = (x0, x1, colour) => {
        if (colour === runColour && x0 <= runEnd) {
          runEnd = Math.max(runEnd, x1);
          return;
        }
        if (runColour >= 0) {
          ctx.fillStyle = heatColours[runColour];
          ctx.fillRect(runStart, y0, runEnd - runStart, y1 - y0);
        }
        runStart = x0;
        runEnd = x1;
        runColour = colour;
      };
      if (perColumn) {
        sums.fill(0);
        counts.fill(0);
        for (let i = i0; i < i1; i++) {
          if (v[i] === null || v[i] === undefined || ends[i - i0] <= left) continue;
          const c0 = Math.max(0, Math.floor(pos[i - i0] - left));
          const c1 = Math.min(columns, Math.max(c0 + 1, Math.round(ends[i - i0] - left)));
          for (let c = c0; c < c1; c++) {
            sums[c] += v[i];
            counts[c]++;
          }
        }
        for (let c = 0; c < columns; c++)
          if (counts[c]) cell(left + c, left + c + 1, heatIndex(sums[c] / counts[c]));
      } else {
        for (let i = i0; i < i1; i++) {
          if (v[i] === null || v[i] === undefined) continue;
          const x0 = Math.round(pos[i - i0]);
          const x1 = Math.max(x0 + 1, Math.round(ends[i - i0]));
          cell(x0, x1, heatIndex(v[i]));
        }
      }
      cell(0, 0, -1);
    }
    ctx.restore();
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
    ' (' + meta.snapshots + ' full passes' +
    (meta.gaps ? ', ' + meta.gaps + (meta.gaps === 1 ? ' gap' : ' gaps') : '') + ')'
    : 'nothing');
  row(meta.source_label, meta.source);
  row('Cores', String(meta.cores));
  row('Total memory', bytes(meta.memory_total, false));
  row('Resolution', meta.full
    ? (meta.ticks ? 'every tick (' + (meta.interval * 100) + ' ms)' : 'every full pass')
    : 'each second\u2019s minimum and maximum');
  row('Report made', localTime(meta.made));
  if (meta.errors) {
    // An incomplete page says so before anything else, and names the damaged hours.
    const note = element('p', 'Incomplete: ' + meta.errors +
      (meta.errors === 1 ? ' file' : ' files') +
      ' of the window could not be read to their end; the damaged hours are shaded.',
      'kv-damaged');
    dl.parentNode.insertBefore(note, dl);
    row('Damaged', meta.errors + ' file(s) of the window could not be read to their end');
    for (const d of meta.damaged || []) {
      const hour = d.hour ? localTime(d.hour) + ' to ' + localTime(d.hour + 3599) + ': ' : '';
      row('Damaged hour', hour + d.file + ' from byte ' + d.offset);
    }
  }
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

  // The hours of damaged files, shaded behind every chart.
  function shadeDamaged(u) {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    ctx.fillStyle = 'rgba(204, 0, 0, 0.12)';
    for (const d of meta.damaged || []) {
      if (!d.hour) continue;
      const x0 = Math.max(left, u.valToPos(d.hour, 'x', true));
      const x1 = Math.min(left + width, u.valToPos(d.hour + 3600, 'x', true));
      if (x1 > x0) ctx.fillRect(x0, top, x1 - x0, height);
    }
    ctx.restore();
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

  // What every chart shares: the time axis and its legend entry, the cursor that moves with
  // the other charts', zoom and the whole window again.
  function timeAxis() {
    return { font: axisFont, space: 80, values: timeLabels, size: bottomSize };
  }
  function valueAxis(room, scale, unit, extra) {
    const axis = { scale, font: axisFont, size: sideSize(room),
      values: (u, vals, axisIdx, space, incr) => vals.map((v) => format(unit, v, incr)) };
    if (unit === 'bytes' || unit === 'bytes/s') axis.incrs = byteSteps;
    return Object.assign(axis, extra);
  }
  function common(chart, room, series, axes, scales, height) {
    const decimals = chart.timeline === 'ticks' && meta.ticks ? 1 : 0;
    series.unshift({ value: (u, v) => (v === null || v === undefined ? '-' : localTime(v, decimals)) });
    axes.unshift(timeAxis());
    scales.x = { time: true };
    return {
      height,
      series,
      axes,
      scales,
      padding: [null, rightPadding(room), null, null],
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
        drawClear: [shadeDamaged],
        draw: [onDraw],
      },
    };
  }

  function lineOptions(chart, room) {
    const series = chart.series.map(function (s, i) {
      const unit = s.scale === 'y2' ? chart.unit2 : chart.unit;
      return {
        label: s.label,
        scale: s.scale || 'y',
        stroke: palette[i % palette.length],
        width: 1,
        points: { show: false },
        spanGaps: false,
        value: (u, v) => format(unit, v),
      };
    });
    const axes = [valueAxis(room, 'y', chart.unit)];
    const scales = { y: {} };
    // Shares of a whole run from 0 to 100; CPU of one process or group may pass 100, and
    // pressure is seldom more than a few percent.
    if (chart.unit === '%' && !['top-cpu', 'top-cgroups', 'pressure'].includes(chart.id)) {
      scales.y = { range: [0, 100] };
    }
    if (chart.unit2) {
      scales.y2 = chart.unit2 === 'AC' ? { range: [0, 1.05] } : {};
      axes.push(valueAxis(room, 'y2', chart.unit2, { side: 1, grid: { show: false } }));
    }
    return common(chart, room, series, axes, scales, chart.id === 'busy' ? 160 : 220);
  }

  // Row r (0 at the top) of n spans the y values n - r - 1 to n - r.
  function heatOptions(chart, room, step) {
    const rows = chart.series.length;
    const rowPx = Math.max(3, Math.min(14, Math.floor(280 / rows)));
    const every = Math.ceil(14 / rowPx);  // labels no closer than a line of text
    const series = chart.series.map((s) => ({
      label: s.label,
      scale: 'y',
      stroke: '#333',
      width: 1,
      paths: () => null,
      points: { show: false },
      value: (u, v) => format(chart.unit, v),
    }));
    const axes = [{
      scale: 'y',
      font: axisFont,
      size: sideSize(room),
      grid: { show: false },
      ticks: { show: false },
      splits: () => {
        const out = [];
        for (let r = 0; r < rows; r += every) out.push(rows - r - 0.5);
        return out;
      },
      values: (u, splits) => splits.map((v) => chart.series[Math.round(rows - 0.5 - v)].label),
    }];
    const opts = common(chart, room, series, axes, { y: { auto: false, range: [0, rows] } },
      rows * rowPx + 72);
    opts.legend = { markers: { show: false } };
    const hold = 2 * (meta.interval || 1);
    opts.hooks.draw.unshift((u) => drawHeat(u, step, hold));
    return opts;
  }

  // The colour key of a heat map: 0 % to 100 %.
  function heatKey() {
    const key = element('span', undefined, 'kv-heat-key');
    key.appendChild(element('span', '0 %'));
    const bar = element('canvas');
    bar.width = 101;
    bar.height = 10;
    const ctx = bar.getContext('2d');
    heatColours.forEach((c, p) => {
      ctx.fillStyle = c;
      ctx.fillRect(p, 0, 1, 10);
    });
    key.appendChild(bar);
    key.appendChild(element('span', '100 %'));
    return key;
  }

  const main = document.getElementById('kv-charts');
  // Charts of one interface, file system or disk go two to a row.
  const width = (half) => Math.max(320, half ? Math.floor(main.clientWidth / 2) - 8 : main.clientWidth);
  data.charts.forEach(function (chart) {
    const half = /^(network|file-system|disk)-/.test(chart.id);
    const heat = chart.kind === 'heat';
    const box = element('div', undefined, half ? 'kv-chart kv-half' : 'kv-chart');
    box.id = 'chart-' + chart.id;
    const title = box.appendChild(element('h2', chart.title));
    if (heat) title.appendChild(heatKey());
    main.appendChild(box);
    const columns = [timelines[chart.timeline]].concat(chart.series.map(values));
    const room = rooms[half ? 'half' : 'full'];
    const opts = heat ? heatOptions(chart, room, usualStep(columns[0])) : lineOptions(chart, room);
    opts.width = width(half);
    const div = element('div');
    box.appendChild(div);
    const plot = new uPlot(opts, columns, div);
    plots.push({ id: chart.id, title: chart.title, kind: chart.kind, plot, half,
      height: opts.height });
  });
  resetAll();
  if (!data.charts.length) main.appendChild(element('p', 'Nothing to draw in this window.', 'kv-note'));

  // Interfaces, file systems and disks that never moved are named once, after the charts of
  // the others.
  const idle = [];
  const named = (one, many, names) => (names.length > 1 ? many : one) + ' ' + names.join(', ');
  if (data.idle.interfaces.length) idle.push(named('interface', 'interfaces', data.idle.interfaces));
  if (data.idle.file_systems.length) {
    idle.push(named('file system', 'file systems', data.idle.file_systems));
  }
  if (data.idle.disks.length) idle.push(named('disk', 'disks', data.idle.disks));
  if (idle.length) {
    const note = element('p', 'Idle in this window, so not drawn: ' + idle.join('; ') + '.',
      'kv-note kv-idle');
    note.id = 'kv-idle';
    const boxes = main.querySelectorAll(
      '[id^="chart-network-"], [id^="chart-file-system-"], [id^="chart-disk-"], #chart-memory');
    const after = boxes.length ? boxes[boxes.length - 1] : null;
    main.insertBefore(note, after ? after.nextSibling : main.firstChild);
  }

  window.addEventListener('resize', function () {
    for (const p of plots) p.plot.setSize({ width: width(p.half), height: p.height });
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
    const cpu = t.rows[0].cpu_seconds !== undefined;
    const table = element('table', undefined, 'kv-table');
    const head = element('tr');
    const names = ['pid', 'command', 'arguments'].concat(cpu ? ['CPU seconds'] : [], ['peak', 'mean']);
    for (const name of names) head.appendChild(element('th', name));
    table.appendChild(element('thead')).appendChild(head);
    const body = table.appendChild(element('tbody'));
    for (const r of t.rows) {
      const tr = element('tr');
      tr.appendChild(element('td', String(r.pid), 'kv-num'));
      tr.appendChild(element('td', r.command));
      const args = element('td', r.arguments, 'kv-args');
      args.title = r.arguments;
      tr.appendChild(args);
      if (cpu) tr.appendChild(element('td', r.cpu_seconds.toFixed(2), 'kv-num'));
      tr.appendChild(element('td', format(t.unit, r.peak), 'kv-num'));
      tr.appendChild(element('td', format(t.unit, r.mean), 'kv-num'));
      body.appendChild(tr);
    }
    box.appendChild(table);
    tables.appendChild(box);
  }
})();
