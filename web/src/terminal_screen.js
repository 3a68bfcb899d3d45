// The terminal screen: a session of the chosen computer in a TerminalView, over a connection that
// keeps itself up. What is typed while the connection is away is kept (up to a limit) and sent
// once the terminal is back; the message line says where things stand.
import { DaemonConnection } from './daemon_connection.js';
import { innerAttach, innerResize, innerTerminal } from './protocol/inner.js';
import { INNER_TERMINAL } from './protocol/wire.js';
import { TerminalView } from './terminal_view.js';
import { explain, say, ui } from './page.js';
import { loadRoundTrips, saveRoundTrips } from './store.js';
import { enter, state } from './screens.js';

// What is typed while the connection is away is kept up to this many bytes and sent when the
// terminal is back.
const OFFLINE_INPUT_LIMIT = 4096;

// The terminal on show: its view and connection, null once it is left.
let view = null;
let conn = null;
// Input typed while the terminal had no connection: sent in order once it is back. Once
// something did not fit, later input is dropped too, so what is sent is what was typed first.
const noInput = () => ({ text: '', bytes: 0, keys: 0, dropped: false });
let pending = noInput();
// daemon id -> the round trip last measured in its terminal (ms), from the store
let roundTrips = {};

// Reads the round trips remembered in this browser, once at start-up.
export async function recallRoundTrips() {
  roundTrips = await loadRoundTrips().catch(() => ({}));
}

function sendSize() {
  if (!view) return;
  const { cols, rows } = view.size;
  ui.size.textContent = `${cols}×${rows}`;
  if (conn) conn.send(innerResize(cols, rows));
}

// ---- input typed while the connection is away ----
function keys(n) {
  return `${n} ${n === 1 ? 'key' : 'keys'}`;
}

// The line about keys typed while offline and never sent, for the screen that follows the
// terminal; null when there are none. Asked before that screen shows, while the terminal still is.
export function unsentKeysLine() {
  const n = pending.keys;
  return n ? `${keys(n)} typed while offline ${n === 1 ? 'was' : 'were'} not sent: the terminal was closed first.` : null;
}

// A key pressed is one key; a paste counts its characters.
function keyCount(data) {
  if (data.length <= 1 || (data[0] === '\x1b' && data.length <= 8)) return 1;
  return [...data].length;
}

function offlineLine() {
  const p = pending;
  const later = `${keys(p.keys)} will be sent when the connection is back.`;
  return p.dropped ? `Typed too much while offline: the rest was dropped. ${later}` : `Offline: ${later}`;
}

// A line about the connection, followed by what waits to be sent, if anything.
function sayConnection(text, kind, clearAfterMs = 0) {
  const p = pending;
  if (!p.keys && !p.dropped) say(text, kind, clearAfterMs);
  else say(text ? `${text} ${offlineLine()}` : offlineLine(), p.dropped ? 'error' : 'info');
}

function typed(data) {
  const p = pending;
  // Nothing typed earlier is waiting, so this goes now if the connection takes it.
  if (!p.keys && !p.dropped && conn && conn.send(innerTerminal(data))) return;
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
function flushPending(c) {
  const p = pending;
  if (!p.keys && !p.dropped) return;
  if (p.keys && !c.send(innerTerminal(p.text))) return;
  const { keys: sent, dropped } = p;
  pending = noInput();
  if (dropped) say(`Back online: sent the first ${keys(sent)} typed while offline; the rest was dropped.`, 'info', 5000);
  else say(`Back online: sent the ${keys(sent)} typed while offline.`, 'ok', 3000);
}

// The connection's reports, for as long as this terminal is on screen (leaving it closes the
// connection, which then reports nothing more).
function follow(c, daemon, session) {
  c.keepOpen({
    connecting(afterLoss) {
      sayConnection(afterLoss ? 'Connection lost. Reconnecting…' : `Connecting to “${daemon.name}”…`, 'info');
    },
    opened({ adopted, afterLoss }) {
      // The size first, so the terminal starts at the size of this screen.
      sendSize();
      c.send(innerAttach(session.id));
      if (adopted) return;
      const p = pending;
      if (p.keys || p.dropped) say('Connected. What was typed while offline goes once the terminal is back…', 'info');
      else say(afterLoss ? 'Reconnected.' : '', 'ok', 2500);
    },
    inner(plain) {
      if (plain[0] !== INNER_TERMINAL || !view) return;
      view.write(plain.subarray(1));
      flushPending(c);
    },
    failed(e, delayMs) {
      sayConnection(`${explain(e)} Trying again in ${delayMs / 1000} s.`, 'error');
    },
  });
}

// The round trip of a computer's link, kept in this browser so that its next terminal knows it
// from the first key.
function rememberRoundTrip(daemonId, ms) {
  roundTrips = { ...roundTrips, [daemonId]: ms };
  saveRoundTrips(roundTrips).catch(() => {});
}

// Shows a session of the chosen computer in the terminal, over `taken` (the sessions screen's
// connection) when it is still open, otherwise over a new one.
export function showTerminal(session, how, taken = null) {
  const daemon = state.daemon;
  const open = taken && taken.isOpen ? taken : null;
  if (taken && !open) taken.close();
  const signal = enter('terminal', session.title || session.id, { screen: 'terminal', depth: 2, daemonId: daemon.id, session }, how);
  // Leaving the terminal ends its connection and its view, and drops what was typed offline.
  signal.addEventListener('abort', () => {
    if (conn) conn.close();
    conn = null;
    if (view) view.dispose();
    view = null;
    pending = noInput();
  });
  // The line goes before the first fit, so the terminal starts at the size it keeps.
  if (open) say('');
  view = new TerminalView(ui.term, ui.keys, ui.keyHints, {
    onInput: (d) => typed(d),
    onResize: () => sendSize(),
    onNotice: (text) => say(text, 'info', 3000),
    typeAhead: {
      mode: state.settings.typeAhead,
      style: state.settings.typeAheadStyle,
      roundTrip: roundTrips[daemon.id] ?? null,
      onRoundTrip: (ms) => rememberRoundTrip(daemon.id, ms),
    },
  });
  view.fitNow();
  view.focus();
  conn = open || new DaemonConnection(daemon, state.key);
  follow(conn, daemon, session);
}
