// The phone's side of the pair exchange and of the handshake: the mirror image of the daemon.
// Optional `fixed` arguments replace the random values, for test vectors only.
import * as W from './wire.js';
import { aeadOpen, aeadSeal, ecdh, hkdf32, publicKeyOf, randomBytes } from './crypto.js';
import { concat, fromUtf8 } from './bytes.js';
import { Session, sessionKeys } from './session.js';
export { ProtocolError };

import { ProtocolError } from './errors.js';

// 0x01, nonce, the phone key sealed under the pair key with the daemon key as associated data.
export function makePairRequest(pairingSecret, dPub, phonePub, nonce = randomBytes(W.NONCE_SIZE)) {
  const pairKey = hkdf32(pairingSecret, W.PAIR_LABEL);
  return concat([W.FRAME_PAIR_REQUEST], nonce, aeadSeal(pairKey, nonce, phonePub, dPub));
}

// The daemon's machine name from a pair acknowledgement.
export function openPairAck(pairingSecret, phonePub, ack) {
  if (ack.length < W.PAIR_ACK_MIN_SIZE || ack[0] !== W.FRAME_PAIR_ACK) {
    throw new ProtocolError('malformed pair ack');
  }
  const pairKey = hkdf32(pairingSecret, W.PAIR_LABEL);
  const plain = aeadOpen(
    pairKey,
    ack.subarray(W.PAIR_ACK_NONCE_OFFSET, W.PAIR_ACK_CIPHER_OFFSET),
    ack.subarray(W.PAIR_ACK_CIPHER_OFFSET),
    phonePub,
  );
  if (!plain || plain.length < 2 || plain[0] !== 0x6f || plain[1] !== 0x6b) {
    throw new ProtocolError('pair ack decrypt failed');
  }
  return fromUtf8(plain.subarray(2));
}

// One handshake in progress: the phone's ephemeral key, es, and hs1 to send.
export class PhoneHandshake {
  constructor(dPub, phonePub, fixed = {}) {
    const ephPriv = fixed.ephPriv ?? randomBytes(W.KEY_SIZE);
    const ephPub = publicKeyOf(ephPriv);
    const nonce = fixed.nonce ?? randomBytes(W.NONCE_SIZE);
    this.ephPriv = ephPriv;
    this.es = ecdh(ephPriv, dPub);
    const hs1Key = hkdf32(this.es, W.HS1_LABEL, concat(ephPub, dPub));
    this.hs1 = concat([W.FRAME_HS1], ephPub, nonce, aeadSeal(hs1Key, nonce, phonePub));
  }

  // Opens hs2 and returns the phone's session: it seals with the client-to-daemon key and opens
  // with the daemon-to-client key.
  finish(phonePriv, phonePub, hs2) {
    if (hs2.length !== W.HS2_SIZE || hs2[0] !== W.FRAME_HS2) throw new ProtocolError('malformed hs2');
    const dEph = hs2.subarray(W.HS2_EPH_OFFSET, W.HS2_NONCE_OFFSET);
    const se = ecdh(phonePriv, dEph);
    const hs2Key = hkdf32(se, W.HS2_LABEL, concat(dEph, phonePub));
    const random = aeadOpen(
      hs2Key,
      hs2.subarray(W.HS2_NONCE_OFFSET, W.HS2_CIPHER_OFFSET),
      hs2.subarray(W.HS2_CIPHER_OFFSET),
    );
    if (!random || random.length !== W.HANDSHAKE_RANDOM_SIZE) {
      throw new ProtocolError('hs2 decrypt failed');
    }
    const ee = ecdh(this.ephPriv, dEph);
    const secret = hkdf32(concat(ee, se, this.es), W.SESSION_LABEL, random);
    const keys = sessionKeys(secret);
    this.ephPriv.fill(0);
    this.es.fill(0);
    return new Session(keys.c2d, keys.d2c);
  }
}
