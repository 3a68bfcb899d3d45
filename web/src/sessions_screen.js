// The sessions screen: the sessions of the computer chosen, over a connection to it that the
// terminal takes over when one is tapped; pulled down or Refresh lists them again. Its switches:
// Notifications for this computer, and the typing prediction of this browser.
import { DaemonConnection } from './daemon_connection.js';
import { forgetDaemon, listDaemons, saveSetting } from './store.js';
import { explain, item, placeholder, say, ui } from './page.js';
import { depth, enter, goHome, state, updateDaemon } from './screens.js';
import { watchPull } from './pull_refresh.js';
import { showTerminal, unsentKeysLine } from './terminal_screen.js';
import { showNotifySwitch, syncPush, turnNotificationsOff, turnNotificationsOn } from './notify_switch.js';

let conn = null; // the connection of the sessions on show
let shownSignal = null; // the signal of the sessions on show

function closeConnection() {
  if (conn) conn.close();
  conn = null;
}

// The connection, for the terminal to take over: leaving this screen then leaves it open.
export function takeConnection() {
  const c = conn;
  conn = null;
  return c;
}

export async function showSessions(daemon, { keepMessage = false, how = 'none' } = {}) {
  const unsent = unsentKeysLine();
  const signal = enter('sessions', daemon.name, { screen: 'sessions', depth: 1, daemonId: daemon.id }, how);
  shownSignal = signal;
  state.daemon = daemon;
  signal.addEventListener('abort', closeConnection);
  const on = (el, type, f) => el.addEventListener(type, f, { signal });
  on(ui.refresh, 'click', () => loadSessions(signal));
  on(ui.forget, 'click', () => forget());
  watchPull(ui.screens.sessions, ui.pull, () => loadSessions(signal), signal);
  on(ui.notify, 'change', () => {
    const run = ui.notify.checked ? turnNotificationsOn(signal, () => conn) : turnNotificationsOff(signal);
    run.catch((e) => say(explain(e)));
  });
  // The typing prediction settings, kept in this browser.
  for (const [el, name] of [[ui.typeAhead, 'typeAhead'], [ui.typeAheadStyle, 'typeAheadStyle']]) {
    on(el, 'change', () => {
      state.settings = { ...state.settings, [name]: el.value };
      saveSetting(name, el.value).catch((e) => say(explain(e)));
    });
  }
  showNotifySwitch();
  if (unsent) say(unsent, 'info', 5000);
  else if (!keepMessage) say('');
  await loadSessions(signal);
}

// Lists the sessions again when they are on show; a notification tapped for their computer.
export function refreshSessions() {
  return loadSessions(shownSignal);
}

async function loadSessions(signal) {
  const daemon = state.daemon;
  closeConnection();
  ui.refresh.disabled = true;
  ui.sessionList.replaceChildren(placeholder(`Connecting to “${daemon.name}”…`));
  try {
    const opened = await DaemonConnection.open(daemon, state.key);
    if (signal.aborted) return opened.close();
    conn = opened;
    const items = await opened.list();
    if (signal.aborted) return undefined;
    await updateDaemon(daemon.id, { relays: [opened.relay, ...daemon.relays.filter((r) => r !== opened.relay)], lastUsed: Date.now() });
    ui.sessionList.replaceChildren(...items.map((s) => item(s.title || s.id, s.detail, () => showTerminal({ id: s.id, title: s.title }, 'push', takeConnection()))));
    if (ui.message.className === 'error') say('');
    syncPush(opened, signal).catch((e) => {
      if (!signal.aborted) say(`Notifications: ${e.message || e}`);
    });
  } catch (e) {
    if (signal.aborted) return undefined;
    closeConnection();
    ui.sessionList.replaceChildren(placeholder('No sessions to show. Pull down or tap Refresh to try again.'));
    say(explain(e));
  } finally {
    if (!signal.aborted) ui.refresh.disabled = false;
  }
  return undefined;
}

async function forget() {
  if (!window.confirm(`Forget “${state.daemon.name}” in this browser?`)) return;
  await forgetDaemon(state.daemon.id);
  say(`Forgot “${state.daemon.name}”.`, 'ok', 3000);
  // Back to the first entry of ours, whose screen then shows what is left.
  state.daemons = await listDaemons();
  if (depth() > 0) history.go(-depth());
  else goHome();
}
