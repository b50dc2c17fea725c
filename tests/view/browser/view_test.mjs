// vm3d view in a real browser: node view_test.mjs VM3D VIEW_TRUTH OUT_DIR CHROMIUM
// Starts the view on a simulated RX73, opens it in headless chromium and
// checks what the page draws against what the simulator encoded.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const [vm3d, viewTruth, outDir, chromium] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
const PEAK0 = [0, 90, 200];
// One scan line over and over, so the truth of one frame is that of all.
const settings = (width) => `sim:CameraName=RX73 demo;Window.W=${width};Window.H=210;PeakDetector.Mode=1;` +
  'PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=150;Sim.SceneLength=1';
const truth = (width) => JSON.parse(execFileSync(viewTruth, [settings(width), '2'], { encoding: 'utf8' }));

function startView() {
  const child = spawn(vm3d, ['view', settings(640), '--listen', '127.0.0.1:0', '--out', join(outDir, 'saves')],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  const url = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const m = output.match(/ at (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`vm3d view ended (${code}): ${output}`)));
  });
  return { child, url };
}

// Where the page drew first-peak pixels, per point index asked for.
async function plottedRows(page, indices) {
  return page.evaluate((indices, colour) => {
    const canvas = document.getElementById('profile');
    const { left, top, width, height, xMax } = window.vmView.plot;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return indices.map((i) => {
      const x = Math.round(left + (i / xMax) * width);
      const rows = [];
      for (let y = top; y < top + height; y++) {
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
    const expected = plot.top + (positions[i] / plot.yMax) * plot.height;
    if (rows[k].some((y) => Math.abs(y - expected) <= 2)) matched++;
  });
  assert.ok(valid > 10, `${label}: the scene has valid points`);
  // The second peak is drawn below the first and may cover it in a few places.
  assert.ok(matched >= 0.9 * valid, `${label}: ${matched} of ${valid} points where the truth puts them`);
}

const view = startView();
const userData = mkdtempSync(join(tmpdir(), 'vm3d-chromium-'));
let browser;
try {
  const url = await view.url;
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid() === 0) args.push('--no-sandbox');  // chromium's sandbox refuses root
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, userDataDir: userData, args });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1100 });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request ${r.url()}: ${r.failure()?.errorText}`));

  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.vmView && window.vmView.updates > 5 && window.vmView.plot, { timeout: 20000 });
  const plot = await page.evaluate(() => window.vmView.plot);
  assert.equal(plot.xMax, 640, 'x axis spans the profile');
  // The simulator puts positions on sensor rows, beyond the window's lines.
  assert.equal(plot.yMax, 1024, 'y axis spans the positions the peak data can hold');
  const wide = truth(640);
  assert.equal(wide.points, 640);
  await checkProfile(page, wide.peaks[0], '640 points');

  // The waterfall fills up with the scene's colours.
  await page.waitForFunction(() => window.vmView.waterfallFilled >= 300, { timeout: 20000 });
  const coloured = await page.evaluate(() => {
    const c = document.getElementById('waterfall');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const share = (y) => {
      let n = 0;
      for (let x = 0; x < c.width; x++) { const o = (y * c.width + x) * 4; if (d[o] + d[o + 1] + d[o + 2] > 0) n++; }
      return n / c.width;
    };
    return [share(0), share(c.height - 1)];
  });
  assert.ok(coloured[0] > 0.5 && coloured[1] > 0.5, `waterfall rows coloured: ${coloured}`);

  // A window change through the panel: the plot keeps its axis, the line
  // now ends at the new width and lies where the new truth puts it.
  const input = 'tr[data-feature="Window.W"] input';
  await page.waitForSelector(input);
  await page.$eval(input, (el) => { el.value = ''; });
  await page.type(input, '320');
  await page.click('tr[data-feature="Window.W"] button');
  await page.waitForFunction(() => document.getElementById('notice').textContent.includes('Window.W = 320'), { timeout: 20000 });
  assert.match(await page.$eval('#notice', (n) => n.textContent), /stopped for the write and started again/);
  await page.waitForFunction(() => window.vmView.shape.length === 320 && window.vmView.updates > 0, { timeout: 20000 });
  const seq = await page.evaluate(() => window.vmView.seq);
  await page.waitForFunction((s) => window.vmView.seq > s + 3, { timeout: 20000 }, seq);
  const narrow = truth(320);
  await checkProfile(page, narrow.peaks[0], '320 points');
  const beyond = await plottedRows(page, [330, 400, 500, 600, 639]);
  assert.ok(beyond.every((r) => r.length === 0), 'nothing is plotted past the new window');

  // A write the camera refuses shows the kit's message.
  await page.$eval(input, (el) => { el.value = ''; });
  await page.type(input, '99999');
  await page.click('tr[data-feature="Window.W"] button');
  await page.waitForFunction(() => document.querySelector('tr[data-feature="Window.W"] .message').textContent.includes('out of range'),
                             { timeout: 20000 });
  assert.equal(await page.$eval('#notice', (n) => n.className), 'error');

  await page.screenshot({ path: join(outDir, 'view.png'), fullPage: true });
  assert.deepEqual(problems, [], 'the page loads and runs without errors');
  await browser.close();
  browser = null;

  const exited = new Promise((resolve) => view.child.on('exit', (code) => resolve(code)));
  view.child.kill('SIGINT');
  assert.equal(await exited, 0, 'vm3d view stops cleanly on SIGINT');
  console.log(`browser test passed; screenshot in ${join(outDir, 'view.png')}`);
} finally {
  if (browser) await browser.close();
  if (view.child.exitCode === null) view.child.kill('SIGKILL');
  rmSync(userData, { recursive: true, force: true });
}
