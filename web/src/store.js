// What the page remembers, in IndexedDB: its own X25519 key pair (made once, never leaves the
// browser) and the daemons it has paired with (name, public key, relays), several at once.
import { newKeypair } from './protocol/crypto.js';
import { base64url } from './protocol/bytes.js';

const DB_NAME = 'ostrel';
const DB_VERSION = 1;
const KEYS = 'keys';
const DAEMONS = 'daemons';

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

let dbPromise = null;
function db() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const open = indexedDB.open(DB_NAME, DB_VERSION);
      open.onupgradeneeded = () => {
        open.result.createObjectStore(KEYS);
        open.result.createObjectStore(DAEMONS, { keyPath: 'id' });
      };
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
  }
  return dbPromise;
}

async function store(name, mode) {
  return (await db()).transaction(name, mode).objectStore(name);
}

// The page's key pair; made and stored on first use. The read and the write are one readwrite
// transaction, so pages of the same origin that open at once for the first time take turns:
// the first makes the key and the others read it, and every page ends with the same key.
export async function loadOrCreatePhoneKey() {
  const database = await db();
  return new Promise((resolve, reject) => {
    const tx = database.transaction(KEYS, 'readwrite');
    const keys = tx.objectStore(KEYS);
    let key = null;
    const get = keys.get('phone');
    get.onsuccess = () => {
      const found = get.result;
      if (found) {
        key = { priv: new Uint8Array(found.priv), pub: new Uint8Array(found.pub) };
        return;
      }
      // Made synchronously, so the transaction is still active for the put.
      key = newKeypair();
      keys.put({ priv: key.priv, pub: key.pub }, 'phone');
    };
    // The key is used only once it is stored.
    tx.oncomplete = () => resolve(key);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('the key transaction was aborted'));
  });
}

export function daemonId(dPub) {
  return base64url(dPub);
}

// Paired daemons, the one used last first.
export async function listDaemons() {
  const all = await request((await store(DAEMONS, 'readonly')).getAll());
  return all
    .map((d) => ({ ...d, dPub: new Uint8Array(d.dPub) }))
    .sort((a, b) => (b.lastUsed || 0) - (a.lastUsed || 0));
}

// { id, name, dPub, relays: [URL, …] (the one that worked first), pairedAt, lastUsed }
export async function saveDaemon(d) {
  await request((await store(DAEMONS, 'readwrite')).put(d));
}

export async function forgetDaemon(id) {
  await request((await store(DAEMONS, 'readwrite')).delete(id));
}
