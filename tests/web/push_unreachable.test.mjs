// The Notifications switch when the browser's push service cannot be reached, in a real chromium
// against the real relay (with Web Push on) and daemon: the browser's PushManager.subscribe is
// replaced by one that never answers, as a browser with no push service reachable does. The
// switch is greyed out while it waits, the wait ends with a line that says why, and the switch
// is usable again: once the push service answers, turning it on registers the subscription.
// Usage: node push_unreachable.test.mjs BIN_DIR WEB_DIR SOURCE_DIR
// Exits 77 (skipped) only when chromium is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  chromiumOrSkip, launchBrowser, loadPuppeteer, PHONE, read, waitFor, World,
} from './harness.mjs';

const [binDir, webDir, sourceDir] = process.argv.slice(2);
const chromium = chromiumOrSkip();

let world;
let browser;
let page;
const problems = [];

// Runs in the page before its own scripts: subscribe() never settles until the test sets
// window.pushServiceBack, then answers with a subscription to an endpoint that is never posted
// to here; getSubscription() has none until then.
function unreachablePushService() {
  if (!window.PushManager) return;
  let made = null;
  PushManager.prototype.subscribe = function subscribe(options) {
    window.subscribeCalls = (window.subscribeCalls || 0) + 1;
    if (!window.pushServiceBack) return new Promise(() => {});
    made = {
      endpoint: 'https://push.example.org/stand-in/1',
      options: { userVisibleOnly: true, applicationServerKey: options.applicationServerKey },
      toJSON: () => ({ endpoint: made.endpoint, expirationTime: null, keys: { p256dh: 'BPub', auth: 'QUJD' } }),
      unsubscribe: async () => true,
    };
    return Promise.resolve(made);
  };
  PushManager.prototype.getSubscription = async function getSubscription() {
    return made;
  };
}

const devices = () => {
  const f = join(world.home, '.ostrel', 'devices');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
};
const notifySwitch = () => page.$eval('#notify', (e) => ({ checked: e.checked, disabled: e.disabled }));

before(async () => {
  world = new World({ binDir, webDir });
  world.relayArgs = ['--state', join(world.root, 'relay-state'), '--vapid-subject', 'mailto:ops@example.org'];
  delete world.env.STATE_DIRECTORY;
  await world.startRelay();
  await world.startDaemon();
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
  page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.setViewport(PHONE);
  await page.evaluateOnNewDocument(unreachablePushService);
  await browser.defaultBrowserContext().overridePermissions(new URL(world.pageURL).origin, ['notifications']);
  await page.goto(world.pairCode().url, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the sessions of the paired computer', async () => (await read.screen(page)) === 'sessions' && (await read.sessions(page)).length > 0, 20000);
});

after(async () => {
  if (browser) await browser.close();
  if (world) await world.close();
});

test('a subscription that never comes ends with a line, and the switch works again', async () => {
  await page.click('#notify');
  await waitFor('the subscription asked for', () => page.evaluate(() => window.subscribeCalls === 1), 15000);
  assert.deepEqual(await notifySwitch(), { checked: true, disabled: true }, 'greyed out while it waits');
  const line = await waitFor('the line that the wait ended', async () => {
    const m = await read.message(page);
    return /^Notifications could not be turned on/.test(m) ? m : null;
  }, 40000);
  assert.match(line, /push service took longer than 20 s/);
  assert.deepEqual(await notifySwitch(), { checked: false, disabled: false });
  assert.deepEqual(devices(), []);

  // The push service answers again: the same switch turns notifications on.
  await page.evaluate(() => {
    window.pushServiceBack = true;
  });
  await page.click('#notify');
  await waitFor('a web push token in the devices file', () => devices().some((t) => t.startsWith('webpush:')), 15000);
  await waitFor('the switch on', async () => {
    const s = await notifySwitch();
    return s.checked && !s.disabled;
  });
  assert.match(await read.message(page), /^Notifications on/);
});

test('the page threw nothing', () => {
  assert.deepEqual(problems, []);
});
