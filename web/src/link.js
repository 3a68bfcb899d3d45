// Pairing with a pair link, as a phone does: the link read and checked, the daemon's room opened
// and the pair request answered. Every failure becomes an AppError whose message is the line the
// user reads.
import * as W from './protocol/wire.js';
import { base64url } from './protocol/bytes.js';
import { makePairRequest, openPairAck } from './protocol/handshake.js';
import { decodePairLink, pairLinkExpired } from './protocol/pair_link.js';
import { AppError, quoted } from './app_error.js';
import { isRelayURL, offlineOrUnreachable, openRoom, pageRelay, roomName, unique } from './relay_room.js';
import { SocketError } from './relay_socket.js';

const PAIR_TIMEOUT_MS = 8000;

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// Pairs with the daemon of a pair link and returns the daemon record to keep.
export async function pairWithLink(linkText, phoneKey, { now = nowSeconds() } = {}) {
  let p;
  try {
    p = decodePairLink(linkText);
  } catch (e) {
    throw new AppError('link', `This is not a valid pair link (${e.message}). Copy the whole link (http://…/#… or ostrel://pair?p=…).`);
  }
  if (!isRelayURL(p.relay)) {
    throw new AppError('link', `This pair link's relay (${quoted(p.relay)}) is not a ws:// or wss:// URL. Run "ostrel-daemon pair --relay wss://…" for a new link.`);
  }
  const expired = () => new AppError('expired', `This pair link has expired (a link is valid for 10 minutes). Run "ostrel-daemon pair" for a new one.`);
  if (pairLinkExpired(p, now)) throw expired();
  const relays = unique([pageRelay(), p.relay]);
  const room = roomName(p.dPub);
  const errors = [];
  const opened = await openRoom(relays, room, errors);
  if (!opened) throw offlineOrUnreachable(p.name, relays, errors);
  const { sock, relay, present } = opened;
  try {
    sock.send(makePairRequest(p.sec, p.dPub, phoneKey.pub));
    const ack = await sock.nextFrame(W.FRAME_PAIR_ACK, PAIR_TIMEOUT_MS);
    const name = openPairAck(p.sec, phoneKey.pub, ack) || p.name;
    return { id: base64url(p.dPub), name, dPub: p.dPub, relays: unique([relay, p.relay]), pairedAt: Date.now(), lastUsed: Date.now() };
  } catch (e) {
    if (e instanceof SocketError && (e.kind === 'timeout' || e.kind === 'closed')) {
      if (pairLinkExpired(p, nowSeconds())) throw expired();
      const maybeOff = present === null ? ' or its daemon is not running' : '';
      throw new AppError('refused', `${quoted(p.name)} did not accept this pair link: it has been used already or replaced by a newer one${maybeOff}. Run "ostrel-daemon pair" for a new link.`);
    }
    throw new AppError('refused', `Pairing with ${quoted(p.name)} failed: ${e.message}.`);
  } finally {
    sock.close();
  }
}
