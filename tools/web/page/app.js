'use strict';
// The station page: every second it reads the API and redraws. Texts from
// the logs are set as text, never as markup.

const errors = [];
window.addEventListener('error', (event) => errors.push(String(event.message)));
window.addEventListener('unhandledrejection', (event) => errors.push(String(event.reason)));

const charts = {};
const hasCharts = typeof window.Chart === 'function';

function $(id) { return document.getElementById(id); }

function text(id, value) { $(id).textContent = value === undefined || value === '' ? '-' : value; }

function localTime(ms) {
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function seconds(ms) { return ms < 0 ? '-' : (ms / 1000).toFixed(1) + ' s'; }

async function getJson(path) {
  const response = await fetch(path, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

function showStatus(answer) {
  const up = answer.engine === 'answering';
  const badge = $('engine-state');
  badge.textContent = up ? 'engine answering' : 'engine not answering';
  badge.className = 'state ' + (up ? 'up' : 'down');
  $('station').classList.toggle('stale', !up);
  if (!up) {
    for (const id of ['st-task', 'st-session', 'st-elapsed', 'st-progress', 'st-target', 'st-device',
                      'st-instruments', 'st-config']) text(id, '');
    text('st-state', 'engine not answering');
    $('st-state').className = '';
    return;
  }
  const s = answer.status;
  text('st-state', s.busy ? 'busy' : 'idle');
  $('st-state').className = s.busy ? 'busy' : 'idle';
  text('st-task', s.task);
  text('st-session', s.session);
  text('st-elapsed', s.busy && s.start_ms > 0 ? seconds(Date.now() - s.start_ms) : '');
  text('st-progress', s.progress);
  text('st-target', s.target ? `${s.target} (${s.target_state})` : '');
  text('st-device', [s.device_sn, s.board_sn].filter((t) => t).join(' / '));
  text('st-instruments', `generator ${s.generator_open ? 'open' : 'closed'}, analyzer ${s.analyzer_open ? 'open' : 'closed'}`);
  text('st-config', s.config_state);
}

function fillTable(id, rows) {
  const body = $(id).tBodies[0];
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement('tr');
    if (row.failed) tr.className = 'fail';
    row.cells.forEach((value, i) => {
      const td = document.createElement('td');
      td.textContent = value;
      td.title = value;
      if (i === row.verdictColumn) td.className = 'verdict';
      tr.appendChild(td);
    });
    body.appendChild(tr);
  }
}

function showResults(answer) {
  const rows = answer.records.slice().reverse().map(({ verdict, record }) => ({
    failed: verdict !== 'PASS',
    verdictColumn: 5,
    cells: [localTime(record.start_ms), record.session, record.command || record.task,
            record.device_sn || record.board_sn || record.target, seconds(record.duration_ms ?? (record.end_ms - record.start_ms)),
            verdict, record.reply, Object.entries(record.values || {}).map(([k, v]) => `${k}=${v}`).join(' ')],
  }));
  fillTable('tasks-table', rows);
}

function showDuts(answer) {
  const rows = answer.records.slice().reverse().map((pass) => ({
    failed: pass.verdict !== 'PASS',
    verdictColumn: 4,
    cells: [localTime(pass.start_ms), pass.device_sn || '', pass.board_sn || '', seconds(pass.end_ms - pass.start_ms),
            pass.verdict, pass.failed_step || '', (pass.steps || []).map((s) => `${s.name}:${s.verdict}`).join(' ')],
  }));
  fillTable('duts-table', rows);
}

function drawChart(name, canvas, config) {
  if (!hasCharts) return;
  const old = charts[name];
  if (old && old.canvas === canvas && old.config.type === config.type) {
    old.data.labels = config.data.labels;
    old.data.datasets.forEach((set, i) => Object.assign(set, config.data.datasets[i]));
    old.$limits = config.limits;
    old.update('none');
    return;
  }
  if (old) old.destroy();
  charts[name] = new window.Chart(canvas, config);
  charts[name].$limits = config.limits;
}

// Vertical lines at the limits of a histogram, in the units of its bins.
const limitLines = {
  id: 'limitLines',
  afterDatasetsDraw(chart) {
    const limits = chart.$limits;
    if (!limits) return;
    const x = chart.scales.x;
    const first = x.getPixelForValue(0);
    const step = limits.bins > 1 ? (x.getPixelForValue(limits.bins - 1) - first) / (limits.bins - 1) : 0;
    const ctx = chart.ctx;
    ctx.save();
    ctx.strokeStyle = '#c62828';
    ctx.setLineDash([4, 3]);
    for (const at of limits.at) {
      const px = first + (at - 0.5) * step;
      ctx.beginPath();
      ctx.moveTo(px, chart.chartArea.top);
      ctx.lineTo(px, chart.chartArea.bottom);
      ctx.stroke();
    }
    ctx.restore();
  },
};
if (hasCharts) window.Chart.register(limitLines);

const quiet = { animation: false, responsive: true, maintainAspectRatio: false, plugins: { legend: { display: false } } };

function showYield(y) {
  $('fpy').textContent = y.first_pass_yield === null ? '' :
    `${(100 * y.first_pass_yield).toFixed(1)} % of ${y.devices} devices`;
  drawChart('yield', $('yield-chart'), {
    type: 'bar',
    data: {
      labels: y.hours.map((h) => localTime(h.start_ms).slice(0, 8) + 'h'),
      datasets: [{ data: y.hours.map((h) => 100 * h.first_pass_yield), backgroundColor: '#43a047' }],
    },
    options: { ...quiet, scales: { y: { min: 0, max: 100, title: { display: true, text: '%' } } } },
  });
}

function showPareto(pareto) {
  drawChart('pareto', $('pareto-chart'), {
    type: 'bar',
    data: {
      labels: pareto.map((p) => p.step ?? '(none)'),
      datasets: [{ data: pareto.map((p) => p.failures), backgroundColor: '#e53935' }],
    },
    options: { ...quiet, indexAxis: 'y' },
  });
}

function fmt(v) { return v === null || v === undefined ? '-' : Number(v).toPrecision(4).replace(/\.?0+$/, ''); }

function showValues(values) {
  const box = $('histograms');
  const ids = new Set();
  values.forEach((v, index) => {
    const id = `hist-${index}`;
    ids.add(id);
    let card = $(id);
    if (!card) {
      card = document.createElement('div');
      card.className = 'histogram';
      card.id = id;
      card.innerHTML = '<h3></h3><p></p><div class="chart"><canvas></canvas></div>';
      box.appendChild(card);
    }
    card.querySelector('h3').textContent = `${v.measure} ${v.value}${v.freq ? ' @ ' + v.freq + ' MHz' : ''}`;
    card.querySelector('p').textContent = `n=${v.count} mean=${fmt(v.mean)} sd=${fmt(v.sd)} min=${fmt(v.min)} ` +
      `max=${fmt(v.max)} limits=[${fmt(v.low_limit)}, ${fmt(v.high_limit)}] Cpk=${fmt(v.cpk)}`;
    const h = v.histogram;
    const bins = h.counts.length;
    const at = [v.low_limit, v.high_limit].filter((l) => l !== null).map((l) => (l - h.low) / h.width);
    drawChart(id, card.querySelector('canvas'), {
      type: 'bar',
      data: {
        labels: h.counts.map((_, i) => fmt(h.low + (i + 0.5) * h.width)),
        datasets: [{ data: h.counts, backgroundColor: '#1e88e5', barPercentage: 1, categoryPercentage: 1 }],
      },
      options: quiet,
      limits: { bins, at },
    });
  });
  for (const card of Array.from(box.children)) {
    if (!ids.has(card.id)) {
      if (charts[card.id]) { charts[card.id].destroy(); delete charts[card.id]; }
      card.remove();
    }
  }
  if (values.length === 0) box.innerHTML = '<p class="empty">no calibration values yet</p>';
}

// ?check: after the first full refresh the page writes what it shows into
// <pre id="check"> for a test that reads the page's DOM.
function selfCheck() {
  const painted = {};
  for (const canvas of document.querySelectorAll('canvas')) {
    const name = canvas.id || canvas.closest('.histogram').id;
    let count = 0;
    if (canvas.width > 0 && canvas.height > 0) {
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) ++count;
    }
    painted[name] = count;
  }
  let out = $('check');
  if (!out) {
    out = document.createElement('pre');
    out.id = 'check';
    document.body.appendChild(out);
  }
  out.textContent = JSON.stringify({
    errors,
    charts: hasCharts,
    taskRows: $('tasks-table').tBodies[0].rows.length,
    dutRows: $('duts-table').tBodies[0].rows.length,
    painted,
    state: $('st-state').textContent,
    task: $('st-task').textContent,
  });
}

async function refresh() {
  try {
    const [status, results, duts, summary] = await Promise.all([
      getJson('/api/status'), getJson('/api/results?last=30'), getJson('/api/duts?last=20'), getJson('/api/summary')]);
    showStatus(status);
    showResults(results);
    showDuts(duts);
    showYield(summary.yield);
    showPareto(summary.pareto);
    showValues(summary.values);
    $('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
  } catch (error) {
    errors.push(String(error.message || error));
    showStatus({ engine: 'not answering' });
    $('updated').textContent = 'dashboard not answering: ' + error.message;
  }
  if (new URLSearchParams(location.search).has('check')) selfCheck();
}

refresh();
setInterval(refresh, 1000);
