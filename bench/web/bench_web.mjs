// The browser client through the relay on loopback, beside ostrel-phone in the same run: open ->
// first terminal output, and keystroke echo p50/p99. Prints one JSON line.
// Usage: node bench_web.mjs BIN_DIR WEB_DIR SOURCE_DIR
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import {
  findChromium, launchBrowser, loadPuppeteer, PHONE, read, waitFor, World,
} from '../../tests/web/harness.mjs';

const [binDir, webDir, sourceDir] = process.argv.slice(2);
const KEYSTROKES = 60; // per client
const LINE = 30; // characters typed before the line is cleared
const OPENS = 5; // per client

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}
const round = (x) => Math.round(x * 1000) / 1000;
const letter = (i) => String.fromCharCode(97 + (i % 26));

// ostrel-phone attach with piped standard input and output.
class PhoneAttach {
  constructor(world, stateDir, target) {
    this.out = '';
    this.t0 = performance.now();
    this.firstOutput = null;
    this.proc = spawn(world.bin('ostrel-phone'), ['--state', stateDir, 'attach', '--cols', '80', '--rows', '24', target], { env: world.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => {
      if (this.firstOutput === null) this.firstOutput = performance.now() - this.t0;
      this.out += d;
    });
  }
  async echo(ch) {
    const start = performance.now();
    const before = this.out.length;
    this.proc.stdin.write(ch);
    await waitFor(`echo of ${ch}`, () => this.out.slice(before).includes(ch), 5000, 0.5);
    return performance.now() - start;
  }
  async close() {
    this.proc.stdin.end();
    this.proc.kill('SIGTERM');
    await new Promise((r) => this.proc.on('exit', r));
  }
}

async function benchPhone(world, link) {
  const stateDir = join(world.root, 'phone-state');
  await new Promise((resolve, reject) => {
    const p = spawn(world.bin('ostrel-phone'), ['--state', stateDir, 'pair', link], { env: world.env, stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`ostrel-phone pair exited ${code}`))));
  });
  const opens = [];
  for (let i = 0; i < OPENS; i++) {
    const a = new PhoneAttach(world, stateDir, 'tmux:bench');
    await waitFor('first output', () => a.firstOutput !== null, 10000, 0.5);
    opens.push(a.firstOutput);
    await a.close();
  }
  const a = new PhoneAttach(world, stateDir, 'tmux:bench');
  await waitFor('first output', () => a.firstOutput !== null, 10000, 0.5);
  await new Promise((r) => setTimeout(r, 500));
  const echoes = [];
  for (let i = 0; i < KEYSTROKES; i++) {
    if (i % LINE === 0) a.proc.stdin.write('\x15'); // Ctrl-U: an empty line again
    echoes.push(await a.echo(letter(i)));
  }
  await a.close();
  return { opens, echoes };
}

async function benchBrowser(world, browser, link) {
  const page = await browser.newPage();
  await page.setViewport(PHONE);
  await page.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the pair screen', async () => (await read.screen(page)) === 'pair', 10000);
  await page.$eval('#link', (e, v) => { e.value = v; }, link);
  await page.click('#pair');
  await waitFor('paired', async () => (await read.screen(page)) === 'sessions', 15000).catch(async (e) => {
    throw new Error(`${e.message}; the page said: ${await read.message(page)}`);
  });
  await page.close();

  // Open: a fresh page load of the paired computer, to the session's first output.
  const opens = [];
  let p;
  for (let i = 0; i < OPENS; i++) {
    p = await browser.newPage();
    await p.setViewport(PHONE);
    const t0 = performance.now();
    await p.goto(world.pageURL, { waitUntil: 'load', timeout: 15000 });
    await waitFor('the bench session', async () => (await read.sessions(p)).some((t) => t.startsWith('bench')), 15000, 2);
    const titles = await read.sessions(p);
    await (await p.$$('#session-list li button'))[titles.findIndex((t) => t.startsWith('bench'))].click();
    await waitFor('first output', async () => (await read.terminal(p)).trim().length > 0, 10000, 2);
    opens.push(performance.now() - t0);
    if (i < OPENS - 1) await p.close();
  }
  // Echo: from the key's arrival in the page (keydown) to the character drawn in the terminal.
  await new Promise((r) => setTimeout(r, 500));
  await p.focus('.xterm-helper-textarea');
  const echoes = [];
  let typed = '';
  for (let i = 0; i < KEYSTROKES; i++) {
    if (i % LINE === 0) {
      await p.keyboard.down('Control');
      await p.keyboard.press('u');
      await p.keyboard.up('Control');
      typed = '';
      await waitFor('an empty line', async () => !(await read.terminal(p)).includes(`$ ${letter(i - 1)}`), 5000, 2).catch(() => {});
    }
    const ch = letter(i);
    typed += ch;
    await p.evaluate((want) => {
      window.__echo = undefined;
      const rows = document.querySelector('.xterm-rows');
      const ta = document.querySelector('.xterm-helper-textarea');
      let t0 = null;
      ta.addEventListener('keydown', () => { t0 = performance.now(); }, { capture: true, once: true });
      const obs = new MutationObserver(() => {
        if (t0 !== null && rows.textContent.replace(/\u00a0/g, ' ').includes(`$ ${want}`)) {
          obs.disconnect();
          window.__echo = performance.now() - t0;
        }
      });
      obs.observe(rows, { subtree: true, childList: true, characterData: true });
    }, typed);
    await p.keyboard.press(ch);
    await p.waitForFunction(() => window.__echo !== undefined, { polling: 'mutation', timeout: 5000 });
    echoes.push(await p.evaluate(() => window.__echo));
  }
  await p.close();
  return { opens, echoes };
}

const chromium = findChromium();
if (!chromium) {
  console.log(JSON.stringify({ bench: 'web_client', skipped: 'chromium is not installed' }));
  process.exit(0);
}
const world = new World({ binDir, webDir });
let browser;
try {
  await world.startRelay();
  await world.startDaemon();
  world.tmux(['new-session', '-d', '-s', 'bench', '-x', '80', '-y', '24', 'env', 'PS1=$ ', 'sh']);
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  const phone = await benchPhone(world, world.pairLink());
  const web = await benchBrowser(world, browser, world.pairLink());
  console.log(JSON.stringify({
    bench: 'web_client',
    opens: OPENS,
    keystrokes: KEYSTROKES,
    browser_open_to_first_output_p50_ms: round(percentile(web.opens, 50)),
    browser_open_to_first_output_max_ms: round(Math.max(...web.opens)),
    browser_echo_p50_ms: round(percentile(web.echoes, 50)),
    browser_echo_p99_ms: round(percentile(web.echoes, 99)),
    phone_open_to_first_output_p50_ms: round(percentile(phone.opens, 50)),
    phone_open_to_first_output_max_ms: round(Math.max(...phone.opens)),
    phone_echo_p50_ms: round(percentile(phone.echoes, 50)),
    phone_echo_p99_ms: round(percentile(phone.echoes, 99)),
  }));
} catch (e) {
  console.log(JSON.stringify({ bench: 'web_client', error: String(e && e.message ? e.message : e) }));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await world.close();
}
