// The Notifications switch of a computer's sessions screen: on asks the browser's permission,
// subscribes with the key of the computer's relay and gives the computer the subscription as its
// device token; off ends the subscription. After each connection a computer whose switch is on
// is given the browser's current subscription when it has not had that one yet. Each stops with
// the signal of the sessions screen it began on.
import { innerDeviceToken } from './protocol/inner.js';
import { unbase64url } from './protocol/bytes.js';
import { currentSubscription, pushSupport, resubscribe, subscribe, subscriptionToken, unsubscribe } from './push.js';
import { say, ui } from './page.js';
import { state, updateDaemon } from './screens.js';

const VAPID_TIMEOUT_MS = 3000;

export function showNotifySwitch() {
  ui.notify.checked = Boolean(state.daemon && state.daemon.notify);
  ui.notify.disabled = false;
  ui.notifyHint.hidden = true;
}

function notifyHint(text) {
  ui.notifyHint.textContent = text;
  ui.notifyHint.hidden = !text;
}

// The relay's push key, asked over the open connection to this computer.
async function relayPushKey(conn) {
  const key = await conn.vapidKey(VAPID_TIMEOUT_MS);
  if (!key) throw new Error(`the relay (${conn.relay}) does not send notifications`);
  return unbase64url(key);
}

// Gives the computer this browser's subscription as its device token, and remembers which.
async function sendSubscription(conn, sub) {
  if (!conn.send(innerDeviceToken(subscriptionToken(sub)))) throw new Error(`the connection to “${conn.daemon.name}” was lost; pull to refresh and try again`);
  await updateDaemon(conn.daemon.id, { notify: true, pushEndpoint: sub.endpoint });
}

// connection(): the sessions screen's connection to the computer as it is when asked.
export async function turnNotificationsOn(signal, connection) {
  const support = pushSupport();
  if (!support.ok) {
    ui.notify.checked = false;
    notifyHint(support.why);
    return;
  }
  notifyHint('');
  // Asked first, while the tap still counts as the user's: browsers ask only then.
  const permission = await Notification.requestPermission();
  if (signal.aborted) return;
  if (permission !== 'granted') {
    ui.notify.checked = false;
    say('Notifications are blocked for this page. Allow them in the browser’s site settings, then turn the switch on again.');
    return;
  }
  const conn = connection();
  if (!conn || !conn.isOpen) {
    ui.notify.checked = false;
    say(`Not connected to “${state.daemon.name}”. Pull to refresh, then turn Notifications on again.`);
    return;
  }
  ui.notify.disabled = true;
  try {
    const sub = await subscribe(await relayPushKey(conn));
    if (signal.aborted) return;
    await sendSubscription(conn, sub);
    say(`Notifications on: “${state.daemon.name}” will tell this phone when the assistant is done or needs input.`, 'ok', 5000);
  } catch (e) {
    if (signal.aborted) return;
    ui.notify.checked = false;
    say(`Notifications could not be turned on: ${e.message || e}.`);
  } finally {
    if (!signal.aborted) ui.notify.disabled = false;
  }
}

// Off ends the browser's subscription, so the push service tells the relay it is gone. Computers
// whose switch stays on get a new subscription, sent to each on its next connection.
export async function turnNotificationsOff(signal) {
  ui.notify.disabled = true;
  try {
    const { id } = state.daemon;
    await updateDaemon(id, { notify: false, pushEndpoint: null });
    const others = state.daemons.some((d) => d.notify && d.id !== id);
    if (others) await resubscribe();
    else await unsubscribe();
    if (!signal.aborted) say(`Notifications off for “${state.daemon.name}”.`, 'ok', 3000);
  } catch (e) {
    if (!signal.aborted) say(`Notifications could not be turned off: ${e.message || e}.`);
  } finally {
    if (!signal.aborted) ui.notify.disabled = false;
  }
}

// After each connection: a computer whose switch is on gets the browser's current subscription
// when it has not had that one yet (it is new, or the push service replaced it).
export async function syncPush(conn, signal) {
  const daemon = state.daemon;
  if (!daemon.notify || !pushSupport().ok) return;
  const sub = await currentSubscription();
  if (sub && sub.endpoint === daemon.pushEndpoint) return;
  if (Notification.permission !== 'granted') {
    await updateDaemon(daemon.id, { notify: false, pushEndpoint: null });
    if (!signal.aborted) showNotifySwitch();
    return;
  }
  const fresh = await subscribe(await relayPushKey(conn), { keepOther: true });
  if (signal.aborted) return;
  if (!fresh) {
    // The browser's one subscription answers to another relay's key.
    await updateDaemon(daemon.id, { notify: false, pushEndpoint: null });
    showNotifySwitch();
    say(`Notifications for “${daemon.name}” are off: this browser takes them from one relay at a time, and another computer’s relay has them now.`, 'info');
    return;
  }
  await sendSubscription(conn, fresh);
}
