// The screens' router: which screen shows, the signal that ends the work of a screen left behind,
// each screen's entry in the browser's history (so the phone's Back goes from the terminal to the
// sessions to the computers), and the little the screens share.
import { ui } from './page.js';
import { saveDaemon } from './store.js';

// What the screens share: the page's key, the computers paired, the one chosen (its sessions, its
// terminal) and the settings of this browser.
export const state = {
  key: null,
  daemons: [],
  daemon: null, // the daemon chosen
  settings: { typeAhead: 'auto', typeAheadStyle: 'dim' }, // loaded from the store at start
};

let shown = null; // the name of the screen on show
let current = null; // the AbortController of the screen on show
let homeScreen = () => {};

// The screen on show: 'daemons', 'pair', 'sessions' or 'terminal'.
export function screenShown() {
  return shown;
}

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

// Ends the work of the screen on show: its timers, listeners, connection, camera and terminal
// all end with its signal.
export function leave() {
  if (current) current.abort();
  current = null;
}

// Leaves the screen on show, records the new one's history entry (how: 'push', 'replace' or
// 'none') and shows it. The signal returned is the new screen's: it aborts when another shows.
export function enter(name, title, entry, how) {
  leave();
  remember(entry, how);
  current = new AbortController();
  shown = name;
  for (const [n, el] of Object.entries(ui.screens)) el.hidden = n !== name;
  ui.title.textContent = title;
  ui.back.hidden = name === 'daemons' || (name === 'pair' && state.daemons.length === 0);
  ui.size.hidden = name !== 'terminal';
  document.body.dataset.screen = name;
  return current.signal;
}

// The first screen, as the wiring decides it at start-up.
export function setHome(show) {
  homeScreen = show;
}

export function goHome() {
  return homeScreen();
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
