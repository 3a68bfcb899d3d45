// Shared by the browser tests and the browser benchmark: the real ostrel-relay and ostrel-daemon
// of a build in an isolated HOME and TMUX_TMPDIR on loopback, and Debian's chromium driven
// headless by puppeteer-core. Every wait is bounded.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM_CANDIDATES = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
export function findChromium() {
  return process.env.OSTREL_CHROMIUM || CHROMIUM_CANDIDATES.find((p) => existsSync(p)) || null;
}

// Chromium's path; without one the test is skipped (exit 77), as only then may it be.
export function chromiumOrSkip() {
  const chromium = findChromium();
  if (!chromium) {
    console.log('SKIP: chromium is not installed (scripts/install-deps installs it)');
    process.exit(77);
  }
  return chromium;
}

// puppeteer-core from the web client's node_modules (installed by scripts/install-deps).
export function loadPuppeteer(sourceDir) {
  const require = createRequire(join(sourceDir, 'web', 'package.json'));
  return require('puppeteer-core');
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `fn` until it returns a truthy value; throws naming `what` after `timeoutMs`.
export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    await sleep(stepMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

export class Child {
  constructor(program, args, env) {
    this.out = '';
    this.err = '';
    this.exited = null;
    this.proc = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.out += d));
    this.proc.stderr.on('data', (d) => (this.err += d));
    this.exit = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve((this.exited = { code, sig }))));
  }
  waitForErr(text, timeoutMs = 10000) {
    return waitFor(`"${text}" in the log`, () => this.err.includes(text), timeoutMs);
  }
  count(text) {
    return this.err.split(text).length - 1;
  }
  async stop(timeoutMs = 5000) {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const r = await this.exit;
    clearTimeout(t);
    return r;
  }
}

// One isolated world: HOME and TMUX_TMPDIR in a fresh directory, a relay and a daemon.
export class World {
  // relayArgs: more arguments for every start of the relay.
  constructor({ binDir, webDir, relayArgs = [] }) {
    this.binDir = binDir;
    this.webDir = webDir;
    this.relayArgs = relayArgs;
    this.root = mkdtempSync(join(tmpdir(), 'ostrel-web-'));
    this.home = join(this.root, 'home');
    this.tmuxDir = join(this.root, 'tmux');
    mkdirSync(this.home);
    mkdirSync(this.tmuxDir);
    this.env = { ...process.env, HOME: this.home, TMUX_TMPDIR: this.tmuxDir, ENV: '' };
    delete this.env.TMUX;
    this.relay = null;
    this.daemon = null;
  }

  bin(name) {
    return join(this.binDir, name);
  }

  async startRelay(port) {
    this.relayPort = port ?? this.relayPort ?? (await freePort());
    this.relay = new Child(this.bin('ostrel-relay'), ['--listen', `127.0.0.1:${this.relayPort}`, '--web', this.webDir, ...this.relayArgs], this.env);
    await this.relay.waitForErr('listening on');
  }

  get relayURL() {
    return `ws://127.0.0.1:${this.relayPort}`;
  }

  get pageURL() {
    return `http://127.0.0.1:${this.relayPort}/`;
  }

  async startDaemon({ waitConnected = true } = {}) {
    this.daemonPort = this.daemonPort ?? (await freePort());
    this.daemon = new Child(this.bin('ostrel-daemon'), [
      '--relay', this.relayURL, '--listen', `127.0.0.1:${this.daemonPort}`, '--token', 'tok',
      '--cmd', 'sh', '--name', 'testbox',
    ], this.env);
    if (waitConnected) await this.daemon.waitForErr('relay: connected to room ');
  }

  // `pair --json`'s answer: { link, room, url }. The relay listens on loopback here, so the page
  // address names loopback too instead of this computer's network address.
  pairCode() {
    const env = { ...this.env, OSTREL_PHONE_HOST: '127.0.0.1' };
    const out = execFileSync(this.bin('ostrel-daemon'), ['pair', '--json', '--relay', this.relayURL, '--name', 'testbox'], { env, timeout: 10000 });
    return JSON.parse(out.toString());
  }

  pairLink() {
    return this.pairCode().link;
  }

  tmux(args) {
    return execFileSync('tmux', args, { env: this.env, timeout: 10000 }).toString();
  }

  pairingFile() {
    return readFileSync(join(this.home, '.ostrel', 'pairing'), 'utf8');
  }

  async close() {
    if (this.daemon) await this.daemon.stop();
    if (this.relay) await this.relay.stop();
    try {
      this.tmux(['kill-server']);
    } catch {
      // no server
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

// `extraArgs` are added to chromium's command line.
export async function launchBrowser(puppeteer, chromium, extraArgs = []) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: [
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
    protocolTimeout: 30000,
  });
}

export const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };

// The page as a user sees it.
export const read = {
  message: (page) => page.$eval('#message', (e) => e.textContent),
  screen: (page) => page.evaluate(() => document.body.dataset.screen || ''),
  title: (page) => page.$eval('#title', (e) => e.textContent),
  size: (page) => page.$eval('#size', (e) => e.textContent),
  sessions: (page) => page.$$eval('#session-list li', (els) => els.map((e) => e.textContent)),
  // The visible rows of the terminal, as text.
  terminal: (page) => page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ')).join('\n') : '';
  }),
};

export async function typeInTerminal(page, text) {
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.type(text);
}
