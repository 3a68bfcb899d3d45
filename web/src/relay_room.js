// A daemon's room on a relay, as a phone opens it: the room's name and URL, the relays to try
// (the one that served the page among them), and the one line that says why none could be used.
import { base64url } from './protocol/bytes.js';
import { roomDigest } from './protocol/crypto.js';
import { AppError, quoted } from './app_error.js';
import { RelaySocket, SocketError } from './relay_socket.js';

const ROOM_TIMEOUTS = { open: 5000, presence: 1500 };

export function roomName(dPub) {
  return base64url(roomDigest(dPub));
}

// The relay the page was loaded from (ws:// for http, wss:// for https), or null for a page
// opened from a file.
export function pageRelay(loc = globalThis.location) {
  if (!loc) return null;
  if (loc.protocol === 'http:') return `ws://${loc.host}`;
  if (loc.protocol === 'https:') return `wss://${loc.host}`;
  return null;
}

// The room URL exactly as ostrel-phone builds it: base, "/room/", room, "?role=client".
function roomURL(base, room) {
  return `${base}/room/${room}?role=client`;
}

// A relay base URL the page can open a WebSocket to: ws:// or wss:// and a host. Anything else
// (http://, a bare host name, javascript:) is refused before a connection is tried.
export function isRelayURL(url) {
  return typeof url === 'string' && /^wss?:\/\/[^/?#\s]/i.test(url);
}

export function unique(list) {
  return [...new Set(list.filter(Boolean))];
}

function unreachableMessage(relays, errors) {
  const blocked = errors.find((e) => e.kind === 'blocked');
  if (blocked) return `Cannot use the relay: ${blocked.message}. A page served over https needs a wss:// relay.`;
  return `Cannot reach the relay (${relays.join(', ')}). Check the address and the network, then try again.`;
}

// Opens the room on the first relay that answers; returns { sock, relay, present } where present
// is the relay's word on whether the daemon is in the room (null when the relay does not say).
// What went wrong with each relay tried is added to `errors`.
export async function openRoom(relays, room, errors) {
  for (const relay of relays) {
    let sock;
    try {
      sock = await RelaySocket.open(roomURL(relay, room), ROOM_TIMEOUTS.open);
    } catch (e) {
      errors.push(e);
      continue;
    }
    try {
      const present = await sock.daemonPresent(ROOM_TIMEOUTS.presence);
      if (present === false) {
        sock.close();
        errors.push(new SocketError('offline', relay));
        continue;
      }
      return { sock, relay, present };
    } catch (e) {
      sock.close();
      errors.push(e);
    }
  }
  return null;
}

export function offlineOrUnreachable(name, relays, errors) {
  if (errors.some((e) => e.kind === 'offline')) {
    return new AppError('offline', `${quoted(name)} is offline: its daemon is not connected to the relay. Start it (ostrel-daemon --relay …) and try again.`);
  }
  return new AppError('unreachable', unreachableMessage(relays, errors));
}
