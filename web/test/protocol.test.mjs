// The page's protocol code against the vectors that the C++ tests check too, byte for byte, and
// the counter and parsing rules the daemon's side keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { base64url, concat, hex, unbase64url, unhex, utf8 } from '../src/protocol/bytes.js';
import { aeadOpen, aeadSeal, ecdh, hkdf32, publicKeyOf, roomDigest } from '../src/protocol/crypto.js';
import { makePairRequest, openPairAck, PhoneHandshake } from '../src/protocol/handshake.js';
import { Session, frameNonce } from '../src/protocol/session.js';
import * as I from '../src/protocol/inner.js';
import { decodePairLink, pairLinkExpired } from '../src/protocol/pair_link.js';
import * as W from '../src/protocol/wire.js';

// The page takes random bytes from the Web Crypto of the browser (globalThis.crypto), which node
// has as a global only from 19 on; node 18 has it in node:crypto.
globalThis.crypto ??= (await import('node:crypto')).webcrypto;

const V = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../tests/vectors/protocol_vectors.json', import.meta.url)), 'utf8'),
);
const inp = Object.fromEntries(
  Object.entries(V.inputs).map(([k, v]) => [k, k === 'machineName' ? v : unhex(v)]),
);

test('primitives match the RFC vectors', () => {
  // RFC 7748 section 6.1.
  const alice = unhex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a');
  const bob = unhex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb');
  assert.equal(hex(publicKeyOf(alice)), '8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a');
  assert.equal(hex(ecdh(alice, publicKeyOf(bob))), '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742');
  // A low-order point gives all zeros, which fails.
  assert.throws(() => ecdh(alice, new Uint8Array(32)));
  assert.throws(() => ecdh(alice, new Uint8Array(31)));
  // RFC 5869 test case 1 (the label is the salt).
  const ikm = new Uint8Array(22).fill(0x0b);
  const okm = hkdf32(ikm, String.fromCharCode(...unhex('000102030405060708090a0b0c')), unhex('f0f1f2f3f4f5f6f7f8f9'));
  assert.equal(hex(okm), '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf');
  // RFC 8439 section 2.8.2.
  const key = unhex('808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f');
  const nonce = unhex('070000004041424344454647');
  const aad = unhex('50515253c0c1c2c3c4c5c6c7');
  const plain = utf8("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  const sealed = aeadSeal(key, nonce, plain, aad);
  assert.equal(
    hex(sealed),
    'd31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6' +
      '3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36' +
      '92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc' +
      '3ff4def08e4b7a9de576d26586cec64b6116' +
      '1ae10b594f09e26a7e902ecbd0600691',
  );
  assert.deepEqual(aeadOpen(key, nonce, sealed, aad), plain);
  sealed[0] ^= 1;
  assert.equal(aeadOpen(key, nonce, sealed, aad), null);
  assert.equal(aeadOpen(key, nonce, new Uint8Array(15), aad), null);
  // The room name is the first 16 bytes of SHA-256 of the key.
  assert.equal(base64url(roomDigest(new Uint8Array(32))), base64url(unhex('66687aadf862bd776c8fc18b8e9f8e20')));
});

test('pair request and acknowledgement match the shared vectors', () => {
  const dPub = unhex(V.daemonPub);
  const pPub = unhex(V.phonePub);
  assert.equal(hex(publicKeyOf(inp.daemonPriv)), V.daemonPub);
  assert.equal(hex(publicKeyOf(inp.phonePriv)), V.phonePub);
  assert.equal(base64url(roomDigest(dPub)), V.room);
  const req = makePairRequest(inp.pairingSecret, dPub, pPub, inp.pairNonce);
  assert.equal(req.length, W.PAIR_REQUEST_SIZE);
  assert.equal(hex(req), V.pairRequest);
  assert.equal(openPairAck(inp.pairingSecret, pPub, unhex(V.pairAck)), V.inputs.machineName);
  // The acknowledgement is bound to this phone's key and this secret.
  assert.throws(() => openPairAck(inp.pairingSecret, dPub, unhex(V.pairAck)), /pair ack decrypt failed/);
  assert.throws(() => openPairAck(new Uint8Array(32), pPub, unhex(V.pairAck)), /pair ack decrypt failed/);
  assert.throws(() => openPairAck(inp.pairingSecret, pPub, unhex(V.pairAck).subarray(0, 30)), /malformed pair ack/);
  const wrongKind = unhex(V.pairAck);
  wrongKind[0] = W.FRAME_HS2;
  assert.throws(() => openPairAck(inp.pairingSecret, pPub, wrongKind), /malformed pair ack/);
});

test('handshake matches the shared vectors and yields the shared session', () => {
  const dPub = unhex(V.daemonPub);
  const pPub = unhex(V.phonePub);
  const hs = new PhoneHandshake(dPub, pPub, { ephPriv: inp.phoneEphPriv.slice(), nonce: inp.hs1Nonce });
  assert.equal(hs.hs1.length, W.HS1_SIZE);
  assert.equal(hex(hs.hs1), V.hs1);
  const sess = hs.finish(inp.phonePriv, pPub, unhex(V.hs2));
  assert.equal(hex(sess.sendKey), V.c2d);
  assert.equal(hex(sess.recvKey), V.d2c);
  for (const f of V.phoneToDaemon) assert.equal(hex(sess.sealData(unhex(f.plain))), f.frame);
  for (const f of V.daemonToPhone) assert.deepEqual(hex(sess.openData(unhex(f.frame))), f.plain);
});

test('handshake failures', () => {
  const dPub = unhex(V.daemonPub);
  const pPub = unhex(V.phonePub);
  const fresh = () => new PhoneHandshake(dPub, pPub, { ephPriv: inp.phoneEphPriv.slice(), nonce: inp.hs1Nonce });
  const hs2 = unhex(V.hs2);
  const cases = [
    ['short', hs2.subarray(0, 76), /malformed hs2/],
    ['long', concat(hs2, [0]), /malformed hs2/],
    ['wrong kind', concat([W.FRAME_PAIR_ACK], hs2.subarray(1)), /malformed hs2/],
    ['damaged random', concat(hs2.subarray(0, 76), [hs2[76] ^ 1]), /hs2 decrypt failed/],
    ['low-order daemon key', concat([W.FRAME_HS2], new Uint8Array(32), hs2.subarray(33)), /key agreement failed/],
  ];
  for (const [name, msg, err] of cases) assert.throws(() => fresh().finish(inp.phonePriv, pPub, msg), err, name);
  // Another phone key cannot finish this daemon's answer.
  assert.throws(() => fresh().finish(inp.daemonPriv, dPub, hs2), /hs2 decrypt failed/);
  // Random handshakes differ from each other.
  assert.notEqual(hex(new PhoneHandshake(dPub, pPub).hs1), hex(new PhoneHandshake(dPub, pPub).hs1));
});

test('data frames keep the counter rules', () => {
  const key = unhex(V.d2c);
  const daemon = new Session(key, unhex(V.c2d));
  const phone = () => new Session(unhex(V.c2d), key);
  const frameWith = (c, plain = utf8('x')) => {
    const nonce = frameNonce(c);
    return concat([W.DATA_FRAME_TAG], nonce.subarray(4), aeadSeal(key, nonce, plain));
  };
  // The first frame carries counter zero under a nonce of twelve zero bytes.
  const first = daemon.sealData(utf8('a'));
  assert.equal(hex(first.subarray(1, 9)), '0000000000000000');
  assert.equal(hex(daemon.sealData(utf8('b')).subarray(1, 9)), '0000000000000001');

  const p = phone();
  assert.deepEqual(p.openData(frameWith(7)), utf8('x')); // any first counter
  assert.throws(() => p.openData(frameWith(7)), /replayed counter/);
  assert.throws(() => p.openData(frameWith(3)), /replayed counter/);
  p.openData(frameWith(8));
  p.openData(frameWith(1000)); // gaps are allowed
  assert.equal(p.recvCtr, 1001n);

  const q = phone();
  const good = frameWith(5);
  const damaged = good.slice();
  damaged[damaged.length - 1] ^= 0x80;
  assert.throws(() => q.openData(damaged), /authentication/);
  assert.equal(q.recvCtr, 0n); // a failed frame changes nothing
  assert.deepEqual(q.openData(good), utf8('x'));

  const r = phone();
  assert.deepEqual(r.openData(frameWith(0, new Uint8Array(0))), new Uint8Array(0)); // 25 bytes
  assert.throws(() => r.openData(frameWith(1, new Uint8Array(0)).subarray(0, 24)), /malformed data frame/);
  const wrongTag = frameWith(2);
  wrongTag[0] = W.FRAME_HS2;
  assert.throws(() => r.openData(wrongTag), /malformed data frame/);

  // The largest counter is accepted once; nothing can follow it.
  const s = phone();
  s.openData(frameWith((1n << 64n) - 1n));
  assert.throws(() => s.openData(frameWith((1n << 64n) - 1n)), /replayed counter/);
});

test('inner messages are the bytes the daemon reads', () => {
  assert.equal(hex(I.innerList()), V.inner.list);
  assert.equal(hex(I.innerAttach('')), V.inner.attachDefault);
  assert.equal(hex(I.innerAttach(V.inner.attachTarget.target)), V.inner.attachTarget.bytes);
  assert.equal(hex(I.innerResize(V.inner.resize.cols, V.inner.resize.rows)), V.inner.resize.bytes);
  assert.equal(hex(I.innerDeviceToken(V.inner.deviceToken.token)), V.inner.deviceToken.bytes);
  assert.equal(hex(I.innerTerminal('a')), '0061');
  for (const [cols, rows] of [[-1, 24], [80, 65536], [80.5, 24]]) {
    assert.throws(() => I.innerResize(cols, rows), RangeError);
  }
});

test('session lists are read as the daemon sends them', () => {
  const cases = [
    ['{"items":[{"id":"a","kind":"tmux","title":"A","detail":"d"},{"id":"b","kind":"claude","title":"B","detail":""}],"type":"sessions"}',
      [{ id: 'a', kind: 'tmux', title: 'A', detail: 'd' }, { id: 'b', kind: 'claude', title: 'B', detail: '' }]],
    ['{"Items":[{"ID":"a","Kind":"k","Title":"t","Detail":null}],"Type":"sessions"}', [{ id: 'a', kind: 'k', title: 't', detail: '' }]],
    ['{"items":[],"type":"other"}', null],
    ['{"items":{},"type":"sessions"}', null],
    ['{"items":[{"id":1}],"type":"sessions"}', null],
    ['[]', null],
    ['not json', null],
  ];
  for (const [body, want] of cases) assert.deepEqual(I.decodeSessionList(body), want, body);
});

test('pair links', () => {
  const p = decodePairLink(V.pairLink.link);
  assert.equal(p.relay, V.pairLink.relay);
  assert.equal(p.name, V.pairLink.name);
  assert.equal(p.exp, V.pairLink.exp);
  assert.equal(hex(p.dPub), V.daemonPub);
  assert.equal(hex(p.sec), V.inputs.pairingSecret);
  assert.deepEqual(decodePairLink(`  ${V.pairLink.link}\n`).dPub, p.dPub);
  // The page address with the payload as its fragment is the same link.
  const payload = V.pairLink.link.slice(W.PAIR_LINK_PREFIX.length);
  for (const page of ['http://192.168.1.5:9800/#', 'HTTPS://relay.example.com/ostrel/#']) {
    assert.deepEqual(decodePairLink(page + payload), p, page);
  }
  assert.equal(pairLinkExpired(p, p.exp), false); // open up to and including "exp"
  assert.equal(pairLinkExpired(p, p.exp + 1), true);

  const link = (obj) => W.PAIR_LINK_PREFIX + base64url(utf8(JSON.stringify(obj)));
  const good = { v: 1, r: 'ws://h:1', n: 'n', d: base64url(p.dPub), s: base64url(p.sec), exp: 5 };
  const cases = [
    ['https://example.com/', /not a pair link/],
    ['https://example.com/#', /not a pair link/],
    [`ftp://example.com/#${base64url(utf8(JSON.stringify(good)))}`, /not a pair link/],
    [`${W.PAIR_LINK_PREFIX}***`, /not a pair link/],
    [`${W.PAIR_LINK_PREFIX}${base64url(utf8('[1]'))}`, /not a pair link/],
    [link({ ...good, v: 2 }), /unsupported pair link version 2/],
    [link({ ...good, r: '' }), /without a relay URL/],
    [link({ ...good, exp: 'soon' }), /malformed members/],
    [link({ ...good, v: 1.5 }), /malformed members/],
    [link({ ...good, d: undefined }), /without daemon key/],
    [link({ ...good, d: base64url(new Uint8Array(31)) }), /bad daemon key/],
    [link({ ...good, s: `${good.s}=` }), /bad pairing secret/],
  ];
  for (const [text, err] of cases) assert.throws(() => decodePairLink(text), err, text);
});

test('base64url without padding', () => {
  for (let n = 0; n < 8; n++) {
    const b = Uint8Array.from({ length: n }, (_, i) => 250 - i * 37);
    assert.deepEqual(unbase64url(base64url(b)), b);
    assert.equal(base64url(b), Buffer.from(b).toString('base64url'));
  }
  // A bad length, padding, the other alphabet, stray bits in the last character.
  for (const bad of ['A', 'AB=', 'A+B/', 'AB', 'AAB']) assert.equal(unbase64url(bad), null, bad);
  assert.deepEqual(unbase64url('AA'), new Uint8Array([0]));
});
