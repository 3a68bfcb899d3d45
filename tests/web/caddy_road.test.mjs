// The README's Caddy configuration in front of the real relay, the way a phone reaches it: the
// ```caddyfile block of README.md's section "A relay your phone can reach" with only its site
// address (relay.example.com becomes 127.0.0.1 on a free port) and its upstream port (9800 becomes
// the test relay's) changed, and test-only global options added (Caddy's own local CA instead of a public one, nothing installed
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
import {
  findChromium, freePort, launchBrowser, loadPuppeteer, onPath, PHONE, read, readmeCaddyfile, replaceOnce, spkiHash,
  startCaddy, waitFor, World,
} from './harness.mjs';

const [binDir, webDir, sourceDir] = process.argv.slice(2);

const chromium = findChromium();
const caddyBin = onPath('caddy');
if (!chromium || !caddyBin) {
  console.log(`SKIP: ${chromium ? 'caddy' : 'chromium'} is not installed (scripts/install-deps --test installs it)`);
  process.exit(77);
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
  await world.startRelay();

  const site = replaceOnce(
    replaceOnce(readmeCaddyfile(sourceDir, 'A relay your phone can reach'), 'relay.example.com', `127.0.0.1:${world.httpsPort}`),
    '127.0.0.1:9800', `127.0.0.1:${world.relayPort}`);
  let rootFile;
  let intermediateFile;
  ({ caddy, rootFile, intermediateFile } = await startCaddy(world, caddyBin, site, world.httpsPort));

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
