// Inner messages, the plaintexts of data frames: a kind byte, then the body. Control messages
// are compact JSON with their members in the order the daemon's tools write them.
import * as W from './wire.js';
import { concat, fromUtf8, utf8 } from './bytes.js';

function inner(kind, body) {
  return concat([kind], body);
}

export function innerTerminal(bytes) {
  return inner(W.INNER_TERMINAL, typeof bytes === 'string' ? utf8(bytes) : bytes);
}

export function innerDeviceToken(token) {
  return inner(W.INNER_DEVICE_TOKEN, utf8(token));
}

export function innerList() {
  return inner(W.INNER_CONTROL, utf8(JSON.stringify({ type: 'list' })));
}

// Without "target" when it is empty: the daemon then attaches its default session.
export function innerAttach(target) {
  const msg = { type: 'attach' };
  if (target) msg.target = target;
  return inner(W.INNER_CONTROL, utf8(JSON.stringify(msg)));
}

export function innerResize(cols, rows) {
  if (!isUint16(cols) || !isUint16(rows)) throw new RangeError('terminal size out of range');
  return inner(W.INNER_CONTROL, utf8(JSON.stringify({ type: 'resize', cols, rows })));
}

function isUint16(n) {
  return Number.isInteger(n) && n >= 0 && n <= 0xffff;
}

// Reads a member whose name matches without regard to case, as the daemon reads JSON.
function member(obj, name) {
  for (const k of Object.keys(obj)) if (k.toLowerCase() === name) return obj[k];
  return undefined;
}

// The session list from a control message body ({"items":[…],"type":"sessions"}), or null when
// the body is not one. Entries keep the daemon's order.
export function decodeSessionList(body) {
  let j;
  try {
    j = JSON.parse(typeof body === 'string' ? body : fromUtf8(body));
  } catch {
    return null;
  }
  if (!j || typeof j !== 'object' || Array.isArray(j)) return null;
  if (member(j, 'type') !== 'sessions') return null;
  const items = member(j, 'items');
  if (!Array.isArray(items)) return null;
  const out = [];
  for (const it of items) {
    if (!it || typeof it !== 'object' || Array.isArray(it)) return null;
    const e = {};
    for (const f of ['id', 'kind', 'title', 'detail']) {
      const v = member(it, f);
      if (v === undefined || v === null) e[f] = '';
      else if (typeof v === 'string') e[f] = v;
      else return null;
    }
    out.push(e);
  }
  return out;
}
