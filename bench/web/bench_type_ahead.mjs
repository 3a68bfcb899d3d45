// Typing prediction in the browser client: chromium reaches the real relay through a loopback proxy
// adding 75 ms each way (150 ms round trip), and 200 keys go into a shell at a fast typist's pace
// (12 a second): with prediction (setting: automatic) in the first terminal this browser opens
// on the computer, then in a second one, which knows the link's round trip from the first (a phone
// that has used this computer before); then once without prediction. For each key, the
// time from its keydown to the first frame drawn with its glyph on screen (in the terminal or in
// the prediction layer); the predictions shown and then undone, and the longest time one was up;
// whether both shells end with the same screen. Also the same without prediction over loopback
// with no delay. Prints one JSON line.
// Usage: node bench_type_ahead.mjs BIN_DIR WEB_DIR SOURCE_DIR
import { execFileSync } from 'node:child_process';
import {
  findChromium, launchBrowser, loadPuppeteer, openShellSession, PHONE, read, sleep, waitFor, World,
} from '../../tests/web/harness.mjs';
import { DelayProxy } from '../../tests/web/delay_proxy.mjs';

const [binDir, webDir, sourceDir] = process.argv.slice(2);
const ONE_WAY_MS = 75;
const KEYS = 200;
const KEY_INTERVAL_MS = 83; // 12 keys a second
const WORDS = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'a', 'lazy', 'dog', 'and', 'runs', 'home'];

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}
const round = (x) => Math.round(x * 10) / 10;

// `echo` and words up to KEYS - 1 characters, then Enter: one long command line that wraps.
function text() {
  let t = 'echo';
  for (let i = 0; t.length < KEYS - 1; i++) t += ` ${WORDS[i % WORDS.length]}`;
  return t.slice(0, KEYS - 1);
}

// The index of the first key typed after the first glyph was drawn.
function firstEcho(times) {
  const drawn = times[0];
  let i = 1;
  while (i < times.length && i * KEY_INTERVAL_MS < drawn) i++;
  return i;
}

let sessions = 0;
async function openSession(world, page, mode) {
  await openShellSession(world, page, `b${++sessions}`, mode);
  await sleep(500);
}

// In the page: each keydown starts a clock, stopped in the first frame after the screen (the
// terminal's rows with the prediction layer over them) shows that key's character in its cell.
function watchGlyphs(page, typed) {
  return page.evaluate((want) => {
    const screenEl = document.querySelector('.xterm-screen');
    const state = { next: 0, waiting: [], times: [] };
    window.__glyphs = state;
    const visible = () => {
      const rows = [...document.querySelectorAll('.xterm-rows > div')];
      const r = screenEl.getBoundingClientRect();
      const cols = Number(/^(\d+)×/.exec(document.querySelector('#size').textContent)[1]);
      const cw = r.width / cols;
      const ch = r.height / rows.length;
      const grid = rows.map((row) => [...row.textContent.replace(/\u00a0/g, ' ').padEnd(cols, ' ')].slice(0, cols));
      for (const span of document.querySelectorAll('.type-ahead .cell')) {
        const x = Math.round(parseFloat(span.style.left) / cw);
        const y = Math.round(parseFloat(span.style.top) / ch);
        if (grid[y] && x < cols) grid[y][x] = span.textContent.replace(/\u00a0/g, ' ');
      }
      return { grid, cols };
    };
    // Key i goes in the cell after the prompt ("$ ") and the i keys before it; the line wraps.
    const drawn = ({ grid, cols }, i) => {
      const at = 2 + i;
      const row = grid[Math.floor(at / cols)];
      return row && row[at % cols] === want[i];
    };
    const look = () => {
      if (!state.waiting.length) return;
      const v = visible();
      const done = state.waiting.filter((w) => drawn(v, w.i));
      if (!done.length) return;
      state.waiting = state.waiting.filter((w) => !done.includes(w));
      requestAnimationFrame(() => {
        const t = performance.now();
        for (const w of done) state.times[w.i] = t - w.t0;
      });
    };
    document.querySelector('.xterm-helper-textarea').addEventListener('keydown', (e) => {
      if (e.key.length !== 1 || state.next >= want.length) return;
      state.waiting.push({ i: state.next++, t0: performance.now() });
      // The prediction layer draws within this key's handling; the terminal when output comes.
      queueMicrotask(look);
      setTimeout(look, 0);
    }, { capture: true });
    new MutationObserver(look).observe(screenEl, { subtree: true, childList: true, characterData: true, attributes: true });
  }, typed);
}

// Types the text and Enter at the pace set; returns the key-to-glyph times and the layer's counts.
async function typeRun(world, page, mode) {
  await openSession(world, page, mode);
  const t = text();
  await watchGlyphs(page, t);
  const start = performance.now();
  for (let i = 0; i < t.length; i++) {
    const due = start + i * KEY_INTERVAL_MS;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    await page.keyboard.type(t[i]);
  }
  await sleep(KEY_INTERVAL_MS);
  await waitFor('every glyph drawn', () => page.evaluate((n) => window.__glyphs.times.filter((x) => x !== undefined).length === n, t.length), 10000, 50);
  const times = await page.evaluate(() => window.__glyphs.times);
  await page.keyboard.press('Enter');
  // Settled: nothing predicted left, the echo printed, the screen the same for half a second.
  let last = null;
  const screen = await waitFor('the screen to settle', async () => {
    const s = await read.terminal(page);
    const layer = await page.evaluate(() => document.querySelectorAll('.type-ahead span').length);
    const done = layer === 0 && s === last && s.includes('\nquick brown') === false && /\n\$ *\n?/.test(s);
    last = s;
    return done ? s : null;
  }, 15000, 500);
  const data = await page.evaluate(() => ({ ...(document.querySelector('.type-ahead')?.dataset || {}) }));
  return { times, screen, data };
}

const chromium = findChromium();
if (!chromium) {
  console.log(JSON.stringify({ bench: 'web_type_ahead', skipped: 'chromium is not installed' }));
  process.exit(0);
}
const world = new World({ binDir, webDir });
let browser;
let proxy;
try {
  await world.startRelay();
  await world.startDaemon();
  proxy = new DelayProxy({ host: '127.0.0.1', port: world.relayPort }, ONE_WAY_MS);
  await proxy.listen();
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  const page = await browser.newPage();
  await page.setViewport(PHONE);
  await page.goto(proxy.pageURL, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the pair screen', async () => (await read.screen(page)) === 'pair', 10000);
  const out = execFileSync(world.bin('ostrel-daemon'), ['pair', '--json', '--relay', proxy.url, '--name', 'testbox'], {
    env: { ...world.env, OSTREL_PHONE_HOST: '127.0.0.1' }, timeout: 10000,
  });
  await page.$eval('#link', (e, v) => { e.value = v; }, JSON.parse(out.toString()).link);
  await page.click('#pair');
  await waitFor('paired', async () => (await read.screen(page)) === 'sessions', 20000);

  const firstTerminal = await typeRun(world, page, 'auto');
  const predicted = await typeRun(world, page, 'auto');
  const plain = await typeRun(world, page, 'never');
  proxy.oneWayMs = 0;
  const loopback = await typeRun(world, page, 'auto');
  console.log(JSON.stringify({
    bench: 'web_type_ahead',
    round_trip_ms: 2 * ONE_WAY_MS,
    keystrokes: KEYS,
    keys_per_second: round(1000 / KEY_INTERVAL_MS),
    predicted_key_to_glyph_p50_ms: round(percentile(predicted.times, 50)),
    predicted_key_to_glyph_p99_ms: round(percentile(predicted.times, 99)),
    predicted_keys_over_50_ms: predicted.times.map((t, i) => [i, round(t)]).filter(([, t]) => t > 50),
    // The browser's first terminal on this computer: automatic mode shows nothing until a key's
    // echo has measured the round trip, so the keys typed before that echo wait for it.
    first_terminal_key_to_glyph_p50_ms: round(percentile(firstTerminal.times, 50)),
    first_terminal_key_to_glyph_p99_ms: round(percentile(firstTerminal.times, 99)),
    first_terminal_keys_over_50_ms: firstTerminal.times.map((t, i) => [i, round(t)]).filter(([, t]) => t > 50),
    first_terminal_p99_ms_after_first_echo: round(percentile(firstTerminal.times.slice(firstEcho(firstTerminal.times)), 99)),
    unpredicted_key_to_glyph_p50_ms: round(percentile(plain.times, 50)),
    unpredicted_key_to_glyph_p99_ms: round(percentile(plain.times, 99)),
    mispredictions_shown: Number(predicted.data.shownUndone || 0) + Number(firstTerminal.data.shownUndone || 0),
    misprediction_longest_shown_ms: Math.max(Number(predicted.data.longestShownUndoneMs || 0), Number(firstTerminal.data.longestShownUndoneMs || 0)),
    measured_round_trip_ms: Number(predicted.data.rttMs || 0),
    final_screen_identical: predicted.screen === plain.screen && firstTerminal.screen === plain.screen,
    loopback_key_to_glyph_p50_ms: round(percentile(loopback.times, 50)),
    loopback_key_to_glyph_p99_ms: round(percentile(loopback.times, 99)),
    loopback_predictions_showing: loopback.data.showing === 'true',
    loopback_measured_round_trip_ms: Number(loopback.data.rttMs || 0),
  }));
} catch (e) {
  console.log(JSON.stringify({ bench: 'web_type_ahead', error: String(e && e.message ? e.message : e) }));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (proxy) await proxy.close();
  await world.close();
}
