// The browser phone client: pair with a computer's daemon, pick one of its sessions, and use
// the terminal, end to end encrypted through the relay. Every failure shows as one line in the
// message bar; no screen is ever left blank. Each screen is a module of its own and an entry in
// the browser's history (screens.js), so the phone's Back goes from the terminal to the sessions
// to the computers. This is the wiring: which screen a history entry, a notification or the
// page's start shows, and the start itself.
import { DamagedKeyError, loadOrCreatePhoneKey, listDaemons, loadSettings } from './store.js';
import { roomName } from './relay_room.js';
import { registerServiceWorker } from './push.js';
import { explain, say, ui } from './page.js';
import { depth, leave, remember, screenShown, setHome, state } from './screens.js';
import { showComputers } from './computers_screen.js';
import { pairFromFragment, showPair, takePairFragment } from './pairing_screen.js';
import { refreshSessions, showSessions, takeConnection } from './sessions_screen.js';
import { recallRoundTrips, showTerminal } from './terminal_screen.js';

// ---- history ----
// Shows the screen of a history entry (Back, Forward, or a reload).
async function visit(entry) {
  const s = entry || {};
  const daemon = state.daemons.find((d) => d.id === s.daemonId);
  if (s.screen === 'terminal' && daemon && s.session) {
    state.daemon = daemon;
    return showTerminal(s.session, 'none', takeConnection());
  }
  if ((s.screen === 'sessions' || s.screen === 'terminal') && daemon) return showSessions(daemon, { how: 'none' });
  if (s.screen === 'pair') return showPair('none');
  if (s.screen === 'daemons' && state.daemons.length) return showComputers('none');
  return goHome();
}

// The first screen: pairing when nothing is paired, the sessions of the only computer (with the
// computers below it in the history), or the computers.
async function goHome() {
  leave();
  state.daemons = await listDaemons();
  if (state.daemons.length === 0) return showPair('replace');
  if (state.daemons.length === 1) {
    remember({ screen: 'daemons', depth: 0 }, 'replace');
    return showSessions(state.daemons[0], { how: 'push' });
  }
  return showComputers('replace');
}
setHome(goHome);

// ---- a notification's computer ----
// A notification tapped: the sessions of its computer.
async function openRoomOf(room) {
  state.daemons = await listDaemons();
  const daemon = state.daemons.find((d) => roomName(d.dPub) === room);
  if (!daemon) return goHome();
  if (screenShown() === 'sessions' && state.daemon && state.daemon.id === daemon.id) return refreshSessions();
  leave();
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
  else if (screenShown() === 'terminal') showSessions(state.daemon, { how: 'replace' });
  else if (state.daemons.length) showComputers('replace');
});
window.addEventListener('popstate', (e) => {
  visit(e.state).catch((err) => say(explain(err)));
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
    if (e instanceof DamagedKeyError) say('The key kept in this browser is damaged. Clear this site’s data in the browser’s settings and pair every computer again.');
    else say(`This browser does not let the page keep its key (${e.message}); private windows often do not.`);
    return;
  }
  say('');
  state.settings = await loadSettings().catch(() => state.settings);
  await recallRoundTrips();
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
