// One connection's traffic keys and counters, turning plaintexts into data frames and back. The
// receiver accepts any strictly increasing sequence of counters (gaps allowed) and rejects the
// rest as replays; no failed frame changes the receive counter. A new connection makes a new
// session: it is never kept or renegotiated.
import * as W from './wire.js';
import { aeadOpen, aeadSeal, hkdf32 } from './crypto.js';
import { concat } from './bytes.js';
import { ProtocolError } from './errors.js';

const MAX_COUNTER = (1n << 64n) - 1n;

export function sessionKeys(secret) {
  return {
    c2d: hkdf32(secret, W.CLIENT_TO_DAEMON_LABEL),
    d2c: hkdf32(secret, W.DAEMON_TO_CLIENT_LABEL),
  };
}

// Nonce of a data frame: four zero bytes, then the counter big-endian.
export function frameNonce(counter) {
  const nonce = new Uint8Array(W.NONCE_SIZE);
  new DataView(nonce.buffer).setBigUint64(4, BigInt(counter));
  return nonce;
}

export class Session {
  constructor(sendKey, recvKey) {
    this.sendKey = sendKey;
    this.recvKey = recvKey;
    this.sendCtr = 0n;
    this.recvCtr = 0n;
    this.recvExhausted = false;
  }

  sealData(plaintext) {
    if (this.sendCtr > MAX_COUNTER) throw new ProtocolError('send counter exhausted');
    const c = this.sendCtr;
    const nonce = frameNonce(c);
    this.sendCtr = c + 1n;
    return concat([W.DATA_FRAME_TAG], nonce.subarray(4), aeadSeal(this.sendKey, nonce, plaintext));
  }

  openData(frame) {
    if (frame.length < W.DATA_FRAME_MIN_SIZE || frame[0] !== W.DATA_FRAME_TAG) {
      throw new ProtocolError('malformed data frame');
    }
    const counterBytes = frame.subarray(W.DATA_FRAME_COUNTER_OFFSET, W.DATA_FRAME_CIPHER_OFFSET);
    const c = new DataView(counterBytes.buffer, counterBytes.byteOffset, 8).getBigUint64(0);
    if (this.recvExhausted || c < this.recvCtr) throw new ProtocolError('replayed counter');
    const plain = aeadOpen(this.recvKey, concat(new Uint8Array(4), counterBytes), frame.subarray(W.DATA_FRAME_CIPHER_OFFSET));
    if (!plain) throw new ProtocolError('message authentication failed');
    if (c === MAX_COUNTER) this.recvExhausted = true;
    else this.recvCtr = c + 1n;
    return plain;
  }
}
