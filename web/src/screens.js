// The app's state and its screens: which one shows, the epoch that makes the work of a screen
// left behind stop, and each screen's entry in the browser's history, so the phone's Back goes
// from the terminal to the sessions to the computers.
import { ui } from './page.js';
import { saveDaemon } from './store.js';

export const state = {
  key: null,
  daemons: [],
  daemon: null, // the daemon chosen
  conn: null, // the DaemonConnection of the current screen
  target: null, // the session attached in the terminal
  view: null, // the TerminalView
  screen: null,
  epoch: 0, // bumped on every screen change: work of an older screen stops
  scanner: null,
  settings: { typeAhead: 'auto', typeAheadStyle: 'dim' }, // loaded from the store at start
  roundTrips: {}, // daemon id -> the round trip last measured in its terminal (ms), from the store
  // Input typed while the terminal had no connection: sent in order once it is back. Once
  // something did not fit, later input is dropped too, so what is sent is what was typed first.
  pending: { text: '', bytes: 0, keys: 0, dropped: false },
};

// Each screen's history entry: { screen, depth, daemonId?, session? }, where depth counts the
// screens below it (computers 0, sessions 1, terminal 2). The in-page Back goes back in the
// history while there is an entry of ours below, so both Backs do the same.
export function remember(entry, how) {
  if (how === 'push') history.pushState(entry, '');
  else if (how === 'replace') history.replaceState(entry, '');
}

export function depth() {
  return history.state && typeof history.state.depth === 'number' ? history.state.depth : 0;
}

export function show(name, title) {
  state.epoch += 1;
  state.screen = name;
  for (const [n, el] of Object.entries(ui.screens)) el.hidden = n !== name;
  ui.title.textContent = title;
  ui.back.hidden = name === 'daemons' || (name === 'pair' && state.daemons.length === 0);
  ui.size.hidden = name !== 'terminal';
  document.body.dataset.screen = name;
  return state.epoch;
}

export function closeConnection() {
  if (state.conn) state.conn.close();
  state.conn = null;
}

function closeTerminal() {
  if (state.view) state.view.dispose();
  state.view = null;
  state.target = null;
  state.pending = { text: '', bytes: 0, keys: 0, dropped: false };
}

export function stopScanner() {
  if (state.scanner) state.scanner.stop();
  state.scanner = null;
  ui.camera.hidden = true;
}

export function leaveScreen() {
  stopScanner();
  closeConnection();
  closeTerminal();
}

// A computer's record, changed and stored. `id` names the computer the work began with: the user
// may have moved to another one meanwhile, whose record stays as it is.
export async function updateDaemon(id, changes) {
  const latest = state.daemons.find((x) => x.id === id) || (state.daemon && state.daemon.id === id ? state.daemon : null);
  if (!latest) return null;
  const d = { ...latest, ...changes };
  state.daemons = state.daemons.map((x) => (x.id === id ? d : x));
  if (state.daemon && state.daemon.id === id) state.daemon = d;
  await saveDaemon(d);
  return d;
}
