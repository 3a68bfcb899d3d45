// What the page remembers, in IndexedDB: its own X25519 key pair (made once, never leaves the
// browser), the daemons it has paired with (name, public key, relays), several at once, and the
// user's settings for this browser.
import { newKeypair } from './protocol/crypto.js';

const DB_NAME = 'ostrel';
const DB_VERSION = 2;
const KEYS = 'keys';
const DAEMONS = 'daemons';
const SETTINGS = 'settings'; // since version 2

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
        const names = open.result.objectStoreNames;
        if (!names.contains(KEYS)) open.result.createObjectStore(KEYS);
        if (!names.contains(DAEMONS)) open.result.createObjectStore(DAEMONS, { keyPath: 'id' });
        if (!names.contains(SETTINGS)) open.result.createObjectStore(SETTINGS);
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
        key = storedKey(found);
        if (!key) tx.abort();
        return;
      }
      // Made synchronously, so the transaction is still active for the put.
      key = newKeypair();
      keys.put({ priv: key.priv, pub: key.pub }, 'phone');
    };
    // The key is used only once it is stored.
    tx.oncomplete = () => resolve(key);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || (key === null ? new DamagedKeyError() : new Error('the key transaction was aborted')));
  });
}

// Paired daemons, the one used last first. A record that cannot be used (no 32-byte key, no
// name) is left out; a list of relays that is not one is read as none.
export async function listDaemons() {
  const all = await request((await store(DAEMONS, 'readonly')).getAll());
  return all
    .map(storedDaemon)
    .filter(Boolean)
    .sort((a, b) => (b.lastUsed || 0) - (a.lastUsed || 0));
}

function bytes32(v) {
  const b = v instanceof Uint8Array || v instanceof ArrayBuffer || Array.isArray(v) ? new Uint8Array(v) : null;
  return b && b.length === 32 ? b : null;
}

function storedDaemon(d) {
  if (!d || typeof d !== 'object' || typeof d.id !== 'string' || typeof d.name !== 'string') return null;
  const dPub = bytes32(d.dPub);
  if (!dPub) return null;
  const relays = Array.isArray(d.relays) ? d.relays.filter((r) => typeof r === 'string') : [];
  return { ...d, dPub, relays };
}

// The stored key pair, or null when it is not two 32-byte keys.
function storedKey(found) {
  const priv = bytes32(found && found.priv);
  const pub = bytes32(found && found.pub);
  return priv && pub ? { priv, pub } : null;
}

// The key kept in this browser is not a key: replacing it would silently end every pairing, so
// the page stops and says so.
export class DamagedKeyError extends Error {
  constructor() {
    super('the key kept in this browser is damaged');
  }
}

// { id, name, dPub, relays: [URL, …] (the one that worked first), pairedAt, lastUsed }
export async function saveDaemon(d) {
  await request((await store(DAEMONS, 'readwrite')).put(d));
}

export async function forgetDaemon(id) {
  await request((await store(DAEMONS, 'readwrite')).delete(id));
}

// The settings of this browser, each with its default when none was stored or the stored one is
// not among its choices.
export const SETTING_CHOICES = {
  typeAhead: ['auto', 'always', 'never'], // keys shown before their echo comes back
  typeAheadStyle: ['dim', 'underline'], // how such keys look until confirmed
};

export async function loadSettings() {
  const s = await store(SETTINGS, 'readonly');
  const out = {};
  for (const [name, choices] of Object.entries(SETTING_CHOICES)) {
    const v = await request(s.get(name));
    out[name] = choices.includes(v) ? v : choices[0];
  }
  return out;
}

// The round trip last measured to each computer: { daemon id: milliseconds }.
const ROUND_TRIPS = 'roundTrips';

export async function loadRoundTrips() {
  const v = await request((await store(SETTINGS, 'readonly')).get(ROUND_TRIPS));
  const out = {};
  if (v && typeof v === 'object') {
    for (const [id, ms] of Object.entries(v)) if (Number.isFinite(ms) && ms > 0) out[id] = ms;
  }
  return out;
}

export async function saveRoundTrips(roundTrips) {
  await request((await store(SETTINGS, 'readwrite')).put(roundTrips, ROUND_TRIPS));
}

export async function saveSetting(name, value) {
  if (!SETTING_CHOICES[name] || !SETTING_CHOICES[name].includes(value)) return;
  await request((await store(SETTINGS, 'readwrite')).put(value, name));
}
