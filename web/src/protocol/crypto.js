// The cryptographic building blocks, all from audited libraries: X25519 (@noble/curves),
// HKDF-SHA256 and SHA-256 (@noble/hashes), ChaCha20-Poly1305 (@noble/ciphers).
import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { KEY_SIZE, NONCE_SIZE } from './wire.js';
import { utf8 } from './bytes.js';

export { randomBytes, sha256 };

// HKDF-SHA256 with the protocol label as the salt, 32 bytes of output.
export function hkdf32(secret, label, info = new Uint8Array(0)) {
  return hkdf(sha256, secret, utf8(label), info, 32);
}

// X25519; throws when a key is not 32 bytes or the result is all zeros (a low-order point).
export function ecdh(priv, pub) {
  if (priv.length !== KEY_SIZE || pub.length !== KEY_SIZE) throw new Error('bad key size');
  let out;
  try {
    out = x25519.getSharedSecret(priv, pub);
  } catch {
    throw new Error('key agreement failed');
  }
  let any = 0;
  for (const b of out) any |= b;
  if (any === 0) throw new Error('key agreement failed');
  return out;
}

export function publicKeyOf(priv) {
  return x25519.getPublicKey(priv);
}

export function newKeypair() {
  const priv = randomBytes(KEY_SIZE);
  return { priv, pub: publicKeyOf(priv) };
}

export function aeadSeal(key, nonce, plaintext, aad = new Uint8Array(0)) {
  if (nonce.length !== NONCE_SIZE) throw new Error('bad nonce size');
  return chacha20poly1305(key, nonce, aad).encrypt(plaintext);
}

// The plaintext, or null when the tag does not verify.
export function aeadOpen(key, nonce, ciphertext, aad = new Uint8Array(0)) {
  if (nonce.length !== NONCE_SIZE) throw new Error('bad nonce size');
  try {
    return chacha20poly1305(key, nonce, aad).decrypt(ciphertext);
  } catch {
    return null;
  }
}

// Room name: the first 16 bytes of SHA-256 of the daemon key.
export function roomDigest(dPub) {
  return sha256(dPub).slice(0, 16);
}
