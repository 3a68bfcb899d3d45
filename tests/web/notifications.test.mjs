// Notifications on the phone in a real chromium, against the real relay and daemon: the page
// installs as an app (manifest, icons, service worker), the Notifications switch registers the
// browser's subscription with the daemon, a hook becomes an encrypted push to a push service
// stand-in and then a notification shown by the service worker, a notification's computer opens
// on its sessions, the app starts from its cache with the relay stopped, a browser without push
// (an iPhone's Safari outside the Home Screen) is told how to add the app, and a relay that sends
// no notifications offers no key, which the switch says.
//
// A real push service needs the internet, so two things stand in for it here: a loopback HTTP
// server that the relay is allowed to post to (--push-allow), and a replacement of the page's
// PushManager.subscribe that returns a subscription whose endpoint is that server and whose keys
// this test holds. What reaches the stand-in is decrypted with npm's http_ece and handed to the
// service worker with the DevTools protocol's ServiceWorker.deliverPushMessage, as a push service
// would deliver it.
// Usage: node notifications.test.mjs BIN_DIR WEB_DIR SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) only when chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createECDH, createPrivateKey, createPublicKey, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import {
  chromiumOrSkip, launchBrowser, loadPuppeteer, PHONE, read, waitFor, World,
} from './harness.mjs';

const [binDir, webDir, sourceDir, shotDir] = process.argv.slice(2);
const chromium = chromiumOrSkip();
mkdirSync(shotDir, { recursive: true });
const ece = createRequire(join(sourceDir, 'web', 'package.json'))('http_ece');
const b64u = (buf) => Buffer.from(buf).toString('base64url');
const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';

let world;
let service;
let browser;
let page;
let cdp;
let code; // the pairing code: { link, room, url }
const problems = [];

// The push service stand-in: answers 201 Created and keeps what was posted.
function pushService() {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ path: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(201).end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port })));
}

// The browser's subscription as the stand-in sees it: a key pair and an auth secret held here.
function browserSubscription(port) {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  const auth = randomBytes(16);
  return { endpoint: `http://127.0.0.1:${port}/push/phone-1`, ecdh, auth, p256dh: b64u(ecdh.getPublicKey()), authText: b64u(auth) };
}

// Runs in the page before its own scripts: PushManager's subscribe, getSubscription and the
// subscription's unsubscribe, kept in localStorage so that a reload keeps the subscription as a
// browser does. Each call is noted in window.pushCalls.
function replacePushManager(sub) {
  if (!window.PushManager) return;
  const stored = () => {
    const s = localStorage.getItem('test-subscription');
    return s ? JSON.parse(s) : null;
  };
  const key = (k) => btoa(String.fromCharCode(...new Uint8Array(k.buffer ? k.buffer.slice(k.byteOffset, k.byteOffset + k.byteLength) : k))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const unkey = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0)).buffer;
  const note = (call) => {
    const calls = JSON.parse(localStorage.getItem('test-push-calls') || '[]');
    calls.push(call);
    localStorage.setItem('test-push-calls', JSON.stringify(calls));
  };
  const subscription = (s) => ({
    endpoint: s.endpoint,
    options: { userVisibleOnly: true, applicationServerKey: unkey(s.key) },
    toJSON: () => ({ endpoint: s.endpoint, expirationTime: null, keys: { p256dh: sub.p256dh, auth: sub.auth } }),
    unsubscribe: async () => {
      note({ unsubscribe: s.endpoint });
      localStorage.removeItem('test-subscription');
      return true;
    },
  });
  PushManager.prototype.subscribe = async function subscribe(options) {
    const s = { endpoint: sub.endpoint, key: key(options.applicationServerKey) };
    note({ subscribe: s.key, userVisibleOnly: options.userVisibleOnly });
    localStorage.setItem('test-subscription', JSON.stringify(s));
    return subscription(s);
  };
  PushManager.prototype.getSubscription = async function getSubscription() {
    const s = stored();
    return s ? subscription(s) : null;
  };
}

const pushCalls = () => page.evaluate(() => JSON.parse(localStorage.getItem('test-push-calls') || '[]'));
const devices = () => {
  const f = join(world.home, '.ostrel', 'devices');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
};

function watch(p) {
  p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  p.on('console', (m) => {
    if (/WebSocket connection to .* failed/.test(m.text())) return;
    if (m.type() === 'error' || /Content Security Policy/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
}

async function shot(name, p = page) {
  await p.screenshot({ path: join(shotDir, `${name}.png`) });
}

// The relay's VAPID public key as the 65 bytes a subscription is made with, from its key file.
function relayPublicKey() {
  const pem = readFileSync(join(world.root, 'relay-state', 'vapid-key.pem'), 'utf8');
  const jwk = createPublicKey(createPrivateKey(pem)).export({ format: 'jwk' });
  return b64u(Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]));
}

async function postHook() {
  const token = readFileSync(join(world.home, '.ostrel', 'hook-token'), 'utf8').trim();
  const res = await fetch(`http://127.0.0.1:${world.daemonPort}/hook?token=${encodeURIComponent(token)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ hook_event_name: 'Stop', cwd: '/home/ana/app', transcript_path: '/x' }),
  });
  assert.equal(res.status, 204);
}

// The app's service worker, its showNotification() counting in self.testShown the notifications
// it has put on display. DevTools stays attached, which keeps the worker and the count alive.
async function countShows() {
  const target = await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().startsWith(world.pageURL), { timeout: 10000 });
  const worker = await target.worker();
  await worker.evaluate(() => {
    if (self.testShown !== undefined) return;
    self.testShown = 0;
    const reg = self.registration;
    const show = reg.showNotification.bind(reg);
    reg.showNotification = async (...args) => {
      await show(...args);
      self.testShown += 1;
    };
  });
  return worker;
}

let sub;
let registrationId = null;

before(async () => {
  service = await pushService();
  sub = browserSubscription(service.port);
  world = new World({ binDir, webDir });
  world.relayArgs = [
    '--state', join(world.root, 'relay-state'), '--vapid-subject', 'mailto:ops@example.org',
    '--push-allow', `127.0.0.1:${service.port}`,
  ];
  Object.assign(world.env, { NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' });
  delete world.env.STATE_DIRECTORY;
  await world.startRelay();
  await world.startDaemon();
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  page = await browser.newPage();
  watch(page);
  await page.setViewport(PHONE);
  await page.evaluateOnNewDocument(replacePushManager, { endpoint: sub.endpoint, p256dh: sub.p256dh, auth: sub.authText });
  await browser.defaultBrowserContext().overridePermissions(new URL(world.pageURL).origin, ['notifications']);
  cdp = await page.createCDPSession();
  cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
    const mine = registrations.find((r) => r.scopeURL === world.pageURL && !r.isDeleted);
    if (mine) registrationId = mine.registrationId;
  });
  await cdp.send('ServiceWorker.enable');
  code = world.pairCode();
  await page.goto(code.url, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the sessions of the paired computer', async () => (await read.screen(page)) === 'sessions' && (await read.sessions(page)).length > 0, 20000);
});

after(async () => {
  if (browser) await browser.close();
  if (service) service.server.close();
  if (world) await world.close();
});

test('the page installs as an app: a manifest with its icons, and a service worker that controls it', async () => {
  await waitFor('the service worker to be active', () => page.evaluate(async () => {
    const reg = await navigator.serviceWorker.getRegistration();
    return Boolean(reg && reg.active && reg.active.state === 'activated');
  }), 15000);
  const manifest = await cdp.send('Page.getAppManifest');
  assert.deepEqual(manifest.errors, []);
  const m = JSON.parse(manifest.data);
  assert.equal(m.display, 'standalone');
  const icons = m.icons.map((i) => `${i.sizes} ${i.purpose}`);
  for (const want of ['192x192 any', '512x512 any', '512x512 maskable']) assert.ok(icons.includes(want), icons.join(', '));
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  assert.deepEqual(installabilityErrors, []);
  // Every icon the manifest names is served as a PNG of its size.
  for (const icon of m.icons.filter((i) => i.type === 'image/png')) {
    const res = await fetch(new URL(icon.src, world.pageURL));
    assert.equal(res.headers.get('content-type'), 'image/png');
    const png = Buffer.from(await res.arrayBuffer());
    assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, icon.sizes);
  }
  assert.ok(registrationId, 'the service worker registration is known to DevTools');
});

test('the Notifications switch subscribes with the relay key and gives the daemon the subscription', async () => {
  assert.equal(await page.$eval('#notify', (e) => e.checked), false);
  await shot('notifications-switch-off');
  await page.click('#notify');
  await waitFor('a web push token in the devices file', () => devices().some((t) => t.startsWith('webpush:')), 15000);
  const tokens = devices();
  assert.equal(tokens.length, 1);
  assert.deepEqual(JSON.parse(Buffer.from(tokens[0].slice('webpush:'.length), 'base64url').toString('utf8')),
    { endpoint: sub.endpoint, p256dh: sub.p256dh, auth: sub.authText });
  // The subscription was made with the key of the relay that will send, asked over the room.
  const calls = await pushCalls();
  assert.deepEqual(calls, [{ subscribe: relayPublicKey(), userVisibleOnly: true }]);
  await waitFor('the switch on', () => page.$eval('#notify', (e) => e.checked && !e.disabled));
  assert.match(await read.message(page), /^Notifications on/);
  await world.daemon.waitForErr('registered push device webpush');
  await shot('notifications-switch-on');

  // A reload keeps the switch on and sends nothing new: the computer has this subscription.
  await page.reload({ waitUntil: 'load' });
  await waitFor('the sessions again', async () => (await read.sessions(page)).length > 0, 15000);
  assert.equal(await page.$eval('#notify', (e) => e.checked), true);
  assert.equal((await pushCalls()).length, 1);
  assert.equal(devices().length, 1);
});

test('a hook reaches the push service encrypted, and the service worker shows it as a notification', async () => {
  await postHook();
  await waitFor('the push at the stand-in', () => service.requests.length === 1, 20000);
  const req = service.requests[0];
  assert.equal(req.path, '/push/phone-1');
  const plain = ece.decrypt(req.body, { version: 'aes128gcm', privateKey: sub.ecdh, authSecret: sub.auth }).toString('utf8');
  const msg = JSON.parse(plain);
  assert.equal(msg.room, code.room);
  assert.equal(msg.body, 'Claude finished in app');

  // What the push service would hand the browser. The notifications are read once, after the
  // worker's showNotification() has resolved: chromium's getNotifications() deletes a stored
  // notification that is not on display yet when the read begins, so reading while one is being
  // shown loses it for good.
  const worker = await countShows();
  await cdp.send('ServiceWorker.deliverPushMessage', { origin: new URL(world.pageURL).origin, registrationId, data: plain });
  await waitFor('the notification shown', () => worker.evaluate(() => self.testShown === 1), 10000);
  const shown = await page.evaluate(async () => {
    const reg = await navigator.serviceWorker.getRegistration();
    const list = await reg.getNotifications();
    return list.map((n) => ({ title: n.title, body: n.body, tag: n.tag, room: n.data && n.data.room }));
  });
  assert.deepEqual(shown, [{ title: msg.title, body: 'Claude finished in app', tag: `ostrel-${code.room}`, room: code.room }]);
  assert.equal(msg.title, 'testbox');
});

test("a notification's computer opens on its sessions, and the address keeps nothing of it", async () => {
  // Where the notification's tap sends a window that was not open.
  await page.goto(`${world.pageURL}?open=${code.room}`, { waitUntil: 'load' });
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions' && (await read.title(page)) === 'testbox', 15000);
  assert.equal(new URL(page.url()).search, '');
});

test('a subscription the browser replaced is given to the computer on its next connection', async () => {
  // As a push service may do: the same keys, a new endpoint.
  const moved = `http://127.0.0.1:${service.port}/push/phone-1-renewed`;
  await page.evaluate((endpoint) => {
    const s = JSON.parse(localStorage.getItem('test-subscription'));
    localStorage.setItem('test-subscription', JSON.stringify({ ...s, endpoint }));
  }, moved);
  await page.click('#refresh');
  await waitFor('the renewed subscription in the devices file', () => devices().length === 2, 15000);
  assert.equal(JSON.parse(Buffer.from(devices()[1].slice('webpush:'.length), 'base64url').toString('utf8')).endpoint, moved);
  // Nothing was subscribed anew: the browser's subscription was sent as it is.
  assert.equal((await pushCalls()).length, 1);
});

test('turning the switch off ends the subscription in the browser', async () => {
  await waitFor('the switch', () => page.$eval('#notify', (e) => e.checked && !e.disabled), 10000);
  await page.click('#notify');
  await waitFor('the unsubscribe', async () => (await pushCalls()).some((c) => c.unsubscribe), 10000);
  assert.match(await read.message(page), /^Notifications off/);
  await page.reload({ waitUntil: 'load' });
  await waitFor('the sessions again', async () => (await read.sessions(page)).length > 0, 15000);
  assert.equal(await page.$eval('#notify', (e) => e.checked), false);
});

test('with the relay stopped the app still opens, from its cache, and says the relay cannot be reached', async () => {
  const connected = world.daemon.count('relay: connected to room ');
  await world.relay.stop();
  await page.reload({ waitUntil: 'load', timeout: 15000 });
  assert.equal(await read.title(page), 'testbox');
  await waitFor('the unreachable line', async () => /Cannot reach the relay/.test(await read.message(page)), 15000);
  assert.ok(await page.evaluate(() => Boolean(navigator.serviceWorker.controller)), 'the page is served by the service worker');
  await shot('offline-start');
  await world.startRelay();
  // Back for the next test: the daemon in its room again (its first connection's line is older).
  await waitFor('the daemon back in its room', () => world.daemon.count('relay: connected to room ') > connected, 30000);
});

test('a browser without push outside the Home Screen is told to add the app there first', async () => {
  const context = await browser.createBrowserContext();
  const phone = await context.newPage();
  watch(phone);
  try {
    await phone.setUserAgent(IPHONE_UA);
    await phone.setViewport(PHONE);
    await phone.evaluateOnNewDocument(() => {
      delete window.PushManager;
    });
    await phone.goto(world.pairCode().url, { waitUntil: 'load', timeout: 15000 });
    await waitFor('the sessions', async () => (await read.sessions(phone)).length > 0, 20000);
    await phone.click('#notify');
    const hint = await waitFor('the hint', () => phone.$eval('#notify-hint', (e) => (e.hidden ? null : e.textContent)), 5000);
    assert.match(hint, /Add to Home Screen/);
    assert.equal(await phone.$eval('#notify', (e) => e.checked), false);
    await shot('notifications-iphone-hint', phone);
  } finally {
    await context.close();
  }
});

test('a relay that sends no notifications offers no key, and the switch says so', async () => {
  // The relay as the tray and the package start it: without a VAPID subject.
  const connected = world.daemon.count('relay: connected to room ');
  await world.relay.stop();
  world.relayArgs = world.relayArgs.filter((a) => a !== '--vapid-subject' && a !== 'mailto:ops@example.org');
  await world.startRelay();
  await waitFor('the daemon back in its room', () => world.daemon.count('relay: connected to room ') > connected, 30000);
  await page.reload({ waitUntil: 'load' });
  await waitFor('the sessions again', async () => (await read.sessions(page)).length > 0, 15000);
  const calls = (await pushCalls()).length;
  assert.equal(await page.$eval('#notify', (e) => e.checked), false);
  await page.click('#notify');
  const said = await waitFor('the answer', async () => {
    const m = await read.message(page);
    return /^Notifications (on|could not)/.test(m) ? m : null;
  }, 15000);
  assert.match(said, /^Notifications could not be turned on: the relay \(.+\) does not send notifications/);
  await waitFor('the switch off and usable again', () => page.$eval('#notify', (e) => !e.checked && !e.disabled), 5000);
  // Nothing was subscribed: no browser subscription names a key that nobody signs with.
  assert.equal((await pushCalls()).length, calls);
  await shot('notifications-relay-without-push');
});

test('the pages broke no policy and threw nothing', () => {
  assert.deepEqual(problems, []);
});
