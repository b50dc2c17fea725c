// The live view: one WebSocket to the server, updates drawn on canvas.
'use strict';

const PEAK_COLOURS = [[0, 90, 200], [230, 110, 0]];
const $ = (id) => document.getElementById(id);

const state = {
  ws: null,
  hello: null,
  shape: null,
  colormap: null,
  updates: 0,
  seq: 0,
  lastRow: 0,
  xMax: 0,          // kept across window changes, so that a change shows
  yMax: 0,
  waterfall: null,  // rows x length, newest row last
  waterfallFilled: 0,
  lastProfile: null,
  plot: null,
  writes: new Map(),  // feature name -> its row, while a write is out
};
window.vmView = state;  // for whoever tests the page

function token() {
  return new URLSearchParams(location.hash.slice(1)).get('token') || undefined;
}

function send(message) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(JSON.stringify(message));
}

let noticeTime = 0;
function notice(text, kind) {
  const n = $('notice');
  n.textContent = text;
  n.className = kind || 'info';
  noticeTime = performance.now();
}

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  state.ws = ws;
  ws.onopen = () => send({ type: 'hello', token: token() });
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') onText(JSON.parse(event.data));
    else onUpdate(event.data);
  };
  ws.onclose = (event) => {
    $('connection').textContent = event.reason ? `not connected: ${event.reason}` : 'not connected';
    $('connection').className = 'bad';
    state.ws = null;
    // A refused token does not get better by asking again.
    if (event.code !== 1008) setTimeout(connect, 2000);
  };
}

function onText(m) {
  switch (m.type) {
    case 'hello':
      state.hello = m;
      state.colormap = m.colormap;
      $('camera').textContent = `${m.interface} ${m.model} — ${m.camera}`;
      $('connection').textContent = 'connected';
      $('connection').className = 'good';
      $('waterfall-rows').textContent = m.waterfallRows;
      $('save-frames').max = m.ringFrames;
      send({ type: 'subscribe' });
      send({ type: 'features' });
      break;
    case 'features': showFeatures(m); break;
    case 'written': written(m); break;
    case 'refused': refused(m); break;
    case 'state': notice(m.running ? 'acquisition running' : 'acquisition stopped'); break;
    case 'saved':
      notice(`saved ${m.frames} frames to ${m.folder}` + (m.grey ? '' : ' (no grey image)'));
      break;
    case 'error': notice(`${m.command ? m.command + ': ' : ''}${m.message}`, 'error'); break;
    default: break;
  }
}

// ---- features -------------------------------------------------------------

function showFeatures(m) {
  const body = $('features').tBodies[0];
  body.textContent = '';
  if (!m.available) {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 4;
    cell.textContent = m.message;
    return;
  }
  for (const f of m.features) {
    const row = body.insertRow();
    row.dataset.feature = f.name;
    const name = row.insertCell();
    name.textContent = f.name + (f.shapesFrames ? ' ↻' : '');
    row.insertCell().textContent = f.type;
    const value = row.insertCell();
    const action = row.insertCell();
    if (f.error !== undefined) {
      value.textContent = 'not available';
      value.title = f.error;
    } else if (f.writable) {
      const input = document.createElement('input');
      input.value = f.value;
      input.name = f.name;
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Set';
      const submit = () => write(f, input.value, row);
      button.onclick = submit;
      input.onkeydown = (e) => { if (e.key === 'Enter') submit(); };
      value.appendChild(input);
      action.appendChild(button);
    } else {
      value.textContent = f.value;
    }
    const message = document.createElement('div');
    message.className = 'message';
    value.appendChild(message);
  }
}

function rowMessage(row, text, ok) {
  const m = row && row.querySelector('.message');
  if (!m) return;
  m.textContent = text;
  m.className = ok ? 'message ok' : 'message';
}

function write(feature, value, row) {
  state.writes.set(feature.name, row);
  rowMessage(row, feature.shapesFrames ? 'writing: acquisition stops for it…' : 'writing…', true);
  send({ type: 'write', name: feature.name, value });
}

function written(m) {
  const row = state.writes.get(m.name);
  state.writes.delete(m.name);
  rowMessage(row, m.warning || (m.restarted ? 'written; acquisition stopped and started again' : 'written'), !m.warning);
  notice(`${m.name} = ${m.value}` + (m.restarted ? ': acquisition was stopped for the write and started again' : ''),
         m.warning ? 'error' : 'info');
  const input = row && row.querySelector('input');
  if (input) input.value = m.value;
  // Other features can follow (Window.Max follows Window.X).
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
      if (performance.now() - noticeTime < 3000 && n.textContent) n.textContent += '; the views start over in the new shape';
      else notice('the camera was reconfigured: the views start over');
    }
    state.shape = shape;
    const rows = state.hello ? state.hello.waterfallRows : 300;
    state.waterfall = new Uint16Array(rows * shape.length);
    state.waterfallFilled = 0;
    state.lastRow = 0;
    $('grey-figure').querySelector('canvas').hidden = !shape.hasGrey;
    $('no-grey').hidden = shape.hasGrey;
  }
  state.seq = header.seq;
  state.updates++;
  showStats(header.stats, shape);

  const profiles = [];
  for (let p = 0; p < 2; p++) {
    const profile = array('profile' + p, Float32Array);
    if (profile) profiles.push({ profile, quality: array('quality' + p, Float32Array) });
  }
  if (profiles.length) state.lastProfile = profiles;
  drawProfile(profiles.length ? profiles : null, shape);

  const range = header.arrays.range;
  if (range) addRows(new Uint16Array(buffer, range.offset, range.count), range.rows, range.first, shape.length);
  drawWaterfall(shape.length);

  const grey = header.arrays.grey;
  if (grey) drawGrey(new Uint8Array(buffer, grey.offset, grey.count), grey.width, grey.height);

  // Ask for the next update once this one is on the screen; a page that
  // cannot keep up thus takes fewer updates instead of falling behind.
  requestAnimationFrame(() => send({ type: 'ready' }));
}

function showStats(s, shape) {
  $('stat-running').textContent = s.running ? 'running' : 'stopped';
  $('stat-rate').textContent = `${s.frameRate.toFixed(1)} frames/s`;
  $('stat-frames').textContent = String(s.frames);
  $('stat-points').textContent = shape.peaks ? `${shape.length} per profile, ${shape.peaks} peak${shape.peaks > 1 ? 's' : ''}`
    : `${shape.length} (no peak data in this mode)`;
  $('stat-lost').textContent = s.cameraLost < 0 ? 'not counted on this interface' : String(s.cameraLost);
  $('stat-drops').textContent = `${s.viewDrops} here, ${s.viewDropsAll} in all views`;
  $('stat-decode').textContent = `${s.decodeMicros.toFixed(1)} µs per frame`;
  $('stat-error').textContent = s.error || 'none';
}

function niceStep(span, count) {
  const raw = span / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const f of [1, 2, 5, 10]) if (f * power >= raw) return f * power;
  return 10 * power;
}

function drawProfile(profiles, shape) {
  const canvas = $('profile');
  const g = canvas.getContext('2d');
  const plot = { left: 56, top: 10, width: canvas.width - 66, height: canvas.height - 48 };
  state.xMax = Math.max(state.xMax, shape.length);
  let observed = 0;
  if (profiles) for (const { profile } of profiles) for (const v of profile) if (v > observed) observed = v;
  // The window's lines when the positions fall inside them, else the whole
  // range the peak data encodes (0 to 1024 pixels).
  const range = shape.positionRange > 0 && observed <= shape.positionRange ? shape.positionRange : 1024;
  state.yMax = Math.max(state.yMax, range);
  plot.xMax = state.xMax || 1;
  plot.yMax = state.yMax || 1;
  state.plot = plot;

  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  // Axes in pixels: points along, positions down as on the sensor.
  g.strokeStyle = '#ccc';
  g.fillStyle = '#333';
  g.font = '11px sans-serif';
  g.lineWidth = 1;
  const xStep = niceStep(plot.xMax, 10), yStep = niceStep(plot.yMax, 6);
  g.textAlign = 'center';
  g.textBaseline = 'top';
  for (let x = 0; x <= plot.xMax; x += xStep) {
    const px = Math.round(plot.left + (x / plot.xMax) * plot.width) + 0.5;
    g.beginPath(); g.moveTo(px, plot.top); g.lineTo(px, plot.top + plot.height); g.stroke();
    g.fillText(String(x), px, plot.top + plot.height + 3);
  }
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (let y = 0; y <= plot.yMax; y += yStep) {
    const py = Math.round(plot.top + (y / plot.yMax) * plot.height) + 0.5;
    g.beginPath(); g.moveTo(plot.left, py); g.lineTo(plot.left + plot.width, py); g.stroke();
    g.fillText(String(y), plot.left - 4, py);
  }
  g.textAlign = 'center';
  g.textBaseline = 'bottom';
  g.fillText('point (pixels)', plot.left + plot.width / 2, canvas.height - 2);
  g.save();
  g.translate(12, plot.top + plot.height / 2);
  g.rotate(-Math.PI / 2);
  g.textBaseline = 'middle';
  g.fillText('position (pixels)', 0, 0);
  g.restore();
  if (!profiles) return;

  const byQuality = $('by-quality').checked;
  const dot = Math.max(2, Math.ceil(plot.width / plot.xMax));
  // Draw the second peak first, so that the first stays on top.
  for (let p = profiles.length - 1; p >= 0; p--) {
    const { profile, quality } = profiles[p];
    let qMax = 0;
    if (byQuality) for (const q of quality) if (q > qMax) qMax = q;
    g.fillStyle = `rgb(${PEAK_COLOURS[p].join(',')})`;
    for (let i = 0; i < profile.length; i++) {
      if (!(profile[i] > 0 && quality[i] > 0)) continue;  // no peak: left out
      const x = Math.round(plot.left + (i / plot.xMax) * plot.width);
      const y = Math.round(plot.top + (profile[i] / plot.yMax) * plot.height);
      if (byQuality && state.colormap) {
        const c = state.colormap[Math.min(255, Math.round((quality[i] / (qMax || 1)) * 255))];
        g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
      }
      g.fillRect(x, y - 1, dot, 3);
    }
  }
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
}

// The colour map of preview.png: red for the smallest positions (the highest
// points), blue for the largest, black without a peak, slopes shaded.
function drawWaterfall(length) {
  const canvas = $('waterfall');
  const wf = state.waterfall;
  if (!wf || !length || !state.colormap) return;
  const rows = wf.length / length;
  if (canvas.width !== length || canvas.height !== rows) {
    canvas.width = length;
    canvas.height = rows;
  }
  const values = [];
  for (let i = (rows - state.waterfallFilled) * length; i < wf.length; i += 7) if (wf[i]) values.push(wf[i]);
  values.sort((a, b) => a - b);
  const pick = (p) => values[Math.min(values.length - 1, Math.round(p * (values.length - 1)))];
  const low = values.length ? pick(0.005) : 0;
  let high = values.length ? pick(0.995) : 1;
  if (!(high > low)) high = low + 64;
  const span = high - low;
  const image = canvas.getContext('2d').createImageData(length, rows);
  const px = image.data;
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < length; x++) {
      const i = y * length + x;
      const v = wf[i];
      const o = i * 4;
      px[o + 3] = 255;
      if (!v) continue;
      const t = Math.min(1, Math.max(0, (high - v) / span));
      const c = state.colormap[Math.round(t * 255)];
      let slope = 0;
      if (x > 0 && wf[i - 1]) slope += wf[i - 1] - v;
      if (y > 0 && wf[i - length]) slope += wf[i - length] - v;
      const shade = 1 + Math.max(-0.3, Math.min(0.2, (slope / span) * 6));
      px[o] = Math.min(255, Math.round(c[0] * shade));
      px[o + 1] = Math.min(255, Math.round(c[1] * shade));
      px[o + 2] = Math.min(255, Math.round(c[2] * shade));
    }
  }
  canvas.getContext('2d').putImageData(image, 0, 0);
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
  $('save').onclick = () => send({
    type: 'save', frames: Math.max(1, parseInt($('save-frames').value, 10) || 1), peak: parseInt($('save-peak').value, 10),
  });
  $('refresh').onclick = () => send({ type: 'features' });
  $('fit').onclick = () => { state.xMax = 0; state.yMax = 0; };
  $('by-quality').onchange = () => { if (state.lastProfile && state.shape) drawProfile(state.lastProfile, state.shape); };
  connect();
});
