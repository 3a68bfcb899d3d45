// The README's Caddy configuration in front of the real relay, the way a phone reaches it: the
// ```caddyfile block of README.md with only its site address (relay.example.com becomes
// 127.0.0.1 on a free port) and its upstream port (9800 becomes the test relay's) changed, and
// test-only global options added (Caddy's own local CA instead of a public one, nothing installed
// into trust stores, no admin endpoint, loopback only, free ports, every file under the test's
// HOME). The real caddy runs it; the real daemon reaches the relay through it over wss://
// (trusting Caddy's local root through SSL_CERT_FILE), and chromium at phone size opens the
// pairing code's https:// address through it, is a secure context, pairs over wss:// through it
// and lists the daemon's sessions. Chromium trusts Caddy's local CA through
// --ignore-certificate-errors-spki-list with the SPKI hash of the CA's intermediate certificate:
// the flag matches only certificates the server presents, and Caddy presents the leaf and the
// intermediate, not the root.
// Usage: node caddy_road.test.mjs BIN_DIR WEB_DIR SOURCE_DIR
// Exits 77 (skipped) only when caddy or chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { get as httpsGet } from 'node:https';
import { delimiter, join } from 'node:path';
import { Child, findChromium, freePort, launchBrowser, loadPuppeteer, PHONE, read, waitFor, World } from './harness.mjs';

const [binDir, webDir, sourceDir] = process.argv.slice(2);

function onPath(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(delimiter)) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  return null;
}

const chromium = findChromium();
const caddyBin = onPath('caddy');
if (!chromium || !caddyBin) {
  console.log(`SKIP: ${chromium ? 'caddy' : 'chromium'} is not installed (scripts/install-deps installs it)`);
  process.exit(77);
}

// The one fenced block of README.md whose info string is "caddyfile".
function readmeCaddyfile() {
  const readme = readFileSync(join(sourceDir, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```caddyfile\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.equal(blocks.length, 1, 'README.md has exactly one ```caddyfile block');
  return blocks[0];
}

// `text` with the one occurrence of `from` replaced by `to`.
function replaceOnce(text, from, to) {
  assert.equal(text.split(from).length - 1, 1, `the README's Caddyfile names ${from} once:\n${text}`);
  return text.replace(from, to);
}

// SHA-256 of a PEM certificate's SubjectPublicKeyInfo, base64: what chromium's SPKI list takes.
function spkiHash(pemFile) {
  const key = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}

// The answer to GET `url`, verifying the server against `ca` only: { status, body }, or the
// error's message.
function fetchVerified(url, ca) {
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

// The relay, its daemon and its phone, all through Caddy's port.
class BehindCaddy extends World {
  get relayURL() {
    return `wss://127.0.0.1:${this.httpsPort}`;
  }

  get pageURL() {
    return `https://127.0.0.1:${this.httpsPort}/`;
  }
}

let world;
let caddy;
let browser;
let page;
const problems = [];

// Caddy must not outlive the test even when it ends without running `after`.
process.on('exit', () => {
  if (caddy && !caddy.exited) caddy.proc.kill('SIGKILL');
});

before(async () => {
  world = new BehindCaddy({ binDir, webDir });
  world.httpsPort = await freePort();
  const httpPort = await freePort();
  await world.startRelay();

  // Every file Caddy writes (its CA, certificates, autosaved configuration) stays in HOME.
  const caddyHome = join(world.home, 'caddy');
  mkdirSync(caddyHome, { recursive: true });
  const caddyEnv = {
    ...world.env,
    XDG_DATA_HOME: join(world.home, '.local', 'share'),
    XDG_CONFIG_HOME: join(world.home, '.config'),
  };
  const site = replaceOnce(
    replaceOnce(readmeCaddyfile(), 'relay.example.com', `127.0.0.1:${world.httpsPort}`),
    '127.0.0.1:9800', `127.0.0.1:${world.relayPort}`);
  const config = `{
	admin off
	local_certs
	skip_install_trust
	auto_https disable_redirects
	default_bind 127.0.0.1
	http_port ${httpPort}
	https_port ${world.httpsPort}
	storage file_system ${join(caddyHome, 'data')}
}

${site}`;
  const configFile = join(caddyHome, 'Caddyfile');
  writeFileSync(configFile, config);
  caddy = new Child(caddyBin, ['run', '--config', configFile, '--adapter', 'caddyfile'], caddyEnv);

  // Ready when the relay's page comes through Caddy, verified against Caddy's local root (Caddy
  // answers what it does not route with an empty 200: the body must be the page).
  const rootFile = join(caddyHome, 'data', 'pki', 'authorities', 'local', 'root.crt');
  const intermediateFile = join(caddyHome, 'data', 'pki', 'authorities', 'local', 'intermediate.crt');
  await waitFor("Caddy's local root", () => existsSync(rootFile) && existsSync(intermediateFile), 20000);
  const root = readFileSync(rootFile);
  try {
    const page = readFileSync(join(webDir, 'index.html'), 'utf8');
    await waitFor('the page through Caddy', async () => {
      const got = await fetchVerified(world.pageURL, root);
      return got.status === 200 && got.body === page;
    }, 20000);
  } catch (e) {
    throw new Error(`${e.message}\ncaddy's log:\n${caddy.err}`);
  }

  world.env.SSL_CERT_FILE = rootFile;
  await world.startDaemon();
  world.tmux(['new-session', '-d', '-s', 'work', '-x', '80', '-y', '24', 'sh']);

  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium, [
    `--ignore-certificate-errors-spki-list=${spkiHash(intermediateFile)}`,
  ]);
});

after(async () => {
  if (browser) await browser.close();
  if (caddy) await caddy.stop();
  if (world) await world.close();
});

test("the pairing code's https:// address opens through Caddy, pairs over wss:// and lists the sessions", async () => {
  const { url, link } = world.pairCode();
  assert.equal(url, `${world.pageURL}#${link.slice('ostrel://pair?p='.length)}`);

  page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('request', (r) => {
    if (new URL(r.url()).origin !== new URL(world.pageURL).origin) problems.push(`request elsewhere: ${r.url()}`);
  });
  await page.setViewport(PHONE);
  const res = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
  assert.equal(res.status(), 200);
  assert.equal(res.securityDetails()?.protocol().startsWith('TLS'), true, 'the page came over TLS');

  // What the camera, a service worker and notifications need.
  const context = await page.evaluate(() => ({
    protocol: window.location.protocol,
    secure: window.isSecureContext,
    serviceWorker: 'serviceWorker' in navigator,
    camera: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
  }));
  assert.deepEqual(context, { protocol: 'https:', secure: true, serviceWorker: true, camera: true });

  // The link's relay is Caddy's wss:// address: the page reaches the daemon only through it.
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions', 20000);
  assert.match(await read.message(page), /Paired with “testbox”/);
  await world.daemon.waitForErr('relay: paired new phone ');
  const items = await waitFor('the tmux session in the list', async () => {
    const s = await read.sessions(page);
    return s.some((t) => t.startsWith('work')) ? s : null;
  }, 15000);
  assert.match(items[0], /^Ostrel session/);
  // Over https:// from another host's address the app's service worker registers, as on a phone.
  await waitFor('the service worker to be active', () => page.evaluate(async () => {
    const reg = await navigator.serviceWorker.getRegistration();
    return Boolean(reg && reg.active && reg.active.state === 'activated');
  }), 15000);
  assert.deepEqual(problems, []);
});
