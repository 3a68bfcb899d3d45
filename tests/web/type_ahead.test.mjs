// Typing prediction in a real chromium against the real ostrel-relay and ostrel-daemon, with the
// browser behind a link of 150 ms round trip (delay_proxy.mjs): once a key's echo has come, keys
// show at once and are confirmed by their echo; a terminal opened at a password prompt never draws
// a typed character; wrong predictions (cat -v, a password prompt, less, a wrapped line, a
// resize while typing) leave the screen exactly as it is without prediction; Backspace and the
// arrows across predicted and confirmed text, a burst faster than the round trip; and the
// computer receives exactly the bytes typed.
// Usage: node type_ahead.test.mjs BIN_DIR WEB_DIR SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) only when chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  chromiumOrSkip, launchBrowser, loadPuppeteer, openShellSession, PHONE, read, sleep, waitFor, World,
} from './harness.mjs';
import { DelayProxy } from './delay_proxy.mjs';

const [binDir, webDir, sourceDir, shotDir] = process.argv.slice(2);
const chromium = chromiumOrSkip();
mkdirSync(shotDir, { recursive: true });

const ONE_WAY_MS = 75;

let world;
let proxy;
let browser;
let page;
const problems = [];
let sessions = 0;

before(async () => {
  world = new World({ binDir, webDir });
  await world.startRelay();
  await world.startDaemon();
  proxy = new DelayProxy({ host: '127.0.0.1', port: world.relayPort }, ONE_WAY_MS);
  await proxy.listen();
  writeFileSync(join(world.home, 'lines.txt'), Array.from({ length: 200 }, (_, i) => `line ${i + 1} of the file`).join('\n'));
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.setViewport(PHONE);
  await page.goto(proxy.pageURL, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the pair screen', async () => (await read.screen(page)) === 'pair');
  // The link names the slow way in: the page reaches the relay through the proxy only.
  const out = execFileSync(world.bin('ostrel-daemon'), ['pair', '--json', '--relay', proxy.url, '--name', 'testbox'], {
    env: { ...world.env, OSTREL_PHONE_HOST: '127.0.0.1' }, timeout: 10000,
  });
  await page.$eval('#link', (e, v) => {
    e.value = v;
  }, JSON.parse(out.toString()).link);
  await page.click('#pair');
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions', 20000);
});

after(async () => {
  if (browser) await browser.close();
  if (proxy) await proxy.close();
  if (world) await world.close();
});

// A fresh bash session attached in the terminal with the given prediction setting; returns its
// name. `options`: { command, ready } as openShellSession takes them.
async function openSession(mode, style = 'dim', options = {}) {
  const name = `s${++sessions}-${mode}`;
  await openShellSession(world, page, name, mode, style, options);
  return name;
}

// The typed keys in the prediction layer at the next frame, and the terminal's rows.
const nextFrame = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
  const layer = document.querySelector('.type-ahead');
  const rows = document.querySelector('.xterm-rows').textContent.replace(/\u00a0/g, ' ');
  resolve({ typed: layer ? [...layer.querySelectorAll('.typed')].map((e) => e.textContent).join('') : '', rows });
})));

// What the prediction layer shows: the predicted keys, every cell drawn, and its counters.
function overlay() {
  return page.evaluate(() => {
    const layer = document.querySelector('.type-ahead');
    if (!layer) return { typed: '', cells: 0, data: {} };
    return {
      typed: [...layer.querySelectorAll('.typed')].map((e) => e.textContent).join(''),
      cells: layer.querySelectorAll('span').length,
      data: { ...layer.dataset },
    };
  });
}

// Keys as written in the cases: text, and {BS} {LEFT} {RIGHT} {ENTER} {^X} {RESIZE} {UNRESIZE}.
async function typeKeys(keys, delayMs = 0, onKey = null) {
  for (const part of keys.split(/(\{[^}]+\})/).filter(Boolean)) {
    const special = /^\{(.+)\}$/.exec(part);
    if (!special) {
      for (const ch of part) {
        await page.keyboard.type(ch);
        if (onKey) await onKey(ch);
        if (delayMs) await sleep(delayMs);
      }
      continue;
    }
    const k = special[1];
    if (k === 'RESIZE' || k === 'UNRESIZE') {
      await page.setViewport(k === 'RESIZE' ? { ...PHONE, width: 300 } : PHONE);
      await sleep(300);
    } else if (k.startsWith('^')) {
      await page.keyboard.down('Control');
      await page.keyboard.press(k[1].toLowerCase());
      await page.keyboard.up('Control');
    } else {
      await page.keyboard.press({ BS: 'Backspace', LEFT: 'ArrowLeft', RIGHT: 'ArrowRight', ENTER: 'Enter' }[k]);
    }
    if (onKey) await onKey(k);
    if (delayMs) await sleep(delayMs);
  }
}

// The terminal once the output has settled: nothing predicted is left, and the screen is the same
// over half a second.
async function settled() {
  let last = null;
  return waitFor('the screen to settle', async () => {
    const o = await overlay();
    const screen = await read.terminal(page);
    const done = o.cells === 0 && screen === last;
    last = screen;
    return done ? screen : null;
  }, 15000, 500);
}

// Types `keys` and then `then` into a fresh session with the setting `mode`: the settled screen,
// and the most predicted keys shown at once after each key of `keys`.
async function run(mode, setup, keys, then, delayMs) {
  await openSession(mode);
  if (setup) {
    await typeKeys(setup);
    await sleep(800);
  }
  let most = 0;
  await typeKeys(keys, delayMs, async () => {
    most = Math.max(most, (await overlay()).typed.length);
  });
  if (then) await typeKeys(then, delayMs);
  const screen = await settled();
  return { screen, most, data: (await overlay()).data };
}

test('after the first echo keys show in the frame they are typed, are confirmed, and the screen ends as without prediction', async () => {
  await openSession('always');
  const command = 'echo $((1234*5678))';
  // A terminal just opened shows nothing until the echo of a key typed in it has come.
  await page.keyboard.type(command[0]);
  assert.equal((await nextFrame()).typed, '', 'the first key waits for its echo');
  await waitFor('the echo of the first key', async () => (await read.terminal(page)).startsWith(`$ ${command[0]}`));
  let early = 0;
  for (let i = 1; i < command.length; i++) {
    const ch = command[i];
    await page.keyboard.type(ch);
    // In the next frame: the key is in the prediction layer, and mostly not yet on the screen.
    const seen = await nextFrame();
    assert.ok(seen.typed.endsWith(ch === ' ' ? '\u00a0' : ch), `"${ch}" shown at once (layer: "${seen.typed}")`);
    if (!seen.rows.includes(`$ ${command.slice(0, i + 1)}`)) early += 1;
  }
  const typedLine = await waitFor('every key confirmed', async () => {
    const o = await overlay();
    const screen = await read.terminal(page);
    return o.cells === 0 && screen.startsWith('$ echo $((1234*5678))') ? screen : null;
  });
  assert.ok(typedLine);
  await typeKeys('{ENTER}');
  await waitFor('the product', async () => (await read.terminal(page)).includes('\n7006652'));
  const withPrediction = await settled();
  const data = (await overlay()).data;
  console.log(`# ${early} of ${command.length - 1} keys shown before their echo; round trip measured ${data.rttMs} ms`);
  assert.equal(data.shownUndone, '0', 'no prediction was wrong');

  await openSession('never');
  await typeKeys(`${command}{ENTER}`, 40, async () => {
    assert.equal((await overlay()).cells, 0, 'nothing is predicted with the setting at never');
  });
  await waitFor('the product', async () => (await read.terminal(page)).includes('\n7006652'));
  assert.equal(await settled(), withPrediction);

  // Automatic mode in a new terminal of this computer: its first key waits for its echo, which
  // measures the link (150 ms); from the next key on predictions show.
  await openSession('auto');
  await page.keyboard.type('e');
  assert.equal((await nextFrame()).typed, '', 'the first key of a new terminal waits for its echo');
  await waitFor('the echo of e', async () => (await read.terminal(page)).startsWith('$ e') && (await overlay()).cells === 0);
  await page.keyboard.type('c');
  const second = await nextFrame();
  assert.equal(second.typed, 'c', 'the second key shown at once in automatic mode');
  assert.ok(!second.rows.includes('$ ec'), 'before its echo');
  await typeKeys('{^C}');
});

// A terminal opened on a session already waiting at a password prompt: the page watches the
// prediction layer on every change and every frame while seven keys are typed and for a while
// after, and no typed character is ever in it.
test('a terminal opened at a password prompt never draws a typed character', async () => {
  const prompt = '[sudo] password for me: ';
  for (const mode of ['always', 'auto']) {
    await openSession(mode, 'dim', {
      command: `clear; IFS= read -rs -p "${prompt}" pw; echo; echo "got-\${#pw}"`, ready: prompt.trimEnd(),
    });
    await page.evaluate(() => {
      window.predictedSeen = [];
      const look = () => {
        const typed = [...document.querySelectorAll('.type-ahead .typed')].map((e) => e.textContent).join('');
        if (typed) window.predictedSeen.push(typed);
      };
      window.predictionWatch = new MutationObserver(look);
      window.predictionWatch.observe(document.querySelector('.xterm-screen'), { childList: true, subtree: true, characterData: true });
      const frame = () => {
        look();
        if (window.predictionWatch) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    // Spaces and the prompt's own last characters included: text already left of the cursor is
    // not the echo of a key.
    await typeKeys(' me: hu', 40);
    await sleep(1500);
    const seen = await page.evaluate(() => {
      window.predictionWatch.disconnect();
      window.predictionWatch = null;
      return window.predictedSeen;
    });
    assert.deepEqual(seen, [], `${mode}: typed characters drawn at the password prompt`);
    assert.equal((await read.terminal(page)).split('\n')[0].trimEnd(), prompt.trimEnd(), `${mode}: nothing echoed`);
    await typeKeys('{ENTER}');
    await waitFor('the password read', async () => (await read.terminal(page)).includes('\ngot-7'));
  }
});

// [what, typed first, the keys watched, typed after them, what the settled screen must show]
const cases = [
  ['control characters in cat -v', 'cat -v{ENTER}', 'ab{^G}cd{^A}ef{ENTER}gh{ENTER}', '{^C}', /\^Gcd\^Aef/],
  ['a password prompt', 'read -s -p "Password: " pw{ENTER}', 'hunter2', '{ENTER}echo got-$(printf %s "$pw" | wc -c){ENTER}', /\ngot-7\n/],
  ['a full-screen program', 'less -S lines.txt{ENTER}', 'jj/line 17{ENTER}j', 'q', /\$ less -S lines\.txt\n\$ *\n/],
  ['a line that wraps at the right margin', null, `echo ${'wrapping'.repeat(8)}{ENTER}`, null, new RegExp(`\\n(wrapping){5}`)],
  ['a resize while typing', null, 'echo abcdefgh{RESIZE}ijklmn{ENTER}', '{UNRESIZE}', /\nabcdefghijklmn\n/],
  ['a key the line editor turns into another', `bind '"q":"Q"'{ENTER}e`, 'cho aqa{ENTER}', null, /\naQa\n/],
  ['Backspace and the arrows across predicted and confirmed text', 'echo a', 'bcdef{BS}{BS}{LEFT}{LEFT}XY{RIGHT}Z{ENTER}', null, /\nabXYcZd\n/],
  ['a burst of 40 keys faster than the round trip', 'e', `cho ${'burst'.repeat(7)}{ENTER}`, null, new RegExp(`\\n(burst){7}\\n`)],
];

test('wrong predictions are undone: the settled screen is the one typed without prediction', async () => {
  let shownUndone = 0;
  for (const [what, setup, keys, then, expect] of cases) {
    const burst = what.startsWith('a burst');
    const withPrediction = await run('always', setup, keys, then, burst ? 0 : 40);
    const without = await run('never', setup, keys, then, burst ? 0 : 40);
    assert.match(withPrediction.screen, expect, `${what}:\n${withPrediction.screen}`);
    assert.equal(withPrediction.screen, without.screen, what);
    if (what === 'a password prompt') assert.equal(withPrediction.most, 0, 'nothing typed at the password prompt showed');
    shownUndone += Number(withPrediction.data.shownUndone || 0);
    console.log(`# ${what}: at most ${withPrediction.most} keys predicted at once, ${withPrediction.data.shownUndone} shown and undone`);
  }
  console.log(`# ${shownUndone} predictions shown and undone over ${cases.length} cases`);
});

test('the computer receives exactly the bytes typed', async () => {
  const name = await openSession('always');
  // In raw mode the terminal echoes each byte as it is: letters, Backspace (which a terminal
  // ignores) and the arrows (which move its cursor).
  const keys = 'hello there{BS}{BS}{LEFT}{LEFT}{RIGHT}abc{ENTER}';
  const bytes = Buffer.from('hello there\x7f\x7f\x1b[D\x1b[D\x1b[Cabc\r', 'latin1');
  await typeKeys(`stty raw; head -c ${bytes.length} > typed.bin; stty sane{ENTER}`);
  await sleep(800);
  await typeKeys(keys, 30);
  await waitFor('the file written', () => {
    try {
      return readFileSync(join(world.home, 'typed.bin')).length === bytes.length;
    } catch {
      return false;
    }
  }, 10000);
  assert.deepEqual(readFileSync(join(world.home, 'typed.bin')), bytes);
  // tmux shows the same line as the page.
  await settled();
  const pane = world.tmux(['capture-pane', '-p', '-t', name]).replace(/\s+$/, '');
  assert.equal((await read.terminal(page)).replace(/\s+$/, ''), pane);
});

test('a screenshot with dimmed predictions before their echo, and after it; the setting is kept', async () => {
  // A slower link for the picture, so the predictions are still unconfirmed when it is taken;
  // the layer still showing them after the picture means the picture has them.
  let shown = '';
  for (let attempt = 0; attempt < 3 && !shown; attempt++) {
    await openSession('always');
    await typeKeys('e');
    await waitFor('the echo of e', async () => (await read.terminal(page)).startsWith('$ e'));
    proxy.oneWayMs = 300;
    await sleep(700);
    await typeKeys('cho predicted');
    await page.screenshot({ path: join(shotDir, 'type-ahead-predicted.png') });
    shown = (await overlay()).typed;
    proxy.oneWayMs = ONE_WAY_MS;
    await settled();
  }
  assert.ok(shown.length > 0, 'predictions were showing in the first screenshot');
  await page.screenshot({ path: join(shotDir, 'type-ahead-confirmed.png') });
  assert.match(await read.terminal(page), /^\$ echo predicted/);
  // The setting, on the sessions screen: kept in this browser across a reload.
  await page.click('#back');
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions');
  await page.select('#type-ahead', 'never');
  await page.select('#type-ahead-style', 'underline');
  await page.screenshot({ path: join(shotDir, 'type-ahead-setting.png') });
  await page.reload({ waitUntil: 'load' });
  await waitFor('the sessions screen after the reload', async () => (await read.screen(page)) === 'sessions', 15000);
  const kept = await page.evaluate(() => [document.querySelector('#type-ahead').value, document.querySelector('#type-ahead-style').value]);
  assert.deepEqual(kept, ['never', 'underline']);
});

test('the page threw nothing', () => {
  assert.deepEqual(problems, []);
});
