// The browser phone client: pair with a computer's daemon, pick one of its sessions, and use
// the terminal, end to end encrypted through the relay. Every failure shows as one line in the
// message bar; no screen is ever left blank. Each screen is an entry in the browser's history
// (screens.js), so the phone's Back goes from the terminal to the sessions to the computers.
import { DamagedKeyError, loadOrCreatePhoneKey, listDaemons, saveDaemon, forgetDaemon, loadSettings, saveSetting, loadRoundTrips } from './store.js';
import { pairWithLink } from './link.js';
import { DaemonConnection } from './daemon_connection.js';
import { roomName } from './relay_room.js';
import { PAIR_LINK_PREFIX } from './protocol/wire.js';
import { registerServiceWorker } from './push.js';
import { QrScanner } from './qr_scan.js';
import { explain, say, ui } from './page.js';
import { closeConnection, depth, leaveScreen, remember, show, state, stopScanner, updateDaemon } from './screens.js';
import { watchPull } from './pull_refresh.js';
import { keys, showTerminal } from './terminal_screen.js';
import { showNotifySwitch, syncPush, turnNotificationsOff, turnNotificationsOn } from './notify_switch.js';

// ---- history ----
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
    ...state.daemons.map((d) => item(d.name, `paired ${new Date(d.pairedAt).toLocaleDateString()} · ${d.relays[0] || 'no relay'}`, () => showSessions(d, { how: 'push' }))),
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
  closeConnection();
  ui.refresh.disabled = true;
  ui.sessionList.replaceChildren(placeholder(`Connecting to “${daemon.name}”…`));
  try {
    const conn = await DaemonConnection.open(daemon, state.key);
    if (epoch !== state.epoch) return conn.close();
    state.conn = conn;
    const items = await conn.list();
    if (epoch !== state.epoch) return undefined;
    await updateDaemon(daemon.id, { relays: [conn.relay, ...daemon.relays.filter((r) => r !== conn.relay)], lastUsed: Date.now() });
    ui.sessionList.replaceChildren(...items.map((s) => item(s.title || s.id, s.detail, () => showTerminal({ id: s.id, title: s.title }, 'push'))));
    if (ui.message.className === 'error') say('');
    syncPush(conn, epoch).catch((e) => {
      if (epoch === state.epoch) say(`Notifications: ${e.message || e}`);
    });
  } catch (e) {
    if (epoch !== state.epoch) return undefined;
    closeConnection();
    ui.sessionList.replaceChildren(placeholder('No sessions to show. Pull down or tap Refresh to try again.'));
    say(explain(e));
  } finally {
    if (epoch === state.epoch) ui.refresh.disabled = false;
  }
  return undefined;
}

// ---- a notification's computer ----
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
watchPull(ui.screens.sessions, ui.pull, () => loadSessions());
ui.notify.addEventListener('change', () => {
  const run = ui.notify.checked ? turnNotificationsOn() : turnNotificationsOff();
  run.catch((e) => say(explain(e)));
});
// The typing prediction settings, kept in this browser.
for (const [el, name] of [[ui.typeAhead, 'typeAhead'], [ui.typeAheadStyle, 'typeAheadStyle']]) {
  el.addEventListener('change', () => {
    state.settings = { ...state.settings, [name]: el.value };
    saveSetting(name, el.value).catch((e) => say(explain(e)));
  });
}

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
    if (e instanceof DamagedKeyError) say('The key kept in this browser is damaged. Clear this site’s data in the browser’s settings and pair every computer again.');
    else say(`This browser does not let the page keep its key (${e.message}); private windows often do not.`);
    return;
  }
  say('');
  state.settings = await loadSettings().catch(() => state.settings);
  state.roundTrips = await loadRoundTrips().catch(() => ({}));
  ui.typeAhead.value = state.settings.typeAhead;
  ui.typeAheadStyle.value = state.settings.typeAheadStyle;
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
