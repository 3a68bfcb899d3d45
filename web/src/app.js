// The browser phone client: pair with a computer's daemon, pick one of its sessions, and use
// the terminal, end to end encrypted through the relay. Every failure shows as one line in the
// message bar; no screen is ever left blank. Each screen is an entry in the browser's history,
// so the phone's Back goes from the terminal to the sessions to the computers.
import { loadOrCreatePhoneKey, listDaemons, saveDaemon, forgetDaemon } from './store.js';
import { AppError, connectToDaemon, pairWithLink, roomName } from './link.js';
import { innerAttach, innerDeviceToken, innerResize, innerTerminal } from './protocol/inner.js';
import { unbase64url } from './protocol/bytes.js';
import { currentSubscription, pushSupport, registerServiceWorker, resubscribe, subscribe, subscriptionToken, unsubscribe } from './push.js';
import { INNER_TERMINAL, PAIR_LINK_PREFIX } from './protocol/wire.js';
import { TerminalView } from './terminal_view.js';
import { QrScanner } from './qr_scan.js';

const RECONNECT_DELAYS_MS = [1000, 2000, 4000, 8000, 10000];
const PULL_DISTANCE_PX = 70;
// What is typed while the connection is away is kept up to this many bytes and sent when the
// terminal is back.
const OFFLINE_INPUT_LIMIT = 4096;
const VAPID_TIMEOUT_MS = 3000;

const $ = (id) => document.getElementById(id);
const ui = {
  back: $('back'), title: $('title'), size: $('size'), message: $('message'),
  screens: { daemons: $('daemons-screen'), pair: $('pair-screen'), sessions: $('sessions-screen'), terminal: $('terminal-screen') },
  daemonList: $('daemon-list'), addDaemon: $('add-daemon'),
  scan: $('scan'), camera: $('camera'), video: $('video'), stopScan: $('stop-scan'), link: $('link'), pair: $('pair'),
  pull: $('pull'), sessionList: $('session-list'), refresh: $('refresh'), forget: $('forget'),
  notify: $('notify'), notifyHint: $('notify-hint'),
  term: $('term'), keys: $('keys'), keyHints: { left: $('keys-left'), right: $('keys-right') },
};

const state = {
  key: null,
  daemons: [],
  daemon: null, // the daemon chosen
  link: null, // the current DaemonLink
  target: null, // the session attached in the terminal
  view: null, // the TerminalView
  screen: null,
  epoch: 0, // bumped on every screen change: work of an older screen stops
  scanner: null,
  // Input typed while the terminal had no connection: sent in order once it is back. Once
  // something did not fit, later input is dropped too, so what is sent is what was typed first.
  pending: { text: '', bytes: 0, keys: 0, dropped: false },
};

// ---- message line ----
let messageTimer = null;
function say(text, kind = 'error', clearAfterMs = 0) {
  clearTimeout(messageTimer);
  ui.message.textContent = text;
  ui.message.className = kind;
  if (clearAfterMs) messageTimer = setTimeout(() => say(''), clearAfterMs);
}
function explain(e) {
  return e instanceof AppError ? e.message : `Something went wrong: ${e && e.message ? e.message : e}`;
}

// ---- history ----
// Each screen's history entry: { screen, depth, daemonId?, session? }, where depth counts the
// screens below it (computers 0, sessions 1, terminal 2). The in-page Back goes back in the
// history while there is an entry of ours below, so both Backs do the same.
function remember(entry, how) {
  if (how === 'push') history.pushState(entry, '');
  else if (how === 'replace') history.replaceState(entry, '');
}

function depth() {
  return history.state && typeof history.state.depth === 'number' ? history.state.depth : 0;
}

// Shows the screen of a history entry (Back, Forward, or a reload).
async function visit(entry) {
  const s = entry || {};
  const daemon = state.daemons.find((d) => d.id === s.daemonId);
  if (s.screen === 'terminal' && daemon && s.session) {
    state.daemon = daemon;
    return showTerminal(s.session, 'none');
  }
  if ((s.screen === 'sessions' || s.screen === 'terminal') && daemon) return showSessions(daemon, { how: 'none' });
  if (s.screen === 'pair') return showPair('none');
  if (s.screen === 'daemons' && state.daemons.length) return showDaemons('none');
  return goHome();
}

// ---- screens ----
function show(name, title) {
  state.epoch += 1;
  state.screen = name;
  for (const [n, el] of Object.entries(ui.screens)) el.hidden = n !== name;
  ui.title.textContent = title;
  ui.back.hidden = name === 'daemons' || (name === 'pair' && state.daemons.length === 0);
  ui.size.hidden = name !== 'terminal';
  document.body.dataset.screen = name;
  return state.epoch;
}

function closeLink() {
  if (state.link) state.link.close();
  state.link = null;
}

function closeTerminal() {
  if (state.view) state.view.dispose();
  state.view = null;
  state.target = null;
  state.pending = { text: '', bytes: 0, keys: 0, dropped: false };
}

function stopScanner() {
  if (state.scanner) state.scanner.stop();
  state.scanner = null;
  ui.camera.hidden = true;
}

function leaveScreen() {
  stopScanner();
  closeLink();
  closeTerminal();
}

// The first screen: pairing when nothing is paired, the sessions of the only computer (with the
// computers below it in the history), or the computers.
async function goHome() {
  leaveScreen();
  state.daemons = await listDaemons();
  if (state.daemons.length === 0) return showPair('replace');
  if (state.daemons.length === 1) {
    remember({ screen: 'daemons', depth: 0 }, 'replace');
    return showSessions(state.daemons[0], { how: 'push' });
  }
  return showDaemons('replace');
}

function showDaemons(how) {
  leaveScreen();
  remember({ screen: 'daemons', depth: 0 }, how);
  show('daemons', 'Computers');
  ui.daemonList.replaceChildren(
    ...state.daemons.map((d) => item(d.name, `paired ${new Date(d.pairedAt).toLocaleDateString()} · ${d.relays[0]}`, () => showSessions(d, { how: 'push' }))),
  );
}

function showPair(how) {
  leaveScreen();
  remember({ screen: 'pair', depth: how === 'push' ? depth() + 1 : depth() }, how);
  show('pair', 'Pair a computer');
}

// ---- pairing ----
async function pair(text) {
  const epoch = state.epoch;
  ui.pair.disabled = true;
  say('Pairing…', 'info');
  try {
    const d = await pairWithLink(text, state.key);
    await saveDaemon(d);
    state.daemons = await listDaemons();
    if (epoch !== state.epoch) return;
    ui.link.value = '';
    say(`Paired with “${d.name}”.`, 'ok', 4000);
    // The pair screen's entry becomes the sessions', with the computers below it.
    if (depth() === 0) {
      remember({ screen: 'daemons', depth: 0 }, 'replace');
      showSessions(d, { keepMessage: true, how: 'push' });
    } else {
      showSessions(d, { keepMessage: true, how: 'replace' });
    }
  } catch (e) {
    if (epoch === state.epoch) say(explain(e));
  } finally {
    ui.pair.disabled = false;
  }
}

// A pairing code opened by the phone's camera is this page's address with the pair link's payload
// as the fragment, which never reaches a server. It is taken once and removed from the address
// bar and from the history entry, so that neither a reload nor Back pairs again with it.
function takePairFragment() {
  const hash = window.location.hash;
  if (hash.length <= 1) return null;
  history.replaceState(history.state, '', window.location.pathname + window.location.search);
  return PAIR_LINK_PREFIX + hash.slice(1);
}

// Pairs from a code the camera opened: on the pair screen, above the computers already paired.
async function pairFromFragment(link) {
  leaveScreen();
  state.daemons = await listDaemons();
  if (state.daemons.length === 0) {
    showPair('replace');
  } else {
    remember({ screen: 'daemons', depth: 0 }, 'replace');
    showPair('push');
  }
  return pair(link);
}

async function scan() {
  stopScanner();
  state.scanner = new QrScanner(ui.video);
  ui.camera.hidden = false;
  say('Point the camera at the pair code.', 'info');
  try {
    const text = await state.scanner.scan();
    stopScanner();
    if (!text) return;
    ui.link.value = text;
    pair(text);
  } catch (e) {
    stopScanner();
    say(e.name === 'NotAllowedError' ? 'Camera permission was refused. Paste the link instead.' : e.message || String(e));
  }
}

// ---- sessions ----
function item(title, detail, onClick) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  const t = document.createElement('span');
  t.className = 'title';
  t.textContent = title;
  const d = document.createElement('span');
  d.className = 'detail';
  d.textContent = detail;
  b.append(t, d);
  b.addEventListener('click', onClick);
  li.append(b);
  return li;
}

function placeholder(text) {
  const li = document.createElement('li');
  li.className = 'empty';
  li.textContent = text;
  return li;
}

async function showSessions(daemon, { keepMessage = false, how = 'none' } = {}) {
  const unsent = state.screen === 'terminal' ? state.pending.keys : 0;
  leaveScreen();
  state.daemon = daemon;
  remember({ screen: 'sessions', depth: 1, daemonId: daemon.id }, how);
  show('sessions', daemon.name);
  showNotifySwitch();
  if (unsent) say(`${keys(unsent)} typed while offline ${unsent === 1 ? 'was' : 'were'} not sent: the terminal was closed first.`, 'info', 5000);
  else if (!keepMessage) say('');
  await loadSessions();
}

async function loadSessions() {
  const epoch = state.epoch;
  const daemon = state.daemon;
  closeLink();
  ui.refresh.disabled = true;
  ui.sessionList.replaceChildren(placeholder(`Connecting to “${daemon.name}”…`));
  try {
    const link = await connectToDaemon(daemon, state.key);
    if (epoch !== state.epoch) return link.close();
    state.link = link;
    const items = await link.list();
    if (epoch !== state.epoch) return undefined;
    await updateDaemon({ relays: [link.relay, ...daemon.relays.filter((r) => r !== link.relay)], lastUsed: Date.now() });
    ui.sessionList.replaceChildren(...items.map((s) => item(s.title || s.id, s.detail, () => showTerminal({ id: s.id, title: s.title }, 'push'))));
    if (ui.message.className === 'error') say('');
    syncPush(link, epoch).catch((e) => {
      if (epoch === state.epoch) say(`Notifications: ${e.message || e}`);
    });
  } catch (e) {
    if (epoch !== state.epoch) return undefined;
    closeLink();
    ui.sessionList.replaceChildren(placeholder('No sessions to show. Pull down or tap Refresh to try again.'));
    say(explain(e));
  } finally {
    if (epoch === state.epoch) ui.refresh.disabled = false;
  }
  return undefined;
}

function watchPull(el, onPull) {
  let startY = null;
  let pulled = 0;
  el.addEventListener('touchstart', (e) => {
    startY = el.scrollTop === 0 ? e.touches[0].clientY : null;
    pulled = 0;
  }, { passive: true });
  el.addEventListener('touchmove', (e) => {
    if (startY === null) return;
    pulled = e.touches[0].clientY - startY;
    ui.pull.classList.toggle('shown', pulled > 10);
    ui.pull.textContent = pulled > PULL_DISTANCE_PX ? 'Release to refresh' : 'Pull to refresh';
  }, { passive: true });
  el.addEventListener('touchend', () => {
    ui.pull.classList.remove('shown');
    if (startY !== null && pulled > PULL_DISTANCE_PX) onPull();
    startY = null;
  });
}

// ---- notifications ----
// The chosen computer's record, changed and stored; the list of computers follows.
async function updateDaemon(changes) {
  const d = { ...state.daemon, ...changes };
  state.daemon = d;
  state.daemons = state.daemons.map((x) => (x.id === d.id ? d : x));
  await saveDaemon(d);
  return d;
}

function showNotifySwitch() {
  ui.notify.checked = Boolean(state.daemon && state.daemon.notify);
  ui.notify.disabled = false;
  ui.notifyHint.hidden = true;
}

function notifyHint(text) {
  ui.notifyHint.textContent = text;
  ui.notifyHint.hidden = !text;
}

// The relay's push key, asked over the open connection to this computer.
async function relayPushKey(link) {
  const key = await link.sock.vapidKey(VAPID_TIMEOUT_MS);
  if (!key) throw new Error(`the relay (${link.relay}) does not send notifications`);
  return unbase64url(key);
}

// Gives the computer this browser's subscription as its device token, and remembers which.
async function sendSubscription(link, sub) {
  if (!link.send(innerDeviceToken(subscriptionToken(sub)))) throw new Error(`the connection to “${state.daemon.name}” was lost; pull to refresh and try again`);
  await updateDaemon({ notify: true, pushEndpoint: sub.endpoint });
}

async function turnNotificationsOn() {
  const epoch = state.epoch;
  const support = pushSupport();
  if (!support.ok) {
    ui.notify.checked = false;
    notifyHint(support.why);
    return;
  }
  notifyHint('');
  // Asked first, while the tap still counts as the user's: browsers ask only then.
  const permission = await Notification.requestPermission();
  if (epoch !== state.epoch) return;
  if (permission !== 'granted') {
    ui.notify.checked = false;
    say('Notifications are blocked for this page. Allow them in the browser’s site settings, then turn the switch on again.');
    return;
  }
  const link = state.link;
  if (!link) {
    ui.notify.checked = false;
    say(`Not connected to “${state.daemon.name}”. Pull to refresh, then turn Notifications on again.`);
    return;
  }
  ui.notify.disabled = true;
  try {
    const sub = await subscribe(await relayPushKey(link));
    if (epoch !== state.epoch) return;
    await sendSubscription(link, sub);
    say(`Notifications on: “${state.daemon.name}” will tell this phone when the assistant is done or needs input.`, 'ok', 5000);
  } catch (e) {
    if (epoch !== state.epoch) return;
    ui.notify.checked = false;
    say(`Notifications could not be turned on: ${e.message || e}.`);
  } finally {
    if (epoch === state.epoch) ui.notify.disabled = false;
  }
}

// Off ends the browser's subscription, so the push service tells the relay it is gone. Computers
// whose switch stays on get a new subscription, sent to each on its next connection.
async function turnNotificationsOff() {
  const epoch = state.epoch;
  ui.notify.disabled = true;
  try {
    await updateDaemon({ notify: false, pushEndpoint: null });
    const others = state.daemons.some((d) => d.notify && d.id !== state.daemon.id);
    if (others) await resubscribe();
    else await unsubscribe();
    if (epoch === state.epoch) say(`Notifications off for “${state.daemon.name}”.`, 'ok', 3000);
  } catch (e) {
    if (epoch === state.epoch) say(`Notifications could not be turned off: ${e.message || e}.`);
  } finally {
    if (epoch === state.epoch) ui.notify.disabled = false;
  }
}

// After each connection: a computer whose switch is on gets the browser's current subscription
// when it has not had that one yet (it is new, or the push service replaced it).
async function syncPush(link, epoch) {
  const daemon = state.daemon;
  if (!daemon.notify || !pushSupport().ok) return;
  const sub = await currentSubscription();
  if (sub && sub.endpoint === daemon.pushEndpoint) return;
  if (Notification.permission !== 'granted') {
    await updateDaemon({ notify: false, pushEndpoint: null });
    if (epoch === state.epoch) showNotifySwitch();
    return;
  }
  const fresh = await subscribe(await relayPushKey(link), { keepOther: true });
  if (epoch !== state.epoch) return;
  if (!fresh) {
    // The browser's one subscription answers to another relay's key.
    await updateDaemon({ notify: false, pushEndpoint: null });
    showNotifySwitch();
    say(`Notifications for “${daemon.name}” are off: this browser takes them from one relay at a time, and another computer’s relay has them now.`, 'info');
    return;
  }
  await sendSubscription(link, fresh);
}

// A notification tapped: the sessions of its computer.
async function openRoomOf(room) {
  state.daemons = await listDaemons();
  const daemon = state.daemons.find((d) => roomName(d.dPub) === room);
  if (!daemon) return goHome();
  if (state.screen === 'sessions' && state.daemon && state.daemon.id === daemon.id) return loadSessions();
  leaveScreen();
  remember({ screen: 'daemons', depth: 0 }, 'replace');
  return showSessions(daemon, { how: 'push' });
}

// The computer a notification named when it opened this window (?open=ROOM), taken once.
function takeOpenParam() {
  const params = new URLSearchParams(window.location.search);
  const room = params.get('open');
  if (!room) return null;
  params.delete('open');
  const rest = params.toString();
  history.replaceState(history.state, '', window.location.pathname + (rest ? `?${rest}` : '') + window.location.hash);
  return room;
}

// ---- terminal ----
function sendSize() {
  if (!state.view) return;
  const { cols, rows } = state.view.size;
  ui.size.textContent = `${cols}×${rows}`;
  if (state.link) state.link.send(innerResize(cols, rows));
}

// ---- input typed while the connection is away ----
function keys(n) {
  return `${n} ${n === 1 ? 'key' : 'keys'}`;
}

// A key pressed is one key; a paste counts its characters.
function keyCount(data) {
  if (data.length <= 1 || (data[0] === '\x1b' && data.length <= 8)) return 1;
  return [...data].length;
}

function offlineLine() {
  const p = state.pending;
  const later = `${keys(p.keys)} will be sent when the connection is back.`;
  return p.dropped ? `Typed too much while offline: the rest was dropped. ${later}` : `Offline: ${later}`;
}

// A line about the connection, followed by what waits to be sent, if anything.
function sayConnection(text, kind, clearAfterMs = 0) {
  const p = state.pending;
  if (!p.keys && !p.dropped) say(text, kind, clearAfterMs);
  else say(text ? `${text} ${offlineLine()}` : offlineLine(), p.dropped ? 'error' : 'info');
}

function typed(data) {
  const p = state.pending;
  // Nothing typed earlier is waiting, so this goes now if the connection takes it.
  if (!p.keys && !p.dropped && state.link && state.link.send(innerTerminal(data))) return;
  const bytes = new TextEncoder().encode(data).length;
  if (p.dropped || p.bytes + bytes > OFFLINE_INPUT_LIMIT) {
    p.dropped = true;
  } else {
    p.text += data;
    p.bytes += bytes;
    p.keys += keyCount(data);
  }
  say(offlineLine(), p.dropped ? 'error' : 'info');
}

// Sends what was typed while away, once the terminal is back: after its first output, when the
// attached session is running again.
function flushPending(link) {
  const p = state.pending;
  if (!p.keys && !p.dropped) return;
  if (p.keys && !link.send(innerTerminal(p.text))) return;
  const { keys: sent, dropped } = p;
  state.pending = { text: '', bytes: 0, keys: 0, dropped: false };
  if (dropped) say(`Back online: sent the first ${keys(sent)} typed while offline; the rest was dropped.`, 'info', 5000);
  else say(`Back online: sent the ${keys(sent)} typed while offline.`, 'ok', 3000);
}

function attach(link, epoch) {
  state.link = link;
  link.listen(
    (plain) => {
      if (plain[0] !== INNER_TERMINAL || !state.view || state.link !== link) return;
      state.view.write(plain.subarray(1));
      flushPending(link);
    },
    (why) => {
      if (epoch !== state.epoch || state.link !== link) return;
      state.link = null;
      reconnect(epoch, why);
    },
  );
  // The size first, so the terminal starts at the size of this screen.
  sendSize();
  link.send(innerAttach(state.target.id));
}

async function showTerminal(session, how) {
  const link = state.link;
  state.link = null; // kept for the attach below
  leaveScreen();
  remember({ screen: 'terminal', depth: 2, daemonId: state.daemon.id, session }, how);
  const epoch = show('terminal', session.title || session.id);
  state.target = session;
  const reuse = link && !link.sock.closed;
  // The line goes before the first fit, so the terminal starts at the size it keeps.
  if (reuse) say('');
  state.view = new TerminalView(ui.term, ui.keys, ui.keyHints, {
    onInput: (d) => typed(d),
    onResize: () => sendSize(),
    onNotice: (text) => say(text, 'info', 3000),
  });
  state.view.fitNow();
  state.view.focus();
  if (reuse) {
    attach(link, epoch);
  } else {
    if (link) link.close();
    reconnect(epoch, null);
  }
}

// A new connection with a new handshake, back to the same session, until it works or the user
// leaves the terminal.
async function reconnect(epoch, why) {
  for (let attempt = 0; epoch === state.epoch; attempt++) {
    sayConnection(why ? 'Connection lost. Reconnecting…' : `Connecting to “${state.daemon.name}”…`, 'info');
    try {
      const link = await connectToDaemon(state.daemon, state.key);
      if (epoch !== state.epoch) return link.close();
      attach(link, epoch);
      const p = state.pending;
      if (p.keys || p.dropped) say('Connected. What was typed while offline goes once the terminal is back…', 'info');
      else say(why ? 'Reconnected.' : '', 'ok', 2500);
      return undefined;
    } catch (e) {
      if (epoch !== state.epoch) return undefined;
      const delay = RECONNECT_DELAYS_MS[Math.min(attempt, RECONNECT_DELAYS_MS.length - 1)];
      sayConnection(`${explain(e)} Trying again in ${delay / 1000} s.`, 'error');
      await wakeableSleep(delay);
    }
  }
  return undefined;
}

function wakeableSleep(ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(t);
      window.removeEventListener('online', done);
      resolve();
    };
    const t = setTimeout(done, ms);
    window.addEventListener('online', done);
  });
}

// ---- wiring ----
ui.back.addEventListener('click', () => {
  if (depth() > 0) history.back();
  else if (state.screen === 'terminal') showSessions(state.daemon, { how: 'replace' });
  else if (state.daemons.length) showDaemons('replace');
});
window.addEventListener('popstate', (e) => {
  visit(e.state).catch((err) => say(explain(err)));
});
ui.addDaemon.addEventListener('click', () => showPair('push'));
ui.pair.addEventListener('click', () => pair(ui.link.value));
ui.link.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    pair(ui.link.value);
  }
});
// A new link in the field makes the line about the last one stale.
ui.link.addEventListener('input', () => {
  if (ui.message.className === 'error') say('');
});
ui.scan.addEventListener('click', () => scan());
ui.stopScan.addEventListener('click', () => {
  stopScanner();
  say('');
});
ui.refresh.addEventListener('click', () => loadSessions());
ui.forget.addEventListener('click', async () => {
  if (!window.confirm(`Forget “${state.daemon.name}” in this browser?`)) return;
  await forgetDaemon(state.daemon.id);
  say(`Forgot “${state.daemon.name}”.`, 'ok', 3000);
  // Back to the first entry of ours, whose screen then shows what is left.
  state.daemons = await listDaemons();
  if (depth() > 0) history.go(-depth());
  else goHome();
});
watchPull(ui.screens.sessions, () => loadSessions());
ui.notify.addEventListener('change', () => {
  const run = ui.notify.checked ? turnNotificationsOn() : turnNotificationsOff();
  run.catch((e) => say(explain(e)));
});

// Taken before anything else, so that the address bar never keeps the pairing secret.
const openedWithLink = takePairFragment();
const openedForRoom = takeOpenParam();
// A code scanned while the page is open changes only the fragment: no reload.
window.addEventListener('hashchange', () => {
  const link = takePairFragment();
  if (link && state.key) pairFromFragment(link).catch((e) => say(explain(e)));
});

async function start() {
  // No screen until the key is loaded: a pairing started before that would have no key.
  say('Starting…', 'info');
  if (!window.indexedDB || !window.WebSocket) {
    say('This browser lacks storage or WebSockets, which the client needs.');
    return;
  }
  try {
    state.key = await loadOrCreatePhoneKey();
  } catch (e) {
    say(`This browser does not let the page keep its key (${e.message}); private windows often do not.`);
    return;
  }
  say('');
  if (window.isSecureContext && navigator.serviceWorker) {
    registerServiceWorker().catch(() => {});
    navigator.serviceWorker.addEventListener('message', (e) => {
      if (e.data && e.data.type === 'open' && typeof e.data.room === 'string') openRoomOf(e.data.room).catch((err) => say(explain(err)));
    });
  }
  if (openedWithLink) {
    pairFromFragment(openedWithLink).catch((e) => say(explain(e)));
    return;
  }
  if (openedForRoom) {
    openRoomOf(openedForRoom).catch((e) => say(explain(e)));
    return;
  }
  // A reload shows the screen it was on.
  const home = async () => {
    if (history.state && history.state.screen) {
      state.daemons = await listDaemons();
      return visit(history.state);
    }
    return goHome();
  };
  home().catch((e) => say(explain(e)));
}

window.addEventListener('error', (e) => say(`Something went wrong: ${e.message}`));
window.addEventListener('unhandledrejection', (e) => say(`Something went wrong: ${e.reason && e.reason.message ? e.reason.message : e.reason}`));
start();
