// vm3d view in a real browser: node view_test.mjs VM3D VIEW_TRUTH FAKEGV OUT_DIR CHROMIUM
// Starts the view on a simulated RX73, on one in millimetres through a
// calibration, on a recording the page made and on a GigE Vision test
// camera that goes away, opens each in headless chromium
// and checks what the page draws and does against what the camera sent.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [vm3d, viewTruth, fakegv, outDir, chromium] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
const downloads = join(outDir, 'downloads');
rmSync(downloads, { recursive: true, force: true });
mkdirSync(downloads, { recursive: true });
const PEAK0 = [0, 90, 200];
// One scan line over and over, so the truth of one frame is that of all.
const settings = (width) => `sim:CameraName=RX73 demo;Window.W=${width};Window.H=210;PeakDetector.Mode=1;` +
  'PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=150;Sim.SceneLength=1';
const truth = (width) => JSON.parse(execFileSync(viewTruth, [settings(width), '2'], { encoding: 'utf8' }));
const children = [];

function startView(camera, extra = []) {
  const child = spawn(vm3d, ['view', camera, '--listen', '127.0.0.1:0', '--out', join(outDir, 'saves'), ...extra],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  let output = '';
  const url = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const m = output.match(/ at (http:\/\/127\.0\.0\.1:\d+\/\S*)\n/);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`vm3d view ended (${code}): ${output}`)));
  });
  return { child, url };
}

async function stopView(view) {
  const exited = new Promise((resolve) => view.child.on('exit', (code) => resolve(code)));
  view.child.kill('SIGINT');
  assert.equal(await exited, 0, 'vm3d view stops cleanly on SIGINT');
}

function startFake() {
  const child = spawn(fakegv, ['--address', '127.0.0.2', '--model', 'RX73', '--rate', '50'], { stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(child);
  return child;
}

// Where the page drew first-peak pixels, per point index asked for.
async function plottedRows(page, indices) {
  return page.evaluate((indices, colour) => {
    const canvas = document.getElementById('profile');
    const plot = window.vmView.plot;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return indices.map((i) => {
      const x = Math.round(plot.px(i));
      const rows = [];
      for (let y = plot.top; y < plot.top + plot.height; y++) {
        const o = (y * canvas.width + x) * 4;
        if (data[o] === colour[0] && data[o + 1] === colour[1] && data[o + 2] === colour[2]) rows.push(y);
      }
      return rows;
    });
  }, indices, PEAK0);
}

async function checkProfile(page, positions, label) {
  const plot = await page.evaluate(() => window.vmView.plot);
  const indices = [];
  for (let i = 0; i < positions.length; i += 7) indices.push(i);
  const rows = await plottedRows(page, indices);
  let matched = 0, valid = 0;
  indices.forEach((i, k) => {
    if (!(positions[i] > 0)) {
      assert.equal(rows[k].length, 0, `${label}: point ${i} has no peak and must be left out`);
      return;
    }
    valid++;
    const expected = plot.top + ((positions[i] - plot.y0) / (plot.y1 - plot.y0)) * plot.height;
    if (rows[k].some((y) => Math.abs(y - expected) <= 2)) matched++;
  });
  assert.ok(valid > 10, `${label}: the scene has valid points`);
  // The second peak is drawn below the first and may cover it in a few places.
  assert.ok(matched >= 0.9 * valid, `${label}: ${matched} of ${valid} points where the truth puts them`);
}

// The canvas pixel of a plot point, in page coordinates for the mouse.
async function screenPoint(page, column, position) {
  return page.evaluate((column, position) => {
    const canvas = document.getElementById('profile');
    const r = canvas.getBoundingClientRect();
    const p = window.vmView.plot;
    return { x: r.left + (p.px(column) / canvas.width) * r.width, y: r.top + (p.py(position) / canvas.height) * r.height };
  }, column, position);
}

const text = (page, selector) => page.$eval(selector, (n) => n.textContent);
const waitText = (page, selector, pattern, timeout = 20000) => page.waitForFunction(
  (selector, source) => new RegExp(source).test(document.querySelector(selector).textContent),
  { timeout }, selector, pattern.source);

async function newPage(browser, problems) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1100 });
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  return page;
}

const userData = mkdtempSync(join(tmpdir(), 'vm3d-chromium-'));
let browser;
try {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');  // chromium's sandbox refuses root
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: userData, args });
  const problems = [];

  // ---- a simulated camera ------------------------------------------------
  const view = startView(settings(640));
  const page = await newPage(browser, problems);
  page.on('requestfailed', (r) => { if (!r.url().includes('/download/')) problems.push(`request ${r.url()}: ${r.failure()?.errorText}`); });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(await view.url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.vmView && window.vmView.updates > 5 && window.vmView.plot, { timeout: 20000 });
  const wide = truth(640);
  assert.equal(wide.points, 640);
  // Auto scale: the axes span the data, not the 0-1024 the peak data can hold.
  const valid = wide.peaks.flat().filter((v) => v > 0);
  const plot = await page.evaluate(() => window.vmView.plot);
  assert.ok(plot.y0 <= Math.min(...valid) && plot.y1 >= Math.max(...valid), 'y axis holds every position');
  assert.ok(plot.y1 - plot.y0 < 3 * (Math.max(...valid) - Math.min(...valid)) + 10, `y axis fits the data: ${plot.y0}..${plot.y1}`);
  assert.equal(plot.x1, 639, 'x axis spans the profile');
  assert.match(await page.$eval('#camera', (n) => n.textContent), /640 x 210 at 0,0, mode 1, 2 peaks/, 'present settings in the header');
  await checkProfile(page, wide.peaks[0], '640 points');
  // Left alone for a while, a page that keeps up misses nothing. The rate
  // is of the last second; a busy machine may hold the page back for one,
  // so one quiet second in ten shows it (the miscount was in every second).
  let quiet;
  for (let i = 0; i < 20; i++) {
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    quiet = await page.evaluate(() => window.vmView.stats);
    if (i >= 4 && quiet.viewDropRate < 2) break;
  }
  assert.ok(quiet.viewDropRate < 2, `a healthy page misses few updates: ${quiet.viewDropRate}/s, ${quiet.viewDrops} in all`);

  // The cursor reads column and position.
  const column = wide.peaks[0].findIndex((v, i) => i > 300 && v > 0);
  let at = await screenPoint(page, column, wide.peaks[0][column]);
  await page.mouse.move(at.x, at.y);
  await waitText(page, '#cursor', new RegExp(`column ${column}, position ${wide.peaks[0][column].toFixed(3)} px`));
  // Two clicks measure distance and height difference.
  const other = column + 40;
  await page.mouse.click(at.x, at.y);
  at = await screenPoint(page, other, wide.peaks[0][other] || 0);
  await page.mouse.click(at.x, at.y);
  const dz = (wide.peaks[0][other] - wide.peaks[0][column]).toFixed(3);
  await waitText(page, '#measure', new RegExp(`distance 40 px, height difference ${dz.replace('.', '\\.')} px`));
  // The wheel zooms in about the cursor; auto scale is then off.
  for (let i = 0; i < 4; i++) await page.mouse.wheel({ deltaY: -100 });
  const zoomed = await page.evaluate(() => window.vmView.plot);
  assert.ok(zoomed.x1 - zoomed.x0 < 0.5 * 639, `zoomed in: ${zoomed.x0}..${zoomed.x1}`);
  assert.ok(zoomed.x0 < column && zoomed.x1 > column, 'about the cursor');
  assert.equal(await page.$eval('#auto-scale', (n) => n.checked), false);
  await page.screenshot({ path: join(outDir, 'view-zoomed.png') });
  // A drag pans.
  const mid = await screenPoint(page, (zoomed.x0 + zoomed.x1) / 2, (zoomed.y0 + zoomed.y1) / 2);
  await page.mouse.move(mid.x, mid.y);
  await page.mouse.down();
  await page.mouse.move(mid.x + 120, mid.y, { steps: 6 });
  await page.mouse.up();
  const panned = await page.evaluate(() => window.vmView.plot);
  assert.ok(panned.x0 < zoomed.x0 - 1, `dragging right shows columns further left: ${zoomed.x0} -> ${panned.x0}`);
  await page.mouse.click(mid.x, mid.y, { count: 2 });
  await page.waitForFunction(() => window.vmView.view.auto && window.vmView.plot.x1 === 639, { timeout: 5000 });
  await page.click('#clear-measure');

  // The range image fills up, with a colour bar beside it.
  await page.waitForFunction(() => window.vmView.waterfallFilled >= 300 && window.vmView.rangeScale, { timeout: 20000 });
  const coloured = await page.evaluate(() => {
    const c = document.getElementById('waterfall');
    const box = window.vmView.rangeBox;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const share = (y) => {
      let n = 0;
      for (let x = box.left; x < box.left + box.width; x++) { const o = (y * c.width + x) * 4; if (d[o] + d[o + 1] + d[o + 2] > 0) n++; }
      return n / box.width;
    };
    return [share(box.top + 1), share(box.top + box.height - 2)];
  });
  assert.ok(coloured[0] > 0.5 && coloured[1] > 0.5, `range rows coloured: ${coloured}`);
  const scale = await page.evaluate(() => window.vmView.rangeScale);
  assert.ok(scale.low >= Math.min(...wide.peaks[0].filter((v) => v > 0)) - 1 && scale.high <= 1024, `colour bar ${scale.low}..${scale.high}`);

  // Features by category, enumerations by name, ranges and units.
  await page.waitForSelector('tr[data-feature="Window.W"] input');
  assert.deepEqual(await page.$$eval('#features summary', (s) => s.map((n) => n.textContent)),
                   ['Device', 'Window', 'Peak detector', 'Image format', 'Acquisition']);
  assert.match(await text(page, 'tr[data-feature="Window.W"] .range'), /1 to 2048 px/);
  assert.match(await text(page, 'tr[data-feature="PeakDetector.Mode"] select'), /1: grey image and peak data/);
  // What is typed into one row outlives a write of another.
  await page.$eval('tr[data-feature="ExposureTime"] input', (el) => { el.value = ''; });
  await page.type('tr[data-feature="ExposureTime"] input', '1234');
  const input = 'tr[data-feature="Window.W"] input';
  await page.$eval(input, (el) => { el.value = ''; });
  await page.type(input, '320');
  await page.click('tr[data-feature="Window.W"] button');
  await waitText(page, '#notice', /Window\.W = 320/);
  assert.match(await text(page, '#notice'), /stopped for the write and started again/);
  await page.waitForFunction(() => window.vmView.shape.length === 320, { timeout: 20000 });
  const seq = await page.evaluate(() => window.vmView.seq);
  await page.waitForFunction((s) => window.vmView.seq > s + 3, { timeout: 20000 }, seq);
  await page.waitForFunction(() => document.querySelector('tr[data-feature="Window.X"] .range').textContent.includes('0 to 1728'),
                             { timeout: 20000 });
  assert.equal(await page.$eval('tr[data-feature="ExposureTime"] input', (el) => el.value), '1234', 'the other edit is kept');
  await waitText(page, '#camera', /320 x 210/);
  const narrow = truth(320);
  await checkProfile(page, narrow.peaks[0], '320 points');

  // A value the range refuses never stops acquisition.
  await page.$eval(input, (el) => { el.value = ''; });
  await page.type(input, '99999');
  const before = await page.evaluate(() => window.vmView.shape.epoch);
  await page.click('tr[data-feature="Window.W"] button');
  await waitText(page, 'tr[data-feature="Window.W"] .message', /out of range: Window\.W takes 1 to 2048 px/);
  assert.equal(await page.$eval('#notice', (n) => n.className), 'error');
  assert.equal(await page.evaluate(() => window.vmView.shape.epoch), before, 'no reconfiguration for it');

  // The second peak's range image on request.
  await page.select('#range-peak', '1');
  await page.waitForFunction(() => window.vmView.waterfallFilled >= 300, { timeout: 20000 });
  await page.screenshot({ path: join(outDir, 'view.png'), fullPage: true });
  await page.select('#range-peak', '0');

  // A save reaches the browser as an archive of its files.
  await page.click('#save');
  await page.waitForSelector('#download-link', { timeout: 20000 });
  await page.click('#download-link');
  let tar = null;
  for (let i = 0; i < 100 && !tar; i++) {
    const done = readdirSync(downloads).filter((n) => n.endsWith('.tar'));
    if (done.length) tar = join(downloads, done[0]);
    else await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(tar, 'the archive was downloaded');
  const bytes = readFileSync(tar);
  assert.equal(bytes.subarray(257, 262).toString(), 'ustar');
  assert.match(bytes.subarray(0, 100).toString(), /^view-\d{8}-\d{6}(-\d+)?\/range\.png/);
  assert.ok(statSync(tar).size > 2048);

  // Raw frames recorded from the page, kept for the playback below.
  await page.$eval('#record-frames', (el) => { el.value = '30'; });
  await page.click('#record');
  await waitText(page, '#notice', /recorded 30 raw frames to (\S+)\.pgm/);
  const recording = (await text(page, '#notice')).match(/to (\S+\.pgm)/)[1];

  // Mode 2 sends no grey image: none is left on screen.
  await page.select('tr[data-feature="PeakDetector.Mode"] select', '2');
  await page.click('tr[data-feature="PeakDetector.Mode"] button');
  await page.waitForFunction(() => window.vmView.shape.mode === 2, { timeout: 20000 });
  assert.equal(await page.$eval('#grey', (c) => c.getBoundingClientRect().height), 0, 'no stale grey image in mode 2');
  assert.equal(await page.$eval('#no-grey', (n) => n.hidden), false);
  // Mode 0: a note instead of a black range image.
  await page.select('tr[data-feature="PeakDetector.Mode"] select', '0');
  await page.click('tr[data-feature="PeakDetector.Mode"] button');
  await page.waitForFunction(() => window.vmView.shape.mode === 0, { timeout: 20000 });
  assert.equal(await page.$eval('#no-range', (n) => getComputedStyle(n).display !== 'none'), true);
  assert.equal(await page.$eval('#waterfall', (c) => c.getBoundingClientRect().height), 0, 'no black box in mode 0');
  await page.screenshot({ path: join(outDir, 'view-mode0.png'), fullPage: true });
  await page.close();
  await stopView(view);

  // ---- millimetres through a calibration ---------------------------------
  // Gauge blocks of four steps on the stage at 12 mm, without noise, so that
  // one frame's truth holds for every frame.
  const calibration = join(outDir, 'rx73.cal.json');
  execFileSync(viewTruth, ['--calibrate', calibration]);
  const blocks = 'sim:CameraName=RX73 demo;Window.W=2048;Window.H=10;PeakDetector.Mode=2;PeakDetector.NrOfPeaks=1;' +
    'AcquisitionFrameRate=100;Sim.Scene=steps;Sim.StageHeight=12;Sim.Noise=0';
  const mm = JSON.parse(execFileSync(viewTruth, [blocks, '1', calibration], { encoding: 'utf8' }));
  const xs = mm.x[0], zs = mm.z[0];
  const measured = startView(blocks, ['--calibration', calibration]);
  const mmPage = await newPage(browser, problems);
  await mmPage.goto(await measured.url, { waitUntil: 'load' });
  await mmPage.waitForFunction(() => window.vmView.updates > 5 && window.vmView.plot && window.vmView.plot.units === 'mm',
                               { timeout: 20000 });
  const mmPlot = await mmPage.evaluate(() => window.vmView.plot);
  assert.equal(mmPlot.xLabel, 'X (mm)');
  assert.equal(mmPlot.yLabel, 'Z (mm)');
  const seenX = xs.filter((v) => v !== null), seenZ = zs.filter((v) => v !== null);
  assert.ok(mmPlot.x0 <= Math.min(...seenX) && mmPlot.x1 >= Math.max(...seenX), `X axis ${mmPlot.x0}..${mmPlot.x1} holds the data`);
  assert.ok(mmPlot.x1 - mmPlot.x0 < 1.2 * (Math.max(...seenX) - Math.min(...seenX)), 'X axis fits the data');
  assert.ok(mmPlot.y0 <= 12 && mmPlot.y0 > 9 && mmPlot.y1 >= 32 && mmPlot.y1 < 35, `Z axis ${mmPlot.y0}..${mmPlot.y1} fits 12 to 32 mm`);
  assert.equal(mmPlot.flip, true, 'heights point up');
  // Each point where its millimetres put it.
  const mmRows = await mmPage.evaluate((xs, zs, colour) => {
    const canvas = document.getElementById('profile');
    const plot = window.vmView.plot;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const found = [];
    for (let i = 0; i < xs.length; i += 11) {
      if (xs[i] === null) continue;
      const x = Math.round(plot.px(xs[i])), y = plot.py(zs[i]);
      let near = false;
      for (let dy = -2; dy <= 2; dy++) {
        const o = (Math.round(y + dy) * canvas.width + x) * 4;
        if (data[o] === colour[0] && data[o + 1] === colour[1] && data[o + 2] === colour[2]) near = true;
      }
      found.push(near);
    }
    return found;
  }, xs, zs, PEAK0);
  assert.ok(mmRows.filter(Boolean).length >= 0.95 * mmRows.length, `${mmRows.filter(Boolean).length} of ${mmRows.length} points where X and Z put them`);
  // The cursor reads X and Z; two clicks measure the top of the highest block against the stage.
  const stage = zs.findIndex((z, i) => z !== null && Math.abs(z - 12) < 0.01 && i > 20 && Math.abs(zs[i + 5] - 12) < 0.01);
  const top = zs.findIndex((z, i) => z !== null && Math.abs(z - 32) < 0.02 && Math.abs(zs[i - 5] - 32) < 0.02 && Math.abs(zs[i + 5] - 32) < 0.02);
  assert.ok(stage >= 0 && top >= 0, 'the stage and the highest block in view');
  let spot = await screenPoint(mmPage, xs[stage], zs[stage]);
  await mmPage.mouse.move(spot.x, spot.y);
  await waitText(mmPage, '#cursor', /cursor: X -?\d+\.\d{3} mm, Z 1[12]\.\d{3} mm \(column \d+\)/);
  const read = (await text(mmPage, '#cursor')).match(/X (-?[\d.]+) mm, Z ([\d.]+) mm \(column (\d+)\)/);
  assert.ok(Math.abs(Number(read[1]) - xs[Number(read[3])]) < 0.0005 && Math.abs(Number(read[2]) - 12) < 0.01,
            `cursor read-out ${read[0]} is the point's own X and Z`);
  await mmPage.mouse.click(spot.x, spot.y);
  spot = await screenPoint(mmPage, xs[top], zs[top]);
  await mmPage.mouse.click(spot.x, spot.y);
  await waitText(mmPage, '#measure', /height difference \d+\.\d{3} mm/);
  const step = Number((await text(mmPage, '#measure')).match(/height difference ([\d.]+) mm/)[1]);
  assert.ok(Math.abs(step - 20) < 0.02, `four 5 mm steps measure ${step} mm`);
  assert.match(await text(mmPage, '#measure'), /distance \d+\.\d{3} mm, height difference [\d.]+ mm, length \d+\.\d{3} mm/);
  assert.match(await text(mmPage, '#stat-calibration'), /rx73\.cal\.json: [\d.]+ µm RMS on the target .*covers Z 0\.0 to 64\.0 mm/);
  // The range image in heights, its colour bar in mm.
  await mmPage.waitForFunction(() => window.vmView.waterfallFilled >= 100 && window.vmView.rangeScale, { timeout: 20000 });
  const mmScale = await mmPage.evaluate(() => window.vmView.rangeScale);
  assert.equal(mmScale.unit, 'mm');
  assert.ok(mmScale.low > 11.9 && mmScale.low < 12.1 && mmScale.high > 31.9 && mmScale.high < 32.1, `colour bar ${mmScale.low}..${mmScale.high} mm`);
  await mmPage.screenshot({ path: join(outDir, 'view-mm.png'), fullPage: true });
  // Pixels on request: the sensor's units and axes again.
  await mmPage.click('#in-mm');
  await mmPage.waitForFunction(() => window.vmView.plot.units === 'px' && window.vmView.plot.x1 === 2047, { timeout: 5000 });
  assert.match(await text(mmPage, '#measure'), /click two points/, 'a measurement in mm is not carried into pixels');
  await mmPage.click('#in-mm');
  await mmPage.waitForFunction(() => window.vmView.plot.units === 'mm', { timeout: 5000 });
  // Another Window.Y from the page: the calibration no longer fits, and says so.
  await mmPage.waitForSelector('tr[data-feature="Window.Y"] input');
  await mmPage.$eval('tr[data-feature="Window.Y"] input', (el) => { el.value = ''; });
  await mmPage.type('tr[data-feature="Window.Y"] input', '4');
  await mmPage.click('tr[data-feature="Window.Y"] button');
  await waitText(mmPage, '#notice', /the calibration does not fit the new window: .*Window\.Y.*\(the profile is shown in pixels\)/);
  assert.equal(await mmPage.$eval('#notice', (n) => n.className), 'error');
  await mmPage.waitForFunction(() => window.vmView.plot.units === 'px', { timeout: 5000 });
  assert.match(await text(mmPage, '#stat-calibration'), /does not fit this window/);
  assert.equal(await mmPage.$eval('#units-choice', (n) => n.hidden), true);
  await mmPage.screenshot({ path: join(outDir, 'view-mm-unfit.png'), fullPage: true });
  await mmPage.$eval('tr[data-feature="Window.Y"] input', (el) => { el.value = ''; });
  await mmPage.type('tr[data-feature="Window.Y"] input', '0');
  await mmPage.click('tr[data-feature="Window.Y"] button');
  await waitText(mmPage, '#notice', /the calibration fits the window again/);
  await mmPage.waitForFunction(() => window.vmView.plot.units === 'mm', { timeout: 5000 });
  await mmPage.close();
  await stopView(measured);

  // ---- the recording, played back ---------------------------------------
  // A recording plays as RX71 data: its frames (320 wide) are a grey image and five columns.
  const player = startView(`file:${recording}:315x210`);
  const play = await newPage(browser, problems);
  await play.goto(await player.url, { waitUntil: 'load' });
  await play.waitForFunction(() => window.vmView.stats && window.vmView.stats.playback && window.vmView.stats.playback.image >= 0,
                             { timeout: 20000 });
  const playback = await play.evaluate(() => window.vmView.stats.playback);
  assert.equal(playback.images, 30);
  assert.equal(playback.recordedRate, 150, 'the rate the recording was made at');
  assert.equal(playback.rate, 150);
  assert.equal(await play.$eval('#start', (b) => b.textContent), 'Play');
  await play.waitForFunction(() => window.vmView.passRows.length > 0, { timeout: 20000 });  // the loop marker
  await play.click('#stop');
  await waitText(play, '#state', /paused/);
  const pausedAt = await play.evaluate(() => window.vmView.stats.playback.image);
  const pausedSeq = await play.evaluate(() => window.vmView.seq);
  await play.click('#step');
  await play.waitForFunction((s) => window.vmView.seq === s + 1, { timeout: 10000 }, pausedSeq);
  await play.waitForFunction((i) => window.vmView.stats.playback.image === (i + 1) % 30, { timeout: 10000 }, pausedAt);
  await waitText(play, '#play-position', new RegExp(`image ${((pausedAt + 1) % 30) + 1} of 30`));
  await play.screenshot({ path: join(outDir, 'view-playback.png'), fullPage: true });
  await play.close();
  await stopView(player);

  // ---- a GigE Vision camera that goes away and comes back ----------------
  let fake = startFake();
  await new Promise((r) => setTimeout(r, 1000));
  const gige = startView('gige:127.0.0.2;Window.W=320;Window.H=60;PeakDetector.Mode=1');
  const lost = await newPage(browser, problems);
  await lost.goto(await gige.url, { waitUntil: 'load' });
  await lost.waitForFunction(() => window.vmView.updates > 5 && window.vmView.stats.state === 'running', { timeout: 30000 });
  // Ranges and units as the camera's description gives them.
  await lost.waitForSelector('tr[data-feature="Window.W"] input', { timeout: 30000 });
  assert.match(await text(lost, 'tr[data-feature="Window.W"] .range'), /^1 to 2048 px$/);
  assert.match(await text(lost, 'tr[data-feature="AcquisitionFrameRate"] .range'), /^0\.1 to 10000 Hz$/);
  fake.kill('SIGKILL');
  await waitText(lost, '#state', /camera lost/, 60000);
  assert.equal(await lost.$eval('#profile-figure .stale-mark', (n) => n.hidden), false, 'the old pictures are marked');
  assert.match(await text(lost, '#profile-figure .stale-mark'), /camera lost: last frame [\d.]+ s ago/);
  await lost.screenshot({ path: join(outDir, 'view-lost.png'), fullPage: true });
  fake = startFake();
  await waitText(lost, '#state', /running/, 90000);
  const resumed = await lost.evaluate(() => window.vmView.seq);
  await lost.waitForFunction((s) => window.vmView.seq > s + 5, { timeout: 20000 }, resumed);
  assert.equal(await lost.$eval('#profile-figure .stale-mark', (n) => n.hidden), true);
  await lost.close();
  await stopView(gige);
  fake.kill('SIGINT');

  // ---- off loopback: the token page --------------------------------------
  const guarded = spawn(vm3d, ['view', settings(320), '--listen', '0.0.0.0:0', '--out', join(outDir, 'saves')],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(guarded);
  const address = await new Promise((resolve, reject) => {
    let out = '';
    guarded.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/ at (http:\/\/127\.0\.0\.1:\d+\/)#token=([0-9a-f]{32})\n/);
      if (m) resolve({ url: m[1], token: m[2] });
    });
    guarded.on('exit', (code) => reject(new Error(`vm3d view ended (${code}): ${out}`)));
  });
  const bare = await newPage(browser, []);
  await bare.goto(address.url, { waitUntil: 'load' });
  await bare.waitForFunction(() => !document.getElementById('access').hidden, { timeout: 20000 });
  assert.match(await text(bare, '#access'), /#token=/);
  assert.equal(await bare.$eval('#save', (b) => b.disabled), true, 'controls are off without the token');
  await bare.screenshot({ path: join(outDir, 'view-token.png') });
  await bare.close();
  const admitted = await newPage(browser, problems);
  await admitted.goto(`${address.url}#token=${address.token}`, { waitUntil: 'load' });
  await admitted.waitForFunction(() => window.vmView.updates > 2, { timeout: 20000 });
  assert.equal(await admitted.evaluate(() => location.hash), '', 'the token leaves the address bar');
  assert.equal(await admitted.$eval('#save', (b) => b.disabled), false);
  await admitted.close();
  await stopView({ child: guarded });

  assert.deepEqual(problems, [], 'the pages load and run without errors');
  await browser.close();
  browser = null;
  console.log(`browser test passed; screenshots in ${outDir}`);
} finally {
  if (browser) await browser.close();
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(userData, { recursive: true, force: true });
}
