// The terminal screen: a session of the chosen computer in a TerminalView, over a connection that
// keeps itself up. What is typed while the connection is away is kept (up to a limit) and sent
// once the terminal is back; the message line says where things stand.
import { DaemonConnection } from './daemon_connection.js';
import { innerAttach, innerResize, innerTerminal } from './protocol/inner.js';
import { INNER_TERMINAL } from './protocol/wire.js';
import { TerminalView } from './terminal_view.js';
import { explain, say, ui } from './page.js';
import { saveRoundTrips } from './store.js';
import { leaveScreen, remember, show, state } from './screens.js';

// What is typed while the connection is away is kept up to this many bytes and sent when the
// terminal is back.
const OFFLINE_INPUT_LIMIT = 4096;

function sendSize() {
  if (!state.view) return;
  const { cols, rows } = state.view.size;
  ui.size.textContent = `${cols}×${rows}`;
  if (state.conn) state.conn.send(innerResize(cols, rows));
}

// ---- input typed while the connection is away ----
export function keys(n) {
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
  if (!p.keys && !p.dropped && state.conn && state.conn.send(innerTerminal(data))) return;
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
function flushPending(conn) {
  const p = state.pending;
  if (!p.keys && !p.dropped) return;
  if (p.keys && !conn.send(innerTerminal(p.text))) return;
  const { keys: sent, dropped } = p;
  state.pending = { text: '', bytes: 0, keys: 0, dropped: false };
  if (dropped) say(`Back online: sent the first ${keys(sent)} typed while offline; the rest was dropped.`, 'info', 5000);
  else say(`Back online: sent the ${keys(sent)} typed while offline.`, 'ok', 3000);
}

// The connection's reports, for as long as this terminal is on screen (leaving it closes the
// connection, which then reports nothing more).
function follow(conn) {
  conn.keepOpen({
    connecting(afterLoss) {
      sayConnection(afterLoss ? 'Connection lost. Reconnecting…' : `Connecting to “${state.daemon.name}”…`, 'info');
    },
    opened({ adopted, afterLoss }) {
      // The size first, so the terminal starts at the size of this screen.
      sendSize();
      conn.send(innerAttach(state.target.id));
      if (adopted) return;
      const p = state.pending;
      if (p.keys || p.dropped) say('Connected. What was typed while offline goes once the terminal is back…', 'info');
      else say(afterLoss ? 'Reconnected.' : '', 'ok', 2500);
    },
    inner(plain) {
      if (plain[0] !== INNER_TERMINAL || !state.view) return;
      state.view.write(plain.subarray(1));
      flushPending(conn);
    },
    failed(e, delayMs) {
      sayConnection(`${explain(e)} Trying again in ${delayMs / 1000} s.`, 'error');
    },
  });
}

// The round trip of a computer's link, kept in this browser so that its next terminal knows it
// from the first key.
function rememberRoundTrip(daemonId, ms) {
  state.roundTrips = { ...state.roundTrips, [daemonId]: ms };
  saveRoundTrips(state.roundTrips).catch(() => {});
}

// Shows a session in the terminal; the sessions screen's connection is taken over when it is
// still open, otherwise a new one is made.
export function showTerminal(session, how) {
  const prior = state.conn;
  state.conn = null; // kept from leaveScreen: the terminal takes it over
  leaveScreen();
  const open = prior && prior.isOpen ? prior : null;
  if (prior && !open) prior.close();
  remember({ screen: 'terminal', depth: 2, daemonId: state.daemon.id, session }, how);
  show('terminal', session.title || session.id);
  state.target = session;
  // The line goes before the first fit, so the terminal starts at the size it keeps.
  if (open) say('');
  state.view = new TerminalView(ui.term, ui.keys, ui.keyHints, {
    onInput: (d) => typed(d),
    onResize: () => sendSize(),
    onNotice: (text) => say(text, 'info', 3000),
    typeAhead: {
      mode: state.settings.typeAhead,
      style: state.settings.typeAheadStyle,
      roundTrip: state.roundTrips[state.daemon.id] ?? null,
      onRoundTrip: (ms) => rememberRoundTrip(state.daemon.id, ms),
    },
  });
  state.view.fitNow();
  state.view.focus();
  state.conn = open || new DaemonConnection(state.daemon, state.key);
  follow(state.conn);
}
