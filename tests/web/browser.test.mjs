// The browser client in a real chromium against the real ostrel-relay and ostrel-daemon: pairing
// (good, expired, reused links and links to a relay that is not a WebSocket), the session list, a
// terminal that runs commands and follows the viewport and the message line, the key row and its
// scroll hints, selecting by touch and copying, reconnection after the relay restarts with what
// was typed meanwhile, the phone's Back between screens, a daemon that is not running, and two
// tabs that open at once with one key between them.
// Usage: node browser.test.mjs BIN_DIR WEB_DIR SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) only when chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  chromiumOrSkip, launchBrowser, loadPuppeteer, PHONE, read, sleep, typeInTerminal, waitFor, World,
} from './harness.mjs';

const [binDir, webDir, sourceDir, shotDir] = process.argv.slice(2);
const chromium = chromiumOrSkip();
mkdirSync(shotDir, { recursive: true });

let world;
let browser;
let page;
const problems = []; // page errors and policy violations

async function shot(name) {
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

// What a paste into the link field does: the text, then an input event.
async function fill(link, p = page) {
  await p.$eval('#link', (e, v) => {
    e.value = v;
    e.dispatchEvent(new Event('input', { bubbles: true }));
  }, link);
}

async function paste(link, p = page) {
  await fill(link, p);
  await p.click('#pair');
}

function watch(p) {
  p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  p.on('console', (m) => {
    // A relay that is down is expected here; the browser reports each failed WebSocket itself.
    if (/WebSocket connection to .* failed/.test(m.text())) return;
    if (m.type() === 'error' || /Content Security Policy/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  p.on('requestfailed', (r) => {
    if (!r.url().startsWith('ws')) problems.push(`request failed: ${r.url()}`);
  });
  p.on('request', (r) => {
    const u = new URL(r.url());
    if (u.hostname !== '127.0.0.1') problems.push(`request to another host: ${r.url()}`);
  });
}

before(async () => {
  world = new World({ binDir, webDir });
  await world.startRelay();
  await world.startDaemon();
  world.tmux(['new-session', '-d', '-s', 'work', '-x', '80', '-y', '24', 'sh']);
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  page = await browser.newPage();
  watch(page);
  await page.setViewport(PHONE);
  await page.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
  await browser.defaultBrowserContext().overridePermissions(new URL(world.pageURL).origin, [
    'clipboard-read', 'clipboard-write', 'clipboard-sanitized-write',
  ]);
});

after(async () => {
  if (browser) await browser.close();
  if (world) await world.close();
});

test('a page without pairings asks for a pair link and explains bad ones', async () => {
  await waitFor('the pair screen', async () => (await read.screen(page)) === 'pair');
  await paste('hello');
  await waitFor('the bad-link message', async () => /not a valid pair link \(not a pair link\)/.test(await read.message(page)));

  // The real link changed: its expiry moved into the past; its relay an http:// URL (the page's
  // own relay would still reach the daemon, but a link naming a relay no WebSocket can open is
  // not to be trusted or kept).
  const link = world.pairLink();
  const prefix = 'ostrel://pair?p=';
  const payload = JSON.parse(Buffer.from(link.slice(prefix.length), 'base64url').toString());
  const cases = [
    [{ exp: Math.floor(Date.now() / 1000) - 5 }, 'This pair link has expired'],
    [{ r: world.pageURL }, `This pair link's relay (“${world.pageURL}”) is not a ws:// or wss:// URL.`],
  ];
  for (const [change, message] of cases) {
    await paste(prefix + Buffer.from(JSON.stringify({ ...payload, ...change })).toString('base64url'));
    await waitFor(`the message "${message}"`, async () => (await read.message(page)).startsWith(message));
    assert.equal(await read.screen(page), 'pair');
  }
  assert.equal(world.daemon.count('relay: pair request'), 0, 'these links send nothing');
  assert.equal(world.daemon.count('relay: paired new phone'), 0, 'these links pair nothing');
});

test('pasting a pair link pairs, and the daemon logs the paired phone', async () => {
  const link = world.pairLink();
  await fill(link);
  assert.equal(await read.message(page), '', 'a new link clears the line about the last one');
  await shot('pair');
  await page.click('#pair');
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions', 15000);
  assert.match(await read.message(page), /Paired with “testbox”/);
  await world.daemon.waitForErr('relay: paired new phone ');
  const phoneKey = /relay: paired new phone (\S+)/.exec(world.daemon.err)[1];
  await world.daemon.waitForErr(`authenticated as ${phoneKey}`);
  assert.equal(await read.title(page), 'testbox');

  // The same link again: the window is gone, and the page says what that means.
  await page.click('#back');
  await waitFor('the computers screen', async () => (await read.screen(page)) === 'daemons');
  await page.click('#add-daemon');
  await waitFor('the pair screen', async () => (await read.screen(page)) === 'pair');
  const started = Date.now();
  await paste(link);
  await waitFor('the used-link message', async () => /did not accept this pair link: it has been used already/.test(await read.message(page)), 20000);
  assert.ok(Date.now() - started < 15000);
  await world.daemon.waitForErr('but no active pairing window');
  await page.click('#back');
  await waitFor('the computers screen', async () => (await read.screen(page)) === 'daemons');
  await page.click('#daemon-list li button');
});

test("the pairing code's address pairs from its fragment alone and leaves no fragment behind", async () => {
  // A phone that has paired nothing: its own browser context.
  const context = await browser.createBrowserContext();
  try {
    const phone = await context.newPage();
    watch(phone);
    await phone.setViewport(PHONE);
    const { url, link } = world.pairCode();
    assert.equal(url, `${world.pageURL}#${link.slice('ostrel://pair?p='.length)}`);
    await phone.goto(url, { waitUntil: 'load', timeout: 15000 });
    await waitFor('the sessions screen', async () => (await read.screen(phone)) === 'sessions', 15000);
    assert.match(await read.message(phone), /Paired with “testbox”/);
    assert.equal(await phone.evaluate(() => window.location.href), world.pageURL);
    // No history entry keeps the secret: Back shows the computers, still without a fragment.
    await phone.goBack();
    await waitFor('the computers screen', async () => (await read.screen(phone)) === 'daemons');
    assert.equal(await phone.evaluate(() => window.location.hash), '');
    assert.equal(world.daemon.count('relay: paired new phone'), 2);
  } finally {
    await context.close();
  }
});

test('the list shows the default session and a live tmux session', async () => {
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions');
  const items = await waitFor('two sessions', async () => {
    const s = await read.sessions(page);
    return s.length >= 2 && s.some((t) => t.startsWith('work')) ? s : null;
  }, 15000);
  assert.match(items[0], /^Ostrel session/, 'the default session comes first, as the daemon sends it');
  assert.ok(items.some((t) => t.startsWith('work')), items.join(' | '));
  await shot('sessions');

  // Pulling the list down refreshes it, and shows a session started meanwhile.
  world.tmux(['new-session', '-d', '-s', 'later', 'sh']);
  const box = await (await page.$('#session-list')).boundingBox();
  await page.touchscreen.touchStart(box.x + 100, box.y + 10);
  for (let dy = 20; dy <= 140; dy += 20) await page.touchscreen.touchMove(box.x + 100, box.y + 10 + dy);
  await page.touchscreen.touchEnd();
  await waitFor('the new session', async () => (await read.sessions(page)).some((t) => t.startsWith('later')), 15000);
});

async function runInTerminal(command, expect, timeoutMs = 10000) {
  await typeInTerminal(page, `${command}\r`);
  return waitFor(`"${expect}" in the terminal`, async () => {
    const text = await read.terminal(page);
    return text.includes(expect) ? text : null;
  }, timeoutMs);
}

// The size the shell sees, read from the terminal: "sz<n> ROWS COLS" (the command line itself
// shows "$(stty size)" instead of numbers).
async function sttySize() {
  const marker = `sz${Date.now() % 100000}`;
  const pattern = new RegExp(`${marker} (\\d+) (\\d+)`);
  await typeInTerminal(page, `echo ${marker} $(stty size)\r`);
  const m = await waitFor('the output of stty size', async () => pattern.exec(await read.terminal(page)));
  return { rows: Number(m[1]), cols: Number(m[2]) };
}

test('attach, run a command and follow the viewport', async () => {
  const buttons = await page.$$('#session-list li button');
  const titles = await read.sessions(page);
  await buttons[titles.findIndex((t) => t.startsWith('work'))].click();
  await waitFor('the terminal screen', async () => (await read.screen(page)) === 'terminal');
  await waitFor('the attach in the daemon log', () => world.daemon.err.includes('attached tmux:work ('));
  await waitFor('a prompt', async () => (await read.terminal(page)).trim().length > 0);
  await runInTerminal('echo $((1234 * 5678))', '7006652');
  await shot('terminal');

  // The terminal starts at the size the page shows; inside tmux the shell has one row less (the
  // status line).
  const shown = /^(\d+)×(\d+)$/.exec(await read.size(page));
  assert.ok(shown);
  assert.ok(world.daemon.err.includes(`attached tmux:work (${shown[1]}x${shown[2]})`), world.daemon.err);
  let size = await sttySize();
  assert.deepEqual(size, { cols: Number(shown[1]), rows: Number(shown[2]) - 1 });

  // A shorter viewport (as when the on-screen keyboard opens) gives fewer rows.
  await page.setViewport({ ...PHONE, height: 500 });
  await waitFor('fewer rows', async () => Number(/×(\d+)$/.exec(await read.size(page))[1]) < Number(shown[2]));
  const after = /^(\d+)×(\d+)$/.exec(await read.size(page));
  size = await waitFor('stty to follow', async () => {
    const s = await sttySize();
    return s.rows === Number(after[2]) - 1 ? s : null;
  });
  assert.equal(size.cols, Number(after[1]));
  await page.setViewport(PHONE);

  // The key row: Ctrl then "c" interrupts what is typed.
  await typeInTerminal(page, 'sleep 30');
  await page.evaluate(() => [...document.querySelectorAll('#keys button')].find((b) => b.textContent === 'Ctrl').click());
  await typeInTerminal(page, 'c');
  await runInTerminal('echo after-$((40 + 2))', 'after-42');
});

// Where the terminal's rows, its last row and the key row are on the page.
function terminalLayout() {
  return page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    const rows = [...document.querySelectorAll('.xterm-rows > div')];
    return {
      viewport: { width: window.innerWidth, height: window.innerHeight },
      message: document.querySelector('#message').textContent,
      rows: Number(/×(\d+)$/.exec(document.querySelector('#size').textContent)[1]),
      screen: box(document.querySelector('.xterm-screen')),
      lastRow: { ...box(rows[rows.length - 1]), text: rows[rows.length - 1].textContent },
      keyRow: box(document.querySelector('#keys')),
      keys: [...document.querySelectorAll('#keys button')].map((b) => ({ label: b.textContent, ...box(b) })),
    };
  });
}

async function tapKey(label) {
  await page.evaluate((l) => [...document.querySelectorAll('#keys button')].find((b) => b.textContent === l).click(), label);
}

function copyShowsSelection() {
  return page.evaluate(() => [...document.querySelectorAll('#keys button')].find((b) => b.textContent === 'Copy').classList.contains('ready'));
}

test('a message line above the terminal leaves its last rows and the key row on screen', async () => {
  const rowsOf = async () => Number(/×(\d+)$/.exec(await read.size(page))[1]);
  const rowsBefore = await rowsOf();
  // Copy with nothing selected says how to select: a message line on the terminal screen.
  await tapKey('Copy');
  await waitFor('the message line', async () => /Press and hold on text in the terminal to select it/.test(await read.message(page)));
  // The line goes after 3 s: the layout is read while it shows, once tmux has drawn its status
  // line at the new size.
  const layout = await waitFor('the terminal above the key row with the line shown', async () => {
    const l = await terminalLayout();
    return l.message && l.screen.bottom <= l.keyRow.top + 0.5 && /\[work\]/.test(l.lastRow.text) ? l : null;
  }, 5000);
  await shot('terminal-message');
  const { viewport, keyRow } = layout;
  assert.ok(keyRow.top >= 0 && keyRow.bottom <= viewport.height + 0.5 && keyRow.left >= 0 && keyRow.right <= viewport.width + 0.5, JSON.stringify(layout));
  for (const k of layout.keys) assert.ok(k.top >= keyRow.top && k.bottom <= viewport.height + 0.5, `key ${k.label} off screen: ${JSON.stringify(k)}`);
  assert.ok(layout.lastRow.bottom <= keyRow.top + 0.5, JSON.stringify(layout));
  assert.ok(layout.rows < rowsBefore, `${layout.rows} rows with the line, ${rowsBefore} without`);

  // When the line goes, the terminal takes the room back.
  await waitFor('the line gone and the rows back', async () => (await read.message(page)) === '' && (await rowsOf()) === rowsBefore, 8000);
  await waitFor('the status line last again, above the key row', async () => {
    const l = await terminalLayout();
    return l.lastRow.bottom <= l.keyRow.top + 0.5 && /\[work\]/.test(l.lastRow.text);
  }, 5000);
});

test('the key row shows that it scrolls while it has more keys at an edge', async () => {
  const hints = () => page.evaluate(() => {
    const row = document.querySelector('#keys');
    const shown = (id) => {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      return !el.hidden && r.width > 0 && r.height > 0;
    };
    return { more: row.scrollWidth > row.clientWidth, left: shown('keys-left'), right: shown('keys-right') };
  });
  const scrollTo = (to) => page.$eval('#keys', (row, t) => {
    row.scrollLeft = t === 'end' ? row.scrollWidth : 0;
  }, to);
  assert.deepEqual(await hints(), { more: true, left: false, right: true }, 'at 390 px the keys do not fit');
  await scrollTo('end');
  await waitFor('the hint at the start only', async () => {
    const h = await hints();
    return !h.right && h.left;
  }, 3000);
  await scrollTo('start');
  await waitFor('the hint at the end again', async () => {
    const h = await hints();
    return h.right && !h.left;
  }, 3000);
});

test('a long press selects the word under the finger, a drag extends it, and Copy copies it', async () => {
  await page.bringToFront();
  await runInTerminal('echo alpha; echo bravo-$((6 * 7)) charlie delta', 'bravo-42 charlie delta');
  // Where the cells are and what each row shows. A message line (as "Copied.") moves the rows,
  // so this is read with none shown.
  const readGrid = () => page.evaluate(() => {
    const r = document.querySelector('.xterm-screen').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.xterm-rows > div')].map((e) => e.textContent.replace(/\u00a0/g, ' '));
    const [, cols, n] = /^(\d+)×(\d+)$/.exec(document.querySelector('#size').textContent).map(Number);
    return { left: r.left, top: r.top, cw: r.width / cols, ch: r.height / n, rows };
  });
  let grid;
  const at = (line, text) => {
    const row = grid.rows.findIndex((t) => t.startsWith(line));
    assert.ok(row >= 0, `"${line}" on screen:\n${grid.rows.join('\n')}`);
    const col = grid.rows[row].indexOf(text) + 1;
    return { x: grid.left + (col + 0.5) * grid.cw, y: grid.top + (row + 0.5) * grid.ch };
  };
  const cases = [
    // [what, the line, the word pressed, the word dragged to (or none), what is copied]
    ['a word', 'bravo-42 charlie', 'charlie', null, 'charlie'],
    ['a drag over the words after it', 'bravo-42 charlie', 'bravo', 'delta', 'bravo-42 charlie delta'],
    ['a drag back to the line before', 'bravo-42 charlie', 'charlie', 'alpha', 'alpha\nbravo-42 charlie'],
  ];
  for (const [what, line, pressed, dragTo, copied] of cases) {
    await waitFor('no message line', async () => (await read.message(page)) === '', 8000);
    grid = await readGrid();
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    const from = at(line, pressed);
    await page.touchscreen.touchStart(from.x, from.y);
    await sleep(800);
    if (dragTo) {
      const to = dragTo === 'alpha' ? at('alpha', 'alpha') : at(line, dragTo);
      for (let i = 1; i <= 5; i++) await page.touchscreen.touchMove(from.x + ((to.x - from.x) * i) / 5, from.y + ((to.y - from.y) * i) / 5);
    }
    await page.touchscreen.touchEnd();
    if (what === 'a drag over the words after it') await shot('touch-selection');
    assert.ok(await copyShowsSelection(), `${what}: Copy shows a selection`);
    await tapKey('Copy');
    const got = await waitFor(`${what}: the clipboard written`, async () => {
      const text = await page.evaluate(() => navigator.clipboard.readText());
      return text !== 'before' ? text : null;
    }, 5000);
    assert.equal(got.replace(/[ ]+$/gm, ''), copied, what);
    assert.equal(await read.message(page), 'Copied.');
  }
  // A tap clears the selection, as a click does.
  await waitFor('no message line', async () => (await read.message(page)) === '', 8000);
  grid = await readGrid();
  const tap = at('alpha', 'alpha');
  await page.touchscreen.tap(tap.x, tap.y);
  await waitFor('the selection cleared', async () => !(await copyShowsSelection()), 3000);
});

test('the terminal comes back after the relay restarts, with what was typed meanwhile', async () => {
  const connected = world.daemon.count('relay: connected to room ');
  await world.relay.stop();
  await waitFor('the lost-connection line', async () => /Connection lost|Cannot reach the relay/.test(await read.message(page)), 10000);
  // Typed while the relay is away: kept, and the line says so.
  await typeInTerminal(page, 'echo back-$((40+2))\r');
  await waitFor('the offline line', async () => /20 keys will be sent when the connection is back\.$/.test(await read.message(page)), 5000);
  // A paste too long to keep is dropped, and the line says that too.
  await page.$eval('.xterm-helper-textarea', (ta) => {
    const data = new DataTransfer();
    data.setData('text/plain', `echo ${'x'.repeat(5000)}`);
    ta.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await waitFor('the dropped line', async () => /Typed too much while offline: the rest was dropped\. 20 keys will be sent/.test(await read.message(page)), 5000);
  await shot('terminal-offline');
  await world.startRelay(world.relayPort);
  await waitFor('the daemon back in its room', () => world.daemon.count('relay: connected to room ') > connected, 20000);
  await waitFor('the keys typed meanwhile run', async () => (await read.terminal(page)).includes('back-42'), 30000);
  assert.match(await read.message(page), /^Back online: sent the first 20 keys typed while offline; the rest was dropped\.$/);
  assert.ok(!(await read.terminal(page)).includes('xxxxxxxxxx'), 'the dropped paste was not sent');
  await waitFor('the page back', async () => !/Connection lost|Cannot reach|Trying again|offline/.test(await read.message(page)), 30000);
  await runInTerminal('echo again-$((300 + 33))', 'again-333', 15000);
});

test("the phone's Back goes from the terminal to the sessions to the computers, and Forward returns", async () => {
  const title = await read.title(page);
  const attached = world.daemon.count('attached tmux:work (');
  const cases = [
    ['back', 'sessions'],
    ['back', 'daemons'],
    ['forward', 'sessions'],
    ['forward', 'terminal'],
  ];
  for (const [how, screen] of cases) {
    await page.evaluate((h) => (h === 'back' ? history.back() : history.forward()), how);
    await waitFor(`the ${screen} screen after ${how}`, async () => (await read.screen(page)) === screen, 5000);
  }
  assert.equal(await read.title(page), title);
  await waitFor('the attach in the daemon log', () => world.daemon.count('attached tmux:work (') > attached, 15000);
  await runInTerminal('echo forward-$((7 * 11))', 'forward-77', 15000);
});

test('a daemon that is not running is reported within seconds', async () => {
  await world.daemon.stop();
  const started = Date.now();
  await waitFor('the offline line', async () => /“testbox” is offline/.test(await read.message(page)), 8000);
  const inTerminal = Date.now() - started;

  // A fresh page (same browser storage) opening this computer says the same.
  const fresh = await browser.newPage();
  watch(fresh);
  await fresh.setViewport(PHONE);
  const opened = Date.now();
  await fresh.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the offline line on a fresh page', async () => /“testbox” is offline/.test(await read.message(fresh)), 8000);
  const onOpen = Date.now() - opened;
  page = fresh;
  await shot('offline');
  console.log(`# offline reported after ${inTerminal} ms in the terminal, ${onOpen} ms on a fresh page`);

  // Back again when the daemon is.
  await world.startDaemon();
  await page.click('#refresh');
  await waitFor('sessions again', async () => (await read.sessions(page)).some((t) => t.startsWith('work')), 15000);
});

test('two tabs opening at once for the first time end with one key', async () => {
  // A fresh browser profile: nothing stored for the origin yet.
  const context = await browser.createBrowserContext();
  try {
    // One page of the origin makes the database; then its key is taken away and the key store
    // held in a readwrite transaction, so that the first reads of the next two pages wait
    // together, as those of two tabs opening at the same moment do.
    const holder = await context.newPage();
    watch(holder);
    await holder.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
    await waitFor('the pair screen in the first page', async () => (await read.screen(holder)) === 'pair');
    await holder.evaluate(() => new Promise((resolve, reject) => {
      const open = indexedDB.open('ostrel');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const tx = open.result.transaction('keys', 'readwrite');
        const keys = tx.objectStore('keys');
        keys.delete('phone');
        // A transaction lives while it has requests: keep asking until released.
        const hold = () => {
          if (!window.releaseKeys) keys.get('phone').onsuccess = hold;
        };
        hold();
        tx.oncomplete = () => {
          window.keysReleased = true;
        };
        resolve();
      };
    }));

    const tabs = [await context.newPage(), await context.newPage()];
    for (const tab of tabs) {
      watch(tab);
      await tab.setViewport(PHONE);
    }
    await Promise.all(tabs.map((tab) => tab.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 })));
    // Time for both to ask for the key; neither has one yet, so neither shows a screen.
    await sleep(500);
    for (const tab of tabs) assert.equal(await read.screen(tab), '', 'no screen before the key');
    await holder.evaluate(() => {
      window.releaseKeys = true;
    });
    await waitFor('the key store released', () => holder.evaluate(() => window.keysReleased === true));
    for (const tab of tabs) await waitFor('the pair screen in a tab', async () => (await read.screen(tab)) === 'pair');

    // Each tab pairs with the key it holds; the daemon names that key.
    const paired = [];
    for (const tab of tabs) {
      // A tab in the background does not answer the test's calls.
      await tab.bringToFront();
      const before = world.daemon.count('relay: paired new phone ');
      await paste(world.pairLink(), tab);
      await waitFor('the sessions screen in a tab', async () => (await read.screen(tab)) === 'sessions', 15000);
      await waitFor('the pairing in the daemon log', () => world.daemon.count('relay: paired new phone ') > before);
      paired.push([...world.daemon.err.matchAll(/relay: paired new phone (\S+)/g)].pop()[1]);
    }
    const stored = await holder.evaluate(() => new Promise((resolve, reject) => {
      const open = indexedDB.open('ostrel');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const get = open.result.transaction('keys', 'readonly').objectStore('keys').get('phone');
        get.onerror = () => reject(get.error);
        get.onsuccess = () => resolve(btoa(String.fromCharCode(...new Uint8Array(get.result.pub))));
      };
    }));
    const storedKey = stored.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    assert.deepEqual(paired, [storedKey, storedKey], 'both tabs hold the stored key');
  } finally {
    await context.close();
  }
});

test('a damaged key or computer record is reported or left out, never replaced', async () => {
  const context = await browser.createBrowserContext();
  try {
    const tab = await context.newPage();
    watch(tab);
    await tab.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
    await waitFor('the pair screen', async () => (await read.screen(tab)) === 'pair');
    // A key of 5 bytes, and beside it a computer without its key and one whose relays are text.
    const put = (key, daemons) => tab.evaluate((k, ds) => new Promise((resolve, reject) => {
      const open = indexedDB.open('ostrel');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const tx = open.result.transaction(['keys', 'daemons'], 'readwrite');
        if (k) tx.objectStore('keys').put({ priv: new Uint8Array(k), pub: new Uint8Array(k) }, 'phone');
        for (const d of ds) tx.objectStore('daemons').put({ ...d, dPub: d.dPub && new Uint8Array(d.dPub) });
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
      };
    }), key, daemons);
    const good = new Array(32).fill(7);
    await put(null, [
      { id: 'no-key', name: 'broken', relays: [world.relayURL], pairedAt: 1, lastUsed: 3 },
      { id: 'text-relays', name: 'odd', dPub: good, relays: world.relayURL, pairedAt: 1, lastUsed: 2 },
      { id: 'fine', name: 'fine', dPub: new Array(32).fill(8), relays: [world.relayURL], pairedAt: 1, lastUsed: 1 },
    ]);
    // As a new visit: without the history entry, which would show the screen it was on.
    await tab.evaluate(() => history.replaceState(null, ''));
    await tab.reload({ waitUntil: 'load' });
    await waitFor('the computers', async () => (await read.screen(tab)) === 'daemons');

    const names = await tab.$$eval('#daemon-list li .title', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['odd', 'fine']);

    await put([1, 2, 3, 4, 5], []);
    await tab.reload({ waitUntil: 'load' });
    await waitFor('the damaged key line', async () => /key kept in this browser is damaged/.test(await read.message(tab)));
    assert.equal(await read.screen(tab), '');
    const kept = await tab.evaluate(() => new Promise((resolve) => {
      indexedDB.open('ostrel').onsuccess = (e) => {
        e.target.result.transaction('keys').objectStore('keys').get('phone').onsuccess = (g) => resolve(g.target.result.pub.length);
      };
    }));
    assert.equal(kept, 5, 'the damaged key is still there');
  } finally {
    await context.close();
  }
});

test('the page made no request elsewhere, broke no policy and threw nothing', () => {
  assert.deepEqual(problems, []);
});
