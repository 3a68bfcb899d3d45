// Shared by the browser tests and the browser benchmark: the real ostrel-relay and ostrel-daemon
// of a build in an isolated HOME and TMUX_TMPDIR on loopback, and Debian's chromium driven
// headless by puppeteer-core. Every wait is bounded.
import { spawn, execFileSync } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { get as httpsGet } from 'node:https';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

export const CHROMIUM_CANDIDATES = ['/usr/bin/chromium', '/usr/bin/chromium-browser'];
export function findChromium() {
  return process.env.OSTREL_CHROMIUM || CHROMIUM_CANDIDATES.find((p) => existsSync(p)) || null;
}

// Chromium's path; without one the test is skipped (exit 77), as only then may it be.
export function chromiumOrSkip() {
  const chromium = findChromium();
  if (!chromium) {
    console.log('SKIP: chromium is not installed (scripts/install-deps --test installs it)');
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
  // The sessions listed, without the line that stands in for them while the list loads or failed
  // ("Connecting to …"): a click made while that line shows lands on a list about to move.
  sessions: (page) => page.$$eval('#session-list li:not(.empty)', (els) => els.map((e) => e.textContent)),
  // The visible rows of the terminal, as text.
  terminal: (page) => page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ')).join('\n') : '';
  }),
};

// Makes a fresh bash session `name` (prompt "$ ", no status line, whose clock would differ between
// two runs) and opens it in the page's terminal from the sessions screen, with the typing
// prediction setting `mode` and look `style`; returns once its prompt shows and the terminal has
// the keyboard. With `command`, that line is run in the session before it is opened, and the
// terminal is ready once one of its lines starts with `ready` (lines are read without their
// trailing blanks).
export async function openShellSession(world, page, name, mode, style = 'dim', { command = null, ready = '$ ' } = {}) {
  world.tmux(['new-session', '-d', '-s', name, '-x', '80', '-y', '24', '-c', world.home,
    'env', 'PS1=$ ', 'INPUTRC=/dev/null', 'HISTFILE=/dev/null', 'bash', '--norc', '--noprofile']);
  world.tmux(['set-option', '-t', name, 'status', 'off']);
  if (command) {
    world.tmux(['send-keys', '-t', name, '-l', command]);
    world.tmux(['send-keys', '-t', name, 'Enter']);
    await waitFor(`"${ready}" in session ${name}`, () => world.tmux(['capture-pane', '-p', '-t', name]).split('\n').some((l) => l.startsWith(ready)));
  }
  if ((await read.screen(page)) === 'terminal') {
    await page.click('#back');
    await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions');
  }
  await page.select('#type-ahead', mode);
  await page.select('#type-ahead-style', style);
  await page.click('#refresh');
  const titles = await waitFor(`session ${name} listed`, async () => {
    const t = await read.sessions(page);
    return t.some((x) => x.startsWith(name)) ? t : null;
  }, 15000);
  await (await page.$$('#session-list li button'))[titles.findIndex((t) => t.startsWith(name))].click();
  await waitFor('the terminal screen', async () => (await read.screen(page)) === 'terminal');
  await waitFor('the prompt', async () => (await read.terminal(page)).split('\n').some((l) => l.startsWith(ready)), 15000);
  await page.focus('.xterm-helper-textarea');
}

export async function typeInTerminal(page, text) {
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.type(text);
}

// The program `name` on PATH (or in `extraDirs`), or null.
export function onPath(name, extraDirs = []) {
  for (const dir of [...(process.env.PATH || '/usr/bin:/bin').split(delimiter), ...extraDirs]) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  return null;
}

// The one fenced block of README.md whose info string is "caddyfile" in the section under the
// heading `## section`.
export function readmeCaddyfile(sourceDir, section) {
  const readme = readFileSync(join(sourceDir, 'README.md'), 'utf8');
  const heading = `## ${section}\n`;
  const start = readme.indexOf(heading);
  if (start < 0) throw new Error(`README.md has no section "${section}"`);
  const next = readme.indexOf('\n## ', start + heading.length);
  const text = readme.slice(start, next < 0 ? undefined : next + 1);
  const blocks = [...text.matchAll(/^```caddyfile\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  if (blocks.length !== 1) throw new Error(`README.md's section "${section}" has ${blocks.length} \`\`\`caddyfile blocks, not one`);
  return blocks[0];
}

// `text` with the one occurrence of `from` replaced by `to`.
export function replaceOnce(text, from, to) {
  if (text.split(from).length - 1 !== 1) throw new Error(`the Caddyfile does not name ${from} exactly once:\n${text}`);
  return text.replace(from, to);
}

// SHA-256 of a PEM certificate's SubjectPublicKeyInfo, base64: what chromium's SPKI list takes.
export function spkiHash(pemFile) {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}

// The answer to GET `url`, verifying the server against `ca` only: { status, body }, or the
// error's message.
export function fetchVerified(url, ca) {
  return new Promise((resolve) => {
    const req = httpsGet(url, { ca, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', (e) => resolve(e.message));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve(e.message));
  });
}

// Debian's caddy running `site` (a Caddyfile site block) with test-only global options: Caddy's
// own local CA instead of a public one, nothing installed into trust stores, no admin endpoint,
// loopback only, free ports, every file under the world's HOME. Ready when the page of `webDir`
// comes through it over https:// on `httpsPort`, verified against Caddy's local root. Returns
// { caddy, rootFile, intermediateFile }.
export async function startCaddy(world, caddyBin, site, httpsPort) {
  const httpPort = await freePort();
  const caddyHome = join(world.home, 'caddy');
  mkdirSync(caddyHome, { recursive: true });
  const caddyEnv = {
    ...world.env,
    XDG_DATA_HOME: join(world.home, '.local', 'share'),
    XDG_CONFIG_HOME: join(world.home, '.config'),
  };
  const config = `{
	admin off
	local_certs
	skip_install_trust
	auto_https disable_redirects
	default_bind 127.0.0.1
	http_port ${httpPort}
	https_port ${httpsPort}
	storage file_system ${join(caddyHome, 'data')}
}

${site}`;
  const configFile = join(caddyHome, 'Caddyfile');
  writeFileSync(configFile, config);
  const caddy = new Child(caddyBin, ['run', '--config', configFile, '--adapter', 'caddyfile'], caddyEnv);

  // Caddy answers what it does not route with an empty 200: the body must be the page.
  const authority = join(caddyHome, 'data', 'pki', 'authorities', 'local');
  const rootFile = join(authority, 'root.crt');
  const intermediateFile = join(authority, 'intermediate.crt');
  try {
    await waitFor("Caddy's local root", () => existsSync(rootFile) && existsSync(intermediateFile), 20000);
    const root = readFileSync(rootFile);
    const page = readFileSync(join(world.webDir, 'index.html'), 'utf8');
    await waitFor('the page through Caddy', async () => {
      const got = await fetchVerified(`https://127.0.0.1:${httpsPort}/`, root);
      return got.status === 200 && got.body === page;
    }, 20000);
  } catch (e) {
    caddy.proc.kill('SIGKILL');
    throw new Error(`${e.message}\ncaddy's log:\n${caddy.err}`);
  }
  return { caddy, rootFile, intermediateFile };
}
