// The computers screen: the computers paired in this browser, the one used last first. One tapped
// shows its sessions; a button pairs another.
import { item, ui } from './page.js';
import { enter, state } from './screens.js';
import { showPair } from './pairing_screen.js';
import { showSessions } from './sessions_screen.js';

export function showComputers(how) {
  const signal = enter('daemons', 'Computers', { screen: 'daemons', depth: 0 }, how);
  ui.daemonList.replaceChildren(
    ...state.daemons.map((d) => item(d.name, `paired ${new Date(d.pairedAt).toLocaleDateString()} · ${d.relays[0] || 'no relay'}`, () => showSessions(d, { how: 'push' }))),
  );
  ui.addDaemon.addEventListener('click', () => showPair('push'), { signal });
}
