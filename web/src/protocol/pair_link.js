// The pair link a daemon shows: "ostrel://pair?p=" and the base64url of a compact JSON object
// with the relay URL ("r"), the machine name ("n"), the daemon's public key ("d"), the pairing
// secret ("s") and the window's expiry ("exp", Unix seconds). The pairing code a phone's camera
// opens carries the same payload as the fragment of the page's address: "http(s)://HOST/#…".
import { KEY_SIZE, PAIR_LINK_PREFIX } from './wire.js';
import { fromUtf8, unbase64url } from './bytes.js';
import { ProtocolError } from './errors.js';

function member(obj, name) {
  for (const k of Object.keys(obj)) if (k.toLowerCase() === name) return obj[k];
  return undefined;
}

function isInt64(v) {
  return typeof v === 'number' && Number.isSafeInteger(v);
}

function keyMember(j, name, what) {
  const text = member(j, name);
  if (text !== undefined && text !== null && typeof text !== 'string') {
    throw new ProtocolError('pair link with malformed members');
  }
  if (!text) throw new ProtocolError(`pair link without ${what}`);
  const b = unbase64url(text);
  if (!b || b.length !== KEY_SIZE) throw new ProtocolError(`pair link with a bad ${what}`);
  return b;
}

// The payload of a pair link or of a page address with one in its fragment, or null.
function pairPayloadText(link) {
  const text = String(link).trim();
  if (text.startsWith(PAIR_LINK_PREFIX)) return text.slice(PAIR_LINK_PREFIX.length);
  const hash = text.indexOf('#');
  if (/^https?:\/\//i.test(text) && hash > 0) return text.slice(hash + 1);
  return null;
}

// Decodes a pair link (or a page address carrying one): "not a pair link", "unsupported pair
// link version N", or the member that is missing or malformed.
export function decodePairLink(link) {
  const payload = pairPayloadText(link);
  if (!payload) throw new ProtocolError('not a pair link');
  const raw = unbase64url(payload);
  if (!raw) throw new ProtocolError('not a pair link');
  let j;
  try {
    j = JSON.parse(fromUtf8(raw));
  } catch {
    throw new ProtocolError('not a pair link');
  }
  if (!j || typeof j !== 'object' || Array.isArray(j)) throw new ProtocolError('not a pair link');
  const v = member(j, 'v') ?? 0;
  const relay = member(j, 'r') ?? '';
  const name = member(j, 'n') ?? '';
  const exp = member(j, 'exp') ?? 0;
  if (!isInt64(v) || typeof relay !== 'string' || typeof name !== 'string' || !isInt64(exp)) {
    throw new ProtocolError('pair link with malformed members');
  }
  if (v !== 1) throw new ProtocolError(`unsupported pair link version ${v}`);
  if (!relay) throw new ProtocolError('pair link without a relay URL');
  const dPub = keyMember(j, 'd', 'daemon key');
  const sec = keyMember(j, 's', 'pairing secret');
  return { v, relay, name, dPub, sec, exp };
}

// Whether the window has closed at Unix time `now` (it is open up to and including "exp").
export function pairLinkExpired(p, now) {
  return p.exp < now;
}
