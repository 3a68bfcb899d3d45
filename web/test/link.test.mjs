// Pair links as the page takes them, before any connection: a link whose relay the page cannot
// open a WebSocket to is refused with a line that says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base64url, utf8 } from '../src/protocol/bytes.js';
import { PAIR_LINK_PREFIX } from '../src/protocol/wire.js';
import { AppError } from '../src/app_error.js';
import { pairWithLink } from '../src/link.js';

const key = { priv: new Uint8Array(32).fill(1), pub: new Uint8Array(32).fill(2) };

function link(relay) {
  const payload = { v: 1, r: relay, n: 'box', d: base64url(new Uint8Array(32).fill(3)), s: base64url(new Uint8Array(32).fill(4)), exp: 4102444800 };
  return PAIR_LINK_PREFIX + base64url(utf8(JSON.stringify(payload)));
}

test('a pair link whose relay is not ws:// or wss:// is refused with its message', async () => {
  const relays = ['http://127.0.0.1:9', 'https://relay.example', 'relay.example:9800', 'javascript:alert(1)', 'ws:/127.0.0.1:9', 'wss://', 'ftp://relay.example'];
  for (const relay of relays) {
    await assert.rejects(pairWithLink(link(relay), key), (e) => {
      assert.ok(e instanceof AppError, `${relay}: ${e}`);
      assert.equal(e.kind, 'link', relay);
      assert.equal(e.message, `This pair link's relay (“${relay}”) is not a ws:// or wss:// URL. Run "ostrel-daemon pair --relay wss://…" for a new link.`);
      return true;
    });
  }
});
