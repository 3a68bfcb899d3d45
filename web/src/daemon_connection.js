// The live, encrypted connection to one paired daemon through its relay: the room opened, the
// handshake that gives every connection a fresh session, the session list, and, for a terminal,
// a connection that keeps itself up: when it is lost it connects again with growing delays (at
// once when the browser comes back online) until it is closed. Every failure becomes an AppError
// whose message is the line the user reads.
import * as W from './protocol/wire.js';
import { PhoneHandshake } from './protocol/handshake.js';
import { decodeSessionList, innerList } from './protocol/inner.js';
import { AppError, quoted } from './app_error.js';
import { offlineOrUnreachable, openRoom, pageRelay, roomName, unique } from './relay_room.js';
import { SocketError } from './relay_socket.js';

const HANDSHAKE_TIMEOUT_MS = 5000;
const LIST_TIMEOUT_MS = 5000;
const RECONNECT_DELAYS_MS = [1000, 2000, 4000, 8000, 10000];

export class DaemonConnection {
  #sock = null;
  #session = null;
  #closed = false;
  #handlers = null;
  #wake = null;

  constructor(daemon, phoneKey) {
    this.daemon = daemon;
    this.phoneKey = phoneKey;
    this.relay = null; // the relay of the current socket
  }

  // A connection made at once; throws the AppError of its failure.
  static async open(daemon, phoneKey) {
    const c = new DaemonConnection(daemon, phoneKey);
    await c.#connect();
    return c;
  }

  get isOpen() {
    return !this.#closed && this.#sock !== null && this.#sock.isOpen;
  }

  // Joins the daemon's room and performs the handshake: a fresh session for this connection.
  async #connect() {
    const { daemon, phoneKey } = this;
    const relays = unique([...(daemon.relays || []), pageRelay()]);
    const errors = [];
    const opened = await openRoom(relays, roomName(daemon.dPub), errors);
    if (!opened) throw offlineOrUnreachable(daemon.name, relays, errors);
    const { sock, relay, present } = opened;
    let session;
    try {
      const hs = new PhoneHandshake(daemon.dPub, phoneKey.pub);
      sock.send(hs.hs1);
      const hs2 = await sock.nextFrame(W.FRAME_HS2, HANDSHAKE_TIMEOUT_MS);
      session = hs.finish(phoneKey.priv, phoneKey.pub, hs2);
    } catch (e) {
      sock.close();
      if (e instanceof SocketError && e.kind === 'closed' && /daemon left/.test(e.reason || '')) {
        throw offlineOrUnreachable(daemon.name, relays, [new SocketError('offline', relay)]);
      }
      if (e instanceof SocketError && e.kind === 'timeout') {
        if (present === true) {
          throw new AppError('unauthorized', `${quoted(daemon.name)} did not accept this browser: it is not paired or no longer authorized there. Pair again with a new link.`);
        }
        throw new AppError('noanswer', `${quoted(daemon.name)} did not answer: its daemon is offline, or this browser is no longer authorized there.`);
      }
      throw new AppError('noanswer', `Handshake with ${quoted(daemon.name)} failed: ${e.message}.`);
    }
    if (this.#closed) {
      sock.close();
      return;
    }
    this.#sock = sock;
    this.#session = session;
    this.relay = relay;
  }

  send(plain) {
    return this.isOpen && this.#sock.send(this.#session.sealData(plain));
  }

  // The daemon's catalogue: [{ id, kind, title, detail }], in the daemon's order.
  async list() {
    const sock = this.#sock;
    if (!this.send(innerList())) throw new AppError('noanswer', `${quoted(this.daemon.name)} did not send its sessions (the connection is closed). Pull to refresh to try again.`);
    try {
      return await sock.takeFrame((f) => {
        if (f[0] !== W.DATA_FRAME_TAG) return undefined;
        const plain = this.#session.openData(f);
        if (plain[0] !== W.INNER_CONTROL) return undefined;
        return decodeSessionList(plain.subarray(1)) || undefined;
      }, LIST_TIMEOUT_MS);
    } catch (e) {
      if (e instanceof SocketError) throw new AppError('noanswer', `${quoted(this.daemon.name)} did not send its sessions (${e.message}). Pull to refresh to try again.`);
      throw new AppError('noanswer', `Bad answer from ${quoted(this.daemon.name)}: ${e.message}.`);
    }
  }

  // The relay's push key (base64url), or null when it sends no pushes or is not connected.
  vapidKey(timeoutMs) {
    return this.#sock ? this.#sock.vapidKey(timeoutMs) : Promise.resolve(null);
  }

  // Keeps the connection up until close, reporting to the handlers:
  // - connecting(afterLoss): an attempt starts; afterLoss is why the last connection ended, or null;
  // - opened({ adopted, afterLoss }): a connection is up (adopted: the one that was open already);
  // - inner(plain): each inner message from the daemon;
  // - failed(error, delayMs): an attempt failed; the next follows after delayMs.
  keepOpen(handlers) {
    this.#handlers = handlers;
    if (this.isOpen) this.#listen({ adopted: true, afterLoss: null });
    else this.#reconnect(null);
  }

  // A frame that does not open ends the connection: this session cannot be trusted any more.
  #listen(how) {
    const sock = this.#sock;
    const session = this.#session;
    sock.handleFrames(
      (frame) => {
        if (frame[0] !== W.DATA_FRAME_TAG) return;
        let plain;
        try {
          plain = session.openData(frame);
        } catch (e) {
          sock.close();
          this.#lost(sock, { code: 0, reason: `bad data frame from the daemon: ${e.message}` });
          return;
        }
        if (sock === this.#sock) this.#handlers.inner(plain);
      },
      (why) => this.#lost(sock, why),
    );
    if (sock === this.#sock) this.#handlers.opened(how);
  }

  #lost(sock, why) {
    if (this.#closed || sock !== this.#sock) return;
    this.#sock = null;
    this.#session = null;
    this.#reconnect(why);
  }

  async #reconnect(afterLoss) {
    for (let attempt = 0; !this.#closed; attempt++) {
      this.#handlers.connecting(afterLoss);
      try {
        await this.#connect();
      } catch (e) {
        if (this.#closed) return;
        const delay = RECONNECT_DELAYS_MS[Math.min(attempt, RECONNECT_DELAYS_MS.length - 1)];
        this.#handlers.failed(e, delay);
        await this.#sleep(delay);
        continue;
      }
      if (!this.#closed) this.#listen({ adopted: false, afterLoss });
      return;
    }
  }

  // A wait that ends early when the browser comes back online or the connection is closed.
  #sleep(ms) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(t);
        globalThis.removeEventListener?.('online', done);
        this.#wake = null;
        resolve();
      };
      const t = setTimeout(done, ms);
      globalThis.addEventListener?.('online', done);
      this.#wake = done;
    });
  }

  close() {
    this.#closed = true;
    if (this.#sock) this.#sock.close();
    this.#sock = null;
    if (this.#wake) this.#wake();
  }
}
