// The pairing screen: a pair link pasted, or its QR code scanned with the camera, pairs this
// browser with a computer, whose sessions then show. A code that the phone's camera opened comes
// as this page's address fragment.
import { listDaemons, saveDaemon } from './store.js';
import { pairWithLink } from './link.js';
import { PAIR_LINK_PREFIX } from './protocol/wire.js';
import { QrScanner } from './qr_scan.js';
import { explain, say, ui } from './page.js';
import { depth, enter, leave, remember, state } from './screens.js';
import { showSessions } from './sessions_screen.js';

let scanner = null; // the camera's scanner while it looks for a code

function stopScanner() {
  if (scanner) scanner.stop();
  scanner = null;
  ui.camera.hidden = true;
}

// Shows the pairing screen; its signal is returned for the pairing it starts itself.
export function showPair(how) {
  const signal = enter('pair', 'Pair a computer', { screen: 'pair', depth: how === 'push' ? depth() + 1 : depth() }, how);
  signal.addEventListener('abort', stopScanner);
  const on = (el, type, f) => el.addEventListener(type, f, { signal });
  on(ui.pair, 'click', () => pair(ui.link.value, signal));
  on(ui.link, 'keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      pair(ui.link.value, signal);
    }
  });
  // A new link in the field makes the line about the last one stale.
  on(ui.link, 'input', () => {
    if (ui.message.className === 'error') say('');
  });
  on(ui.scan, 'click', () => scan(signal));
  on(ui.stopScan, 'click', () => {
    stopScanner();
    say('');
  });
  return signal;
}

// Pairs with a link; `signal` is the pairing screen's, which decides whether the outcome still
// has a screen to show on.
async function pair(text, signal) {
  ui.pair.disabled = true;
  say('Pairing…', 'info');
  try {
    const d = await pairWithLink(text, state.key);
    await saveDaemon(d);
    state.daemons = await listDaemons();
    if (signal.aborted) return;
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
    if (!signal.aborted) say(explain(e));
  } finally {
    ui.pair.disabled = false;
  }
}

async function scan(signal) {
  stopScanner();
  scanner = new QrScanner(ui.video);
  ui.camera.hidden = false;
  say('Point the camera at the pair code.', 'info');
  try {
    const text = await scanner.scan();
    stopScanner();
    if (!text) return;
    ui.link.value = text;
    pair(text, signal);
  } catch (e) {
    stopScanner();
    say(e.name === 'NotAllowedError' ? 'Camera permission was refused. Paste the link instead.' : e.message || String(e));
  }
}

// A pairing code opened by the phone's camera is this page's address with the pair link's payload
// as the fragment, which never reaches a server. It is taken once and removed from the address
// bar and from the history entry, so that neither a reload nor Back pairs again with it.
export function takePairFragment() {
  const hash = window.location.hash;
  if (hash.length <= 1) return null;
  history.replaceState(history.state, '', window.location.pathname + window.location.search);
  return PAIR_LINK_PREFIX + hash.slice(1);
}

// Pairs from a code the camera opened: on the pair screen, above the computers already paired.
export async function pairFromFragment(link) {
  leave();
  state.daemons = await listDaemons();
  let signal;
  if (state.daemons.length === 0) {
    signal = showPair('replace');
  } else {
    remember({ screen: 'daemons', depth: 0 }, 'replace');
    signal = showPair('push');
  }
  return pair(link, signal);
}
