// Everything that travels between phone, relay and daemon, byte by byte: the sizes of the
// primitives, the protocol labels, frame kinds and layouts and the inner-message kinds. The same
// values as the daemon's wire header; every size is derived from the key, nonce and tag sizes.

export const KEY_SIZE = 32;
export const NONCE_SIZE = 12;
export const TAG_SIZE = 16;

// Protocol labels, passed to HKDF as the salt.
export const PAIR_LABEL = 'ostrel-pair-v1';
export const HS1_LABEL = 'ostrel-hs1-v1';
export const HS2_LABEL = 'ostrel-hs2-v1';
export const SESSION_LABEL = 'ostrel-session-v1';
export const CLIENT_TO_DAEMON_LABEL = 'ostrel-c2d';
export const DAEMON_TO_CLIENT_LABEL = 'ostrel-d2c';

// Frame kinds, by first byte.
export const FRAME_PAIR_REQUEST = 0x01;
export const FRAME_PAIR_ACK = 0x02;
export const FRAME_HS1 = 0x03;
export const FRAME_HS2 = 0x04;
export const DATA_FRAME_TAG = 0x10;

// Pair request: kind, nonce, the phone key sealed with the daemon key as associated data.
export const PAIR_REQUEST_NONCE_OFFSET = 1;
export const PAIR_REQUEST_CIPHER_OFFSET = PAIR_REQUEST_NONCE_OFFSET + NONCE_SIZE;
export const PAIR_REQUEST_SIZE = PAIR_REQUEST_CIPHER_OFFSET + KEY_SIZE + TAG_SIZE; // 61

// Pair acknowledgement: kind, nonce, "ok" and the machine name sealed with the phone key as
// associated data.
export const PAIR_ACK_PREFIX = 'ok';
export const PAIR_ACK_NONCE_OFFSET = 1;
export const PAIR_ACK_CIPHER_OFFSET = PAIR_ACK_NONCE_OFFSET + NONCE_SIZE;
export const PAIR_ACK_MIN_SIZE = PAIR_ACK_CIPHER_OFFSET + PAIR_ACK_PREFIX.length + TAG_SIZE;

// hs1: kind, the phone's ephemeral key, nonce, the phone key sealed.
export const HS1_EPH_OFFSET = 1;
export const HS1_NONCE_OFFSET = HS1_EPH_OFFSET + KEY_SIZE;
export const HS1_CIPHER_OFFSET = HS1_NONCE_OFFSET + NONCE_SIZE;
export const HS1_SIZE = HS1_CIPHER_OFFSET + KEY_SIZE + TAG_SIZE; // 93

// hs2: kind, the daemon's ephemeral key, nonce, the handshake random sealed.
export const HANDSHAKE_RANDOM_SIZE = 16;
export const HS2_EPH_OFFSET = 1;
export const HS2_NONCE_OFFSET = HS2_EPH_OFFSET + KEY_SIZE;
export const HS2_CIPHER_OFFSET = HS2_NONCE_OFFSET + NONCE_SIZE;
export const HS2_SIZE = HS2_CIPHER_OFFSET + HANDSHAKE_RANDOM_SIZE + TAG_SIZE; // 77

// Data frame: kind, 8-byte big-endian counter, ciphertext with its tag.
export const DATA_FRAME_COUNTER_OFFSET = 1;
export const DATA_FRAME_COUNTER_SIZE = 8;
export const DATA_FRAME_CIPHER_OFFSET = DATA_FRAME_COUNTER_OFFSET + DATA_FRAME_COUNTER_SIZE;
export const DATA_FRAME_MIN_SIZE = DATA_FRAME_CIPHER_OFFSET + TAG_SIZE; // 25

// Inner messages (the plaintext of a data frame), by first byte.
export const INNER_TERMINAL = 0x00;
export const INNER_CONTROL = 0x01;
export const INNER_DEVICE_TOKEN = 0x02;

// The pair link's prefix; base64url of the JSON payload follows.
export const PAIR_LINK_PREFIX = 'ostrel://pair?p=';
