// The live view: one WebSocket to the server, updates drawn on canvas.
'use strict';

const PEAK_COLOURS = [[0, 90, 200], [230, 110, 0]];
const $ = (id) => document.getElementById(id);

const state = {
  ws: null,
  hello: null,
  shape: null,
  stats: null,
  colormap: null,
  updates: 0,
  seq: 0,
  lastRow: 0,
  waterfall: null,  // rows x length, newest row last
  waterfallFilled: 0,
  passRows: [],     // frame numbers where a recording started over
  rangePeak: 0,
  rangeUnit: null,  // of the range rows: {mm, origin, step}
  lastProfile: null,  // per peak {profile, quality, x, z}; x and z in mm when calibrated
  plotted: null,    // the points as plotted, in the plot's units
  units: 'px',      // of the profile plot: 'px', or 'mm' through the calibration
  plot: null,
  // The profile plot's axes: follow the data until the user zooms or pans.
  view: { auto: true, x0: 0, x1: 1, y0: 0, y1: 1 },
  measure: [],      // up to two {index, u, v}: a profile point and its plot coordinates
  cursor: null,
  writes: new Map(),  // feature name -> its row, while a write is out
  features: new Map(),  // name -> its description
  downloads: [],
  refused: null,    // why the server closed the connection for good
};
window.vmView = state;  // for whoever tests the page

// The token leaves the address bar once read; the tab keeps it for reconnects.
function readToken() {
  const fromAddress = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromAddress) {
    try { sessionStorage.setItem('vm3d-token', fromAddress); } catch (e) { /* private mode: kept for this page only */ }
    history.replaceState(null, '', location.pathname + location.search);
    return fromAddress;
  }
  try { return sessionStorage.getItem('vm3d-token') || undefined; } catch (e) { return undefined; }
}
const TOKEN = readToken();
state.hasToken = TOKEN !== undefined;

function send(message) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(JSON.stringify(message));
}

let noticeTime = 0;
function notice(text, kind, link) {
  const n = $('notice');
  n.textContent = text;
  n.className = kind || 'info';
  if (link) {
    const a = document.createElement('a');
    a.href = link.href;
    a.download = link.name;
    a.textContent = `download ${link.name}`;
    a.id = 'download-link';
    n.appendChild(a);
  }
  noticeTime = performance.now();
}

function setControls(enabled) {
  document.querySelector('main').classList.toggle('disabled', !enabled);
  for (const el of document.querySelectorAll('#toolbar button, #toolbar input, #toolbar select')) el.disabled = !enabled;
}

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  ws.onopen = () => send({ type: 'hello', token: TOKEN });
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') onText(JSON.parse(event.data));
    else onUpdate(event.data);
  };
  ws.onclose = (event) => {
    $('connection').textContent = event.reason ? `not connected: ${event.reason}` : 'not connected';
    $('connection').className = 'bad';
    state.ws = null;
    setControls(false);
    // A refused token does not get better by asking again: say what to do.
    if (event.code === 1008 && /token/.test(event.reason)) {
      state.refused = event.reason;
      $('access').hidden = false;
      $('access-why').textContent = state.hasToken
        ? 'The token in the address this page was opened with is not the one this view asks for (it changes every time vm3d view starts).'
        : 'The address this page was opened with holds no token.';
      try { sessionStorage.removeItem('vm3d-token'); } catch (e) { /* nothing kept */ }
      return;
    }
    setTimeout(connect, 2000);
  };
}

function onText(m) {
  switch (m.type) {
    case 'hello':
      state.hello = m;
      state.colormap = m.colormap;
      $('camera').textContent = `${m.interface} ${m.model}`;
      $('connection').textContent = 'connected';
      $('connection').className = 'good';
      $('access').hidden = true;
      setControls(true);
      $('waterfall-rows').textContent = m.waterfallRows;
      $('save-frames').max = m.ringFrames;
      send({ type: 'subscribe' });
      if (state.rangePeak) send({ type: 'range', peak: state.rangePeak });
      send({ type: 'features' });
      break;
    case 'features': showFeatures(m); break;
    case 'written': written(m); break;
    case 'refused': refused(m); break;
    case 'state': notice(m.running ? 'acquisition running' : 'acquisition stopped'); break;
    case 'stepped': notice(`stepped to image ${m.image + 1}`); break;
    case 'rate': notice(`playing at ${m.rate} frames/s` + (m.recorded ? ` (recorded at ${m.recorded})` : '')); break;
    case 'reconnected': notice('the camera was opened again'); send({ type: 'features' }); break;
    case 'saved': offer(m, `saved ${m.frames} frames to ${m.folder}` + (m.grey ? '' : ' (no grey image)')); break;
    case 'recording': notice(`recording raw frames to ${m.path}` + (m.frames ? ` (${m.frames} frames)` : ' until stopped')); break;
    case 'recorded':
      offer(m, `recorded ${m.frames} raw frames to ${m.path}` + (m.skipped ? `, ${m.skipped} skipped: the disk was too slow` : ''));
      break;
    case 'error': notice(`${m.command ? m.command + ': ' : ''}${m.message}`, 'error'); break;
    default: break;
  }
}

function offer(m, text) {
  const link = m.download ? { href: m.download, name: m.download.slice(m.download.lastIndexOf('/') + 1) } : null;
  if (link) state.downloads.push(link);
  notice(text, 'info', link);
}

// ---- features -------------------------------------------------------------

function rangeText(f) {
  if (f.choices || f.min === undefined) return '';
  const unit = f.unit ? ` ${f.unit}` : '';
  return `${f.min} to ${f.max}${unit}` + (f.increment && f.increment !== 1 ? `, steps of ${f.increment}` : '');
}

function makeEditor(f) {
  if (f.choices) {
    const select = document.createElement('select');
    for (const c of f.choices) {
      const o = document.createElement('option');
      o.value = String(c.value);
      o.textContent = `${c.value}: ${c.name}`;
      select.appendChild(o);
    }
    return select;
  }
  const input = document.createElement('input');
  if (f.type !== 'string') {
    input.type = 'number';
    input.step = f.increment || 'any';
    if (f.min !== undefined) { input.min = f.min; input.max = f.max; }
  }
  return input;
}

// Rows are made once per feature list and then only updated, so that what
// the user has typed into other rows survives a write and a re-read.
function showFeatures(m) {
  const box = $('features');
  if (!m.available) {
    box.textContent = m.message;
    box.dataset.built = '';
    return;
  }
  const names = m.features.map((f) => f.name).join(',');
  if (box.dataset.built !== names) {
    box.textContent = '';
    box.dataset.built = names;
    const groups = new Map();
    for (const f of m.features) {
      if (!groups.has(f.category)) {
        const details = document.createElement('details');
        details.open = true;
        const summary = document.createElement('summary');
        summary.textContent = f.category || 'Other';
        details.appendChild(summary);
        const table = document.createElement('table');
        details.appendChild(table);
        box.appendChild(details);
        groups.set(f.category, table);
      }
      const row = groups.get(f.category).insertRow();
      row.dataset.feature = f.name;
      row.insertCell().textContent = f.name + (f.shapesFrames ? ' ↻' : '');
      row.insertCell().className = 'value';
      row.insertCell().className = 'action';
    }
  }
  for (const f of m.features) {
    state.features.set(f.name, f);
    const row = box.querySelector(`tr[data-feature="${CSS.escape(f.name)}"]`);
    const value = row.querySelector('.value');
    const action = row.querySelector('.action');
    const editable = f.error === undefined && f.writable;
    let editor = value.querySelector('input, select');
    if (editable && !editor) {
      value.textContent = '';
      editor = makeEditor(f);
      editor.name = f.name;
      editor.oninput = () => row.classList.add('edited');
      const submit = () => write(f.name, editor.value, row);
      editor.onkeydown = (e) => { if (e.key === 'Enter') submit(); };
      if (f.choices) editor.onchange = () => { row.classList.add('edited'); };
      value.appendChild(editor);
      const unit = document.createElement('span');
      unit.className = 'unit';
      value.appendChild(unit);
      const range = document.createElement('div');
      range.className = 'range';
      value.appendChild(range);
      const message = document.createElement('div');
      message.className = 'message';
      value.appendChild(message);
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Set';
      button.onclick = submit;
      action.appendChild(button);
    }
    if (!editable) {
      value.textContent = f.error !== undefined ? 'not available' : f.value + (f.unit ? ` ${f.unit}` : '');
      value.title = f.error || '';
      const message = document.createElement('div');
      message.className = 'message';
      value.appendChild(message);
      action.textContent = '';
      continue;
    }
    if (!row.classList.contains('edited')) editor.value = f.value;
    value.querySelector('.unit').textContent = f.unit ? ` ${f.unit}` : '';
    value.querySelector('.range').textContent = rangeText(f);
  }
}

function rowMessage(row, text, ok) {
  const m = row && row.querySelector('.message');
  if (!m) return;
  m.textContent = text;
  m.className = ok ? 'message ok' : 'message';
}

// Checked here as the camera's description allows, so that a value it
// would refuse never stops acquisition.
function precheck(f, value) {
  if (f.type === 'string') return '';
  const v = Number(value);
  if (value.trim() === '' || !Number.isFinite(v)) return `${f.name} takes a number, not "${value}"`;
  if (f.type === 'int' && !Number.isInteger(v)) return `${f.name} takes a whole number, not ${value}`;
  if (f.min !== undefined && (v < f.min || v > f.max)) return `value ${value} out of range: ${f.name} takes ${rangeText(f)}`;
  return '';
}

function write(name, value, row) {
  const f = state.features.get(name);
  const why = f ? precheck(f, value) : '';
  if (why) {
    rowMessage(row, why, false);
    notice(`${name} not written: ${why}`, 'error');
    return;
  }
  state.writes.set(name, row);
  rowMessage(row, f && f.shapesFrames ? 'writing: acquisition stops for it…' : 'writing…', true);
  send({ type: 'write', name, value });
}

function written(m) {
  const row = state.writes.get(m.name);
  state.writes.delete(m.name);
  if (row) row.classList.remove('edited');
  rowMessage(row, m.warning || (m.restarted ? 'written; acquisition stopped and started again' : 'written'), !m.warning);
  notice(`${m.name} = ${m.value}` + (m.restarted ? ': acquisition was stopped for the write and started again' : ''),
         m.warning ? 'error' : 'info');
  const editor = row && row.querySelector('input, select');
  if (editor) editor.value = m.value;
  // Other features can follow (Window.Max follows Window.X, ranges follow the window).
  send({ type: 'features' });
}

function refused(m) {
  const row = state.writes.get(m.name);
  state.writes.delete(m.name);
  const text = (m.code !== undefined ? `error ${m.code}: ` : '') + m.message;
  rowMessage(row, text, false);
  notice(`${m.name} not written: ${text}` + (m.restarted ? ' (acquisition started again)' : ''), 'error');
}

// ---- updates --------------------------------------------------------------

function onUpdate(buffer) {
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, new DataView(buffer).getUint32(0, true))));
  const array = (name, Type) => {
    const a = header.arrays[name];
    return a ? new Type(buffer, a.offset, a.count) : null;
  };
  const shape = header.shape;
  if (!state.shape || state.shape.epoch !== shape.epoch) {
    if (state.shape) {
      // Keeps what the write that caused it said, when that is fresh.
      const n = $('notice');
      if (performance.now() - noticeTime < 3000 && n.textContent) n.append('; the views start over in the new shape');
      else notice('the camera was reconfigured: the views start over');
      const said = calibrationChange(state.shape, shape);
      if (said) {
        n.append(`; ${said}`);
        if (!shape.calibration.applied) n.className = 'error';
      }
    }
    state.shape = shape;
    $('units-choice').hidden = !(shape.calibration && shape.calibration.applied);
    resetWaterfall();
    state.measure = [];
    showMeasure();
    $('grey-figure').querySelector('.plot').hidden = !shape.hasGrey;
    $('no-grey').hidden = shape.hasGrey;
    $('range-figure').querySelector('.plot').hidden = shape.peaks === 0;
    $('no-range').hidden = shape.peaks !== 0;
    $('profile-figure').hidden = shape.peaks === 0;
    $('range-peak').disabled = shape.peaks < 2;
  }
  state.seq = header.seq;
  state.updates++;
  state.stats = header.stats;
  showStats(header.stats, shape);

  const profiles = [];
  const copy = (name) => { const a = array(name, Float32Array); return a ? Float32Array.from(a) : null; };
  for (let p = 0; p < 2; p++) {
    const profile = copy('profile' + p);
    if (profile) profiles.push({ profile, quality: copy('quality' + p), x: copy('x' + p), z: copy('z' + p) });
  }
  if (profiles.length) state.lastProfile = profiles;
  drawProfile();

  const range = header.arrays.range;
  if (range && range.peak === state.rangePeak) {
    state.rangeUnit = { mm: range.unit === 'mm', origin: range.origin, step: range.step };
    addRows(new Uint16Array(buffer, range.offset, range.count), range.rows, range.first, shape.length);
    for (const start of range.passStarts || []) if (!state.passRows.includes(start)) state.passRows.push(start);
  }
  drawWaterfall();

  const grey = header.arrays.grey;
  if (grey) drawGrey(new Uint8Array(buffer, grey.offset, grey.count), grey.width, grey.height);

  // Ask for the next update once this one is on the screen; a page that
  // cannot keep up thus takes fewer updates instead of falling behind.
  requestAnimationFrame(() => send({ type: 'ready' }));
}

// What a reconfiguration did to the calibration, when there is one to tell.
function calibrationChange(before, after) {
  const was = before.calibration, now = after.calibration;
  if (!now) return '';
  if (!now.applied) return was && !was.applied && was.note === now.note ? ''
    : `the calibration does not fit the new window: ${now.note} (the profile is shown in pixels)`;
  if (was && !was.applied) return 'the calibration fits the window again: the profile is in millimetres';
  return String(before.window) === String(after.window) ? '' : 'the calibration applies to the new window';
}

function resetWaterfall() {
  const rows = state.hello ? state.hello.waterfallRows : 300;
  state.waterfall = new Uint16Array(rows * (state.shape ? state.shape.length : 0));
  state.waterfallFilled = 0;
  state.lastRow = 0;
  state.passRows = [];
  state.rangeUnit = null;
}

const STATE_TEXT = {
  running: 'running', stopped: 'stopped', paused: 'paused', stale: 'stale: no new frames',
  lost: 'camera lost', reconnecting: 'reconnecting…',
};

function showStats(s, shape) {
  const badge = $('state');
  badge.textContent = STATE_TEXT[s.state] || s.state;
  badge.className = `badge ${s.state}`;
  if (s.settings) $('camera').textContent = `${state.hello ? `${state.hello.interface} ${state.hello.model}: ` : ''}${s.settings}`;
  let running = STATE_TEXT[s.state] || s.state;
  if (s.state === 'lost' && s.reconnectIn >= 0) running += `, next try in ${s.reconnectIn.toFixed(1)} s`;
  if (s.reconnects) running += ` (${s.reconnects} reconnect${s.reconnects > 1 ? 's' : ''})`;
  $('stat-running').textContent = running;
  $('stat-rate').textContent = `${s.frameRate.toFixed(1)} frames/s`;
  $('stat-frames').textContent = String(s.frames);
  $('stat-points').textContent = shape.peaks ? `${shape.length} per profile, ${shape.peaks} peak${shape.peaks > 1 ? 's' : ''}`
    : `${shape.length} (no peak data in this mode)`;
  $('stat-lost').textContent = s.cameraLost < 0 ? 'not counted on this interface' : String(s.cameraLost);
  $('stat-drops').textContent = `${s.viewDropRate.toFixed(1)}/s here (${s.viewDrops} in all), ` +
    `${s.viewDropRateAll.toFixed(1)}/s in all views (${s.viewDropsAll})`;
  $('stat-decode').textContent = `${s.decodeMicros.toFixed(1)} µs per frame` +
    (shape.calibration && shape.calibration.applied ? `, ${s.mapMicros.toFixed(1)} µs more to millimetres` : '');
  showCalibration(shape);
  $('stat-error').textContent = s.error || 'none';

  // Pictures that no longer show the camera say so.
  const old = s.state === 'stale' || s.state === 'lost' || s.state === 'reconnecting';
  for (const mark of document.querySelectorAll('.stale-mark')) {
    mark.hidden = !old;
    mark.classList.toggle('lost', s.state !== 'stale');
    mark.textContent = old ? `${s.state === 'stale' ? 'stale' : 'camera lost'}: last frame ${s.frameAge >= 0 ? s.frameAge.toFixed(1) + ' s ago' : 'never'}` : '';
  }
  $('reconnect').hidden = !!s.playback;
  const play = s.playback;
  $('playback').hidden = !play;
  if (play) {
    $('start').textContent = 'Play';
    $('stop').textContent = 'Pause';
    $('play-position').textContent = play.image >= 0
      ? `image ${play.image + 1} of ${play.images}, pass ${play.pass}, ${play.rate} frames/s` +
        (play.recordedRate ? (play.rate === play.recordedRate ? ' (as recorded)' : ` (recorded at ${play.recordedRate})`) : '')
      : `${play.images} images`;
    $('step').disabled = s.running;
  }
  const recording = s.recording;
  $('record').hidden = !!recording;
  $('record-stop').hidden = !recording;
  if (recording) $('record-stop').textContent = `Stop recording (${recording.frames}${recording.target ? ' of ' + recording.target : ''})`;
}

function showCalibration(shape) {
  const c = state.hello && state.hello.calibration;
  $('calibration-row').hidden = !c;
  if (!c || !shape.calibration) return;
  const cell = $('stat-calibration');
  cell.classList.toggle('bad', !shape.calibration.applied);
  cell.textContent = shape.calibration.applied
    ? `${c.file}: ${(c.rmsMm * 1000).toFixed(1)} µm RMS on the target (${c.rmsPx.toFixed(3)} px), ` +
      `covers Z ${c.zRange[0].toFixed(1)} to ${c.zRange[1].toFixed(1)} mm, X ${c.xRange[0].toFixed(1)} to ${c.xRange[1].toFixed(1)} mm`
    : `${c.file} does not fit this window: ${shape.calibration.note}`;
}

function niceStep(span, count) {
  const raw = span / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const f of [1, 2, 5, 10]) if (f * power >= raw) return f * power;
  return 10 * power;
}

function axisName() {
  // An RX71's profile runs down the sensor's lines.
  return state.hello && state.hello.model === 'RX71' ? 'line' : 'column';
}

// Millimetres when the calibration fits the window and the page asks for them.
function inMm() {
  const c = state.shape && state.shape.calibration;
  return !!(c && c.applied && $('in-mm').checked && state.lastProfile && state.lastProfile[0].x);
}

// The points of each peak as plotted: u along the plot, v up or down it
// (column and position in pixels, or X and Z in mm); NaN without a peak.
// Made again only for new profiles or other units.
function plotted() {
  const mm = inMm();
  const profiles = state.lastProfile || [];
  if (state.plotted && state.plotted.source === profiles && state.plotted.mm === mm) return state.plotted;
  let low = Infinity, high = -Infinity, count = 0;
  const peaks = profiles.map(({ profile, quality, x, z }) => {
    const n = profile.length;
    const u = new Float32Array(n), v = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const valid = quality[i] > 0 && (mm ? Number.isFinite(z[i]) && Number.isFinite(x[i]) : profile[i] > 0);
      u[i] = valid ? (mm ? x[i] : i) : NaN;
      v[i] = valid ? (mm ? z[i] : profile[i]) : NaN;
      if (valid) { low = Math.min(low, u[i]); high = Math.max(high, u[i]); count++; }
    }
    return { u, v };
  });
  // Neighbouring points lie this far apart along the plot, about.
  const spacing = mm ? (count > 1 ? (high - low) / (count - 1) : 1) : 1;
  state.plotted = { source: profiles, mm, peaks, spacing };
  return state.plotted;
}

// The span of the data, a little wider, for auto scale.
function dataView() {
  const { mm, peaks } = plotted();
  let u0 = Infinity, u1 = -Infinity, v0 = Infinity, v1 = -Infinity;
  for (const { u, v } of peaks)
    for (let i = 0; i < u.length; i++)
      if (u[i] === u[i]) {
        u0 = Math.min(u0, u[i]); u1 = Math.max(u1, u[i]);
        v0 = Math.min(v0, v[i]); v1 = Math.max(v1, v[i]);
      }
  if (mm) {
    const c = state.hello.calibration;
    if (!(u1 >= u0)) { [u0, u1] = c.xRange; [v0, v1] = c.zRange; }
    const xMargin = Math.max(0.5, (u1 - u0) * 0.02), zMargin = Math.max(0.5, (v1 - v0) * 0.08);
    return { auto: true, x0: u0 - xMargin, x1: u1 + xMargin, y0: v0 - zMargin, y1: v1 + zMargin };
  }
  const length = state.shape ? state.shape.length : 1;
  if (!(v1 >= v0)) { v0 = 0; v1 = state.shape && state.shape.positionRange > 0 ? state.shape.positionRange : 1024; }
  const margin = Math.max(2, (v1 - v0) * 0.08);
  return { auto: true, x0: 0, x1: Math.max(1, length - 1), y0: v0 - margin, y1: v1 + margin };
}

function drawProfile() {
  const canvas = $('profile');
  const g = canvas.getContext('2d');
  const plot = { left: 64, top: 10, width: canvas.width - 76, height: canvas.height - 52 };
  const { mm, peaks, spacing } = plotted();
  const units = mm ? 'mm' : 'px';
  if (state.units !== units) {
    // Other units: what was zoomed into or measured means nothing there.
    state.units = units;
    state.view.auto = true;
    $('auto-scale').checked = true;
    state.measure = [];
    showMeasure();
  }
  if (state.view.auto) state.view = dataView();
  const v = state.view;
  // Heights point up; positions down, as the line lies on the sensor.
  Object.assign(plot, { x0: v.x0, x1: v.x1, y0: v.y0, y1: v.y1, units, flip: mm,
    xLabel: mm ? 'X (mm)' : `${axisName()} (pixels)`,
    yLabel: mm ? 'Z (mm)' : 'position (pixels, down as on the sensor)' });
  plot.px = (x) => plot.left + ((x - v.x0) / (v.x1 - v.x0)) * plot.width;
  plot.py = (y) => plot.top + ((mm ? v.y1 - y : y - v.y0) / (v.y1 - v.y0)) * plot.height;
  state.plot = plot;

  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = '#ddd';
  g.fillStyle = '#333';
  g.font = '11px sans-serif';
  g.lineWidth = 1;
  const xStep = niceStep(v.x1 - v.x0, 10), yStep = niceStep(v.y1 - v.y0, 6);
  g.textAlign = 'center';
  g.textBaseline = 'top';
  for (let x = Math.ceil(v.x0 / xStep) * xStep; x <= v.x1; x += xStep) {
    const px = Math.round(plot.px(x)) + 0.5;
    g.beginPath(); g.moveTo(px, plot.top); g.lineTo(px, plot.top + plot.height); g.stroke();
    g.fillText(String(+x.toFixed(3)), px, plot.top + plot.height + 3);
  }
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let y = Math.ceil(v.y0 / yStep) * yStep; y <= v.y1; y += yStep) {
    const py = Math.round(plot.py(y)) + 0.5;
    g.beginPath(); g.moveTo(plot.left, py); g.lineTo(plot.left + plot.width, py); g.stroke();
    g.fillText(String(+y.toFixed(3)), plot.left - 4, py);
  }
  g.strokeStyle = '#999';
  g.strokeRect(plot.left + 0.5, plot.top + 0.5, plot.width, plot.height);
  g.textAlign = 'center';
  g.textBaseline = 'bottom';
  g.fillText(plot.xLabel, plot.left + plot.width / 2, canvas.height - 2);
  g.save();
  g.translate(12, plot.top + plot.height / 2);
  g.rotate(-Math.PI / 2);
  g.textBaseline = 'middle';
  g.fillText(plot.yLabel, 0, 0);
  g.restore();

  g.save();
  g.beginPath();
  g.rect(plot.left, plot.top, plot.width, plot.height);
  g.clip();
  const byQuality = $('by-quality').checked;
  const dot = Math.max(2, Math.ceil((plot.width * spacing) / (v.x1 - v.x0 + spacing)));
  // The second peak first, so that the first stays on top.
  for (let p = peaks.length - 1; p >= 0; p--) {
    const { u, v: w } = peaks[p];
    const { quality } = state.lastProfile[p];
    let qMax = 0;
    if (byQuality) for (const q of quality) if (q > qMax) qMax = q;
    g.fillStyle = `rgb(${PEAK_COLOURS[p].join(',')})`;
    for (let i = 0; i < u.length; i++) {
      if (u[i] !== u[i]) continue;  // no peak: left out
      if (u[i] < v.x0 - spacing || u[i] > v.x1 + spacing) continue;
      const x = Math.round(plot.px(u[i]) - dot / 2);
      const y = Math.round(plot.py(w[i]));
      if (byQuality && state.colormap) {
        const c = state.colormap[Math.min(255, Math.round((quality[i] / (qMax || 1)) * 255))];
        g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
      }
      g.fillRect(x, y - 1, dot, 3);
    }
  }
  // Cursor and measurement on top.
  if (state.cursor) {
    g.strokeStyle = 'rgba(0,0,0,0.35)';
    g.setLineDash([4, 3]);
    const cx = Math.round(plot.px(state.cursor.u)) + 0.5;
    g.beginPath(); g.moveTo(cx, plot.top); g.lineTo(cx, plot.top + plot.height); g.stroke();
    g.setLineDash([]);
  }
  g.strokeStyle = '#c2185b';
  g.fillStyle = '#c2185b';
  g.lineWidth = 1.5;
  const points = state.measure.map((m) => [plot.px(m.u), plot.py(m.v)]);
  if (points.length === 2) { g.beginPath(); g.moveTo(...points[0]); g.lineTo(...points[1]); g.stroke(); }
  points.forEach(([x, y], k) => {
    g.beginPath(); g.arc(x, y, 5, 0, 2 * Math.PI); g.stroke();
    g.fillText('AB'[k], x + 10, y - 8);
  });
  g.restore();
}

// The plotted point of the first (else the second) peak at u along the
// plot: the point of that column in pixels, the nearest one in mm.
function pointAt(u) {
  const { mm, peaks, spacing } = plotted();
  for (const { u: us, v: vs } of peaks) {
    let best = -1;
    if (mm) {
      let distance = 1.5 * spacing;
      for (let i = 0; i < us.length; i++) if (Math.abs(us[i] - u) <= distance) { distance = Math.abs(us[i] - u); best = i; }
    } else {
      const i = Math.round(u);
      if (i >= 0 && i < us.length && us[i] === us[i]) best = i;
    }
    if (best >= 0) return { index: best, u: us[best], v: vs[best] };
  }
  return null;
}

// u and v: where the pointer is in the plot's units.
function fromCanvas(event) {
  const canvas = $('profile');
  const r = canvas.getBoundingClientRect();
  const x = ((event.clientX - r.left) / r.width) * canvas.width;
  const y = ((event.clientY - r.top) / r.height) * canvas.height;
  const p = state.plot;
  const down = ((y - p.top) / p.height) * (p.y1 - p.y0);
  return { x, y, u: p.x0 + ((x - p.left) / p.width) * (p.x1 - p.x0), v: p.flip ? p.y1 - down : p.y0 + down };
}

function showCursor() {
  const c = state.cursor;
  if (!c) { $('cursor').textContent = 'cursor: –'; return; }
  const point = pointAt(c.u);
  if (state.units === 'mm') {
    $('cursor').textContent = point
      ? `cursor: X ${point.u.toFixed(3)} mm, Z ${point.v.toFixed(3)} mm (${axisName()} ${point.index})`
      : `cursor: X ${c.u.toFixed(3)} mm, no peak`;
    return;
  }
  const column = Math.round(c.u);
  $('cursor').textContent = `cursor: ${axisName()} ${column}, ` +
    (point === null ? 'no peak' : `position ${point.v.toFixed(3)} px`);
}

function showMeasure() {
  const m = state.measure;
  const mm = state.units === 'mm';
  if (m.length < 2) {
    const a = m.length ? (mm ? `X ${m[0].u.toFixed(3)} mm` : `${axisName()} ${m[0].u}`) : '';
    $('measure').textContent = m.length ? `measure: A at ${a}, click B` : 'measure: click two points';
    return;
  }
  const du = m[1].u - m[0].u, dv = m[1].v - m[0].v;
  const unit = mm ? 'mm' : 'px';
  $('measure').textContent = `measure: distance ${mm ? Math.abs(du).toFixed(3) : Math.abs(du)} ${unit}, ` +
    `height difference ${dv.toFixed(3)} ${unit}, length ${Math.hypot(du, dv).toFixed(3)} ${unit}`;
}

function zoom(factor, at) {
  const v = state.view;
  const cx = at ? at.u : (v.x0 + v.x1) / 2, cy = at ? at.v : (v.y0 + v.y1) / 2;
  state.view = { auto: false, x0: cx - (cx - v.x0) * factor, x1: cx + (v.x1 - cx) * factor,
    y0: cy - (cy - v.y0) * factor, y1: cy + (v.y1 - cy) * factor };
  $('auto-scale').checked = false;
  drawProfile();
}

function pan(dxPixels, dyPixels) {
  const v = state.view, p = state.plot;
  const dx = (dxPixels / p.width) * (v.x1 - v.x0), dy = (p.flip ? -1 : 1) * (dyPixels / p.height) * (v.y1 - v.y0);
  state.view = { auto: false, x0: v.x0 - dx, x1: v.x1 - dx, y0: v.y0 - dy, y1: v.y1 - dy };
  $('auto-scale').checked = false;
  drawProfile();
}

function setupProfileInput() {
  const canvas = $('profile');
  const pointers = new Map();
  let moved = 0, pinch = 0;
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(e.deltaY > 0 ? 1.25 : 0.8, fromCanvas(e));
  }, { passive: false });
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, fromCanvas(e));
    moved = 0;
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = Math.hypot(a.x - b.x, a.y - b.y);
    }
  });
  canvas.addEventListener('pointermove', (e) => {
    const here = fromCanvas(e);
    state.cursor = here;
    showCursor();
    const before = pointers.get(e.pointerId);
    if (before) {
      if (pointers.size === 1) {
        moved += Math.abs(here.x - before.x) + Math.abs(here.y - before.y);
        if (moved > 4) pan(here.x - before.x, here.y - before.y);
        pointers.set(e.pointerId, fromCanvas(e));
      } else if (pointers.size === 2) {
        pointers.set(e.pointerId, here);
        const [a, b] = [...pointers.values()];
        const distance = Math.hypot(a.x - b.x, a.y - b.y);
        if (pinch > 0 && distance > 0) zoom(pinch / distance, { u: (a.u + b.u) / 2, v: (a.v + b.v) / 2 });
        pinch = distance;
        moved = 100;
        pointers.set(e.pointerId, fromCanvas(e));
      }
    } else {
      drawProfile();
    }
  });
  const release = (e) => {
    const was = pointers.get(e.pointerId);
    pointers.delete(e.pointerId);
    if (e.type === 'pointerup' && was && moved <= 4 && pointers.size === 0) {
      // A click sets a measuring point on the profile point there.
      const point = pointAt(fromCanvas(e).u);
      if (point !== null) {
        if (state.measure.length >= 2) state.measure = [];
        state.measure.push(point);
        showMeasure();
        drawProfile();
      }
    }
  };
  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  canvas.addEventListener('pointerleave', () => { state.cursor = null; showCursor(); drawProfile(); });
  canvas.addEventListener('dblclick', () => { state.view.auto = true; $('auto-scale').checked = true; drawProfile(); });
}

function addRows(rows, count, first, length) {
  const wf = state.waterfall;
  const capacity = wf.length / length;
  if (count >= capacity) {
    wf.set(rows.subarray((count - capacity) * length));
  } else {
    wf.copyWithin(0, count * length);
    wf.set(rows, (capacity - count) * length);
  }
  state.waterfallFilled = Math.min(capacity, state.waterfallFilled + count);
  state.lastRow = first + count - 1;
  state.passRows = state.passRows.filter((r) => r > state.lastRow - capacity);
}

// The colour map of preview.png: red for the smallest positions (the highest
// points), blue for the largest, black without a peak, slopes shaded; with
// its colour bar and axes.
function drawWaterfall() {
  const canvas = $('waterfall');
  const wf = state.waterfall;
  const length = state.shape ? state.shape.length : 0;
  if (!wf || !length || !state.colormap || !state.shape.peaks) return;
  const rows = wf.length / length;
  // Positions (pixels x 64) or heights (mm = origin + (value - 1) x step):
  // either way red marks the highest points.
  const unit = state.rangeUnit || { mm: false };
  const toUnit = unit.mm ? (v) => unit.origin + (v - 1) * unit.step : (v) => v / 64;
  const up = unit.mm ? -1 : 1;
  const values = [];
  for (let i = (rows - state.waterfallFilled) * length; i < wf.length; i += 7) if (wf[i]) values.push(wf[i]);
  values.sort((a, b) => a - b);
  const pick = (p) => values[Math.min(values.length - 1, Math.round(p * (values.length - 1)))];
  const low = values.length ? pick(0.005) : 0;
  let high = values.length ? pick(0.995) : 64;
  if (!(high > low)) high = low + 64;
  const span = high - low;
  if (!state.rangeImage || state.rangeImage.width !== length || state.rangeImage.height !== rows) {
    state.rangeImage = document.createElement('canvas');
    state.rangeImage.width = length;
    state.rangeImage.height = rows;
  }
  const image = new ImageData(length, rows);
  const px = image.data;
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < length; x++) {
      const i = y * length + x;
      const v = wf[i];
      const o = i * 4;
      px[o + 3] = 255;
      if (!v) continue;
      const t = Math.min(1, Math.max(0, unit.mm ? (v - low) / span : (high - v) / span));
      const c = state.colormap[Math.round(t * 255)];
      let slope = 0;
      if (x > 0 && wf[i - 1]) slope += up * (wf[i - 1] - v);
      if (y > 0 && wf[i - length]) slope += up * (wf[i - length] - v);
      const shade = 1 + Math.max(-0.3, Math.min(0.2, (slope / span) * 6));
      px[o] = Math.min(255, Math.round(c[0] * shade));
      px[o + 1] = Math.min(255, Math.round(c[1] * shade));
      px[o + 2] = Math.min(255, Math.round(c[2] * shade));
    }
  }
  state.rangeImage.getContext('2d').putImageData(image, 0, 0);

  const g = canvas.getContext('2d');
  const box = { left: 56, top: 8, width: canvas.width - 56 - 90, height: canvas.height - 8 - 36 };
  state.rangeBox = box;
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.imageSmoothingEnabled = false;
  g.drawImage(state.rangeImage, box.left, box.top, box.width, box.height);
  g.font = '11px sans-serif';
  g.fillStyle = '#333';
  g.strokeStyle = '#333';
  // Columns along the bottom, frames before the newest up the side.
  g.textAlign = 'center';
  g.textBaseline = 'top';
  const xStep = niceStep(length, 8);
  for (let x = 0; x < length; x += xStep) {
    const px = Math.round(box.left + (x / length) * box.width) + 0.5;
    g.beginPath(); g.moveTo(px, box.top + box.height); g.lineTo(px, box.top + box.height + 4); g.stroke();
    g.fillText(String(x), px, box.top + box.height + 6);
  }
  g.fillText(`${axisName()} (pixels)`, box.left + box.width / 2, box.top + box.height + 20);
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  const yStep = niceStep(rows, 6);
  for (let back = 0; back < rows; back += yStep) {
    const py = Math.round(box.top + ((rows - 1 - back + 0.5) / rows) * box.height) + 0.5;
    g.beginPath(); g.moveTo(box.left - 4, py); g.lineTo(box.left, py); g.stroke();
    g.fillText(back ? `-${back}` : 'newest', box.left - 6, py);
  }
  g.save();
  g.translate(10, box.top + box.height / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = 'center';
  g.fillText('frames', 0, 0);
  g.restore();
  // Where a recording started over.
  g.strokeStyle = '#fff';
  g.setLineDash([6, 4]);
  for (const start of state.passRows) {
    const back = state.lastRow - start;
    if (back < 0 || back >= rows) continue;
    const py = Math.round(box.top + ((rows - 1 - back) / rows) * box.height) + 0.5;
    g.beginPath(); g.moveTo(box.left, py); g.lineTo(box.left + box.width, py); g.stroke();
  }
  g.setLineDash([]);
  // The colour bar: the highest points at the top (the smallest positions,
  // the largest heights).
  const bar = { left: box.left + box.width + 14, top: box.top, width: 16, height: box.height };
  for (let y = 0; y < bar.height; y++) {
    const c = state.colormap[Math.round((1 - y / (bar.height - 1)) * 255)];
    g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    g.fillRect(bar.left, bar.top + y, bar.width, 1);
  }
  g.strokeStyle = '#333';
  g.strokeRect(bar.left + 0.5, bar.top + 0.5, bar.width, bar.height);
  g.fillStyle = '#333';
  g.textAlign = 'left';
  for (let k = 0; k <= 4; k++) {
    const value = toUnit(unit.mm ? high - (span * k) / 4 : low + (span * k) / 4);
    const py = bar.top + (k / 4) * bar.height;
    g.fillText(value.toFixed(1), bar.left + bar.width + 4, Math.min(bar.top + bar.height - 6, Math.max(bar.top + 6, py)));
  }
  g.save();
  g.translate(canvas.width - 8, bar.top + bar.height / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = 'center';
  g.fillText(unit.mm ? 'height Z (mm)' : 'position (pixels)', 0, 0);
  g.restore();
  state.rangeScale = { low: toUnit(low), high: toUnit(high), unit: unit.mm ? 'mm' : 'px' };
}

function drawGrey(pixels, width, height) {
  const canvas = $('grey');
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const g = canvas.getContext('2d');
  const image = g.createImageData(width, height);
  for (let i = 0; i < pixels.length; i++) {
    const o = i * 4;
    image.data[o] = image.data[o + 1] = image.data[o + 2] = pixels[i];
    image.data[o + 3] = 255;
  }
  g.putImageData(image, 0, 0);
}

window.addEventListener('DOMContentLoaded', () => {
  $('start').onclick = () => send({ type: 'start' });
  $('stop').onclick = () => send({ type: 'stop' });
  $('step').onclick = () => send({ type: 'step' });
  $('reconnect').onclick = () => { notice('opening the camera again…'); send({ type: 'reconnect' }); };
  $('play-rate').onchange = () => send({ type: 'rate', rate: Math.max(0, Number($('play-rate').value) || 0) });
  $('save').onclick = () => send({
    type: 'save', frames: Math.max(1, parseInt($('save-frames').value, 10) || 1), peak: parseInt($('save-peak').value, 10),
  });
  $('record').onclick = () => send({ type: 'record', frames: Math.max(0, parseInt($('record-frames').value, 10) || 0) });
  $('record-stop').onclick = () => send({ type: 'record-stop' });
  $('refresh').onclick = () => send({ type: 'features' });
  $('range-peak').onchange = () => {
    state.rangePeak = parseInt($('range-peak').value, 10);
    resetWaterfall();
    send({ type: 'range', peak: state.rangePeak });
  };
  $('auto-scale').onchange = () => {
    state.view.auto = $('auto-scale').checked;
    drawProfile();
  };
  $('in-mm').onchange = () => drawProfile();
  $('clear-measure').onclick = () => { state.measure = []; showMeasure(); drawProfile(); };
  $('by-quality').onchange = () => drawProfile();
  setupProfileInput();
  setControls(false);
  connect();
});
