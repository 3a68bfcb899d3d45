// Notifications on this phone: the service worker, the browser's push subscription, and the device
// token each paired computer keeps for it. A browser has one subscription for the page, shared by
// every computer whose switch is on; each computer's record remembers which endpoint it was given
// last, so a new subscription is sent to each of them on its next connection.
import { base64url, utf8 } from './protocol/bytes.js';

const WEBPUSH_PREFIX = 'webpush:';
const READY_TIMEOUT_MS = 10000;
// A subscription is made by the browser's push service: without one reachable (no network to it,
// a browser built without one) the browser may never answer, so the wait ends here.
const SUBSCRIBE_TIMEOUT_MS = 20000;

// The device token of a subscription: "webpush:" and base64url, without padding, of the compact
// JSON {"endpoint","p256dh","auth"} in that order.
export function subscriptionToken(sub) {
  const j = typeof sub.toJSON === 'function' ? sub.toJSON() : sub;
  const keys = j.keys || {};
  if (typeof j.endpoint !== 'string' || typeof keys.p256dh !== 'string' || typeof keys.auth !== 'string') {
    throw new Error('the browser gave a subscription without its keys');
  }
  return WEBPUSH_PREFIX + base64url(utf8(JSON.stringify({ endpoint: j.endpoint, p256dh: keys.p256dh, auth: keys.auth })));
}

function isStandalone(win = globalThis) {
  const nav = win.navigator || {};
  return nav.standalone === true || Boolean(win.matchMedia && win.matchMedia('(display-mode: standalone)').matches);
}

// Whether this browser can take notifications for the page, and if not, the line that says why
// and what to do: { ok: true } or { ok: false, why }.
export function pushSupport(win = globalThis) {
  if (!win.isSecureContext) {
    return { ok: false, why: 'Notifications need this page over https:// (a relay behind HTTPS); over plain http:// the browser does not allow them.' };
  }
  const hasPush = 'PushManager' in win && win.navigator && 'serviceWorker' in win.navigator && 'Notification' in win;
  if (hasPush) return { ok: true };
  if (!isStandalone(win)) {
    return {
      ok: false,
      why: 'On an iPhone or iPad, notifications work only in the app on the Home Screen: tap Share, then “Add to Home Screen”, open Ostrel from there and turn Notifications on again.',
      addToHome: true,
    };
  }
  return { ok: false, why: 'This browser cannot show notifications for web apps.' };
}

// Registers the service worker once; its failures only cost the offline start and notifications.
let registration = null;
export function registerServiceWorker(nav = globalThis.navigator) {
  if (!registration) {
    registration = nav && nav.serviceWorker ? nav.serviceWorker.register('sw.js', { scope: './' }) : Promise.reject(new Error('no service workers in this browser'));
    registration.catch(() => {});
  }
  return registration;
}

function within(promise, ms, what) {
  let t;
  return Promise.race([promise, new Promise((_, reject) => (t = setTimeout(() => reject(new Error(`${what} took longer than ${ms / 1000} s`)), ms)))]).finally(() => clearTimeout(t));
}

async function pushManager() {
  await registerServiceWorker();
  const reg = await within(navigator.serviceWorker.ready, READY_TIMEOUT_MS, 'starting the service worker');
  return reg.pushManager;
}

function newSubscription(pm, key) {
  return within(pm.subscribe({ userVisibleOnly: true, applicationServerKey: key }), SUBSCRIBE_TIMEOUT_MS, 'subscribing with the browser’s push service');
}

function sameKey(sub, key) {
  const had = sub.options && sub.options.applicationServerKey;
  if (!had) return false;
  const a = new Uint8Array(had);
  return a.length === key.length && a.every((b, i) => b === key[i]);
}

// The page's subscription for the relay's key: the current one when it was made with that key,
// else a new one (a subscription answers only to the key it was made with). With keepOther, a
// subscription made with another key is kept and null returned.
export async function subscribe(vapidKey, { keepOther = false } = {}) {
  const pm = await pushManager();
  const had = await pm.getSubscription();
  if (had && sameKey(had, vapidKey)) return had;
  if (had && keepOther) return null;
  if (had) await had.unsubscribe();
  return newSubscription(pm, vapidKey);
}

// Replaces the page's subscription by a new one with the same key: the old endpoint is then gone
// for every computer that had it.
export async function resubscribe() {
  const pm = await pushManager();
  const had = await pm.getSubscription();
  if (!had) return null;
  const key = had.options && had.options.applicationServerKey;
  await had.unsubscribe();
  if (!key) return null;
  return newSubscription(pm, key);
}

export async function currentSubscription() {
  if (!pushSupport().ok) return null;
  try {
    return await (await pushManager()).getSubscription();
  } catch {
    return null;
  }
}

// Ends the page's subscription: its push service then answers the relay that it is gone, and the
// relay stops sending to it.
export async function unsubscribe() {
  const sub = await currentSubscription();
  if (sub) await sub.unsubscribe();
}
