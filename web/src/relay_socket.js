// One WebSocket to a relay room, as a phone: binary frames in and out, the relay's text messages
// kept apart, and every wait bounded. Its queues are its own: frames go either to the one frame
// handler or, while there is none, to a queue that the waits below and a new handler drain.

export class SocketError extends Error {
  // kind: 'unreachable' | 'blocked' | 'timeout' | 'closed' | 'offline'
  constructor(kind, message, detail = {}) {
    super(message);
    this.kind = kind;
    Object.assign(this, detail);
  }
}

export class RelaySocket {
  #ws;
  #frames = [];
  #texts = [];
  #waiters = [];
  #closed = null; // { code, reason } once closed
  #onFrame = null;
  #onClose = null;

  static open(url, timeoutMs) {
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(url);
      } catch (e) {
        reject(new SocketError('blocked', `the browser refused to open ${url}: ${e.message}`));
        return;
      }
      ws.binaryType = 'arraybuffer';
      const timer = setTimeout(() => {
        ws.close();
        reject(new SocketError('unreachable', `no connection to ${url} within ${timeoutMs / 1000} s`));
      }, timeoutMs);
      ws.onopen = () => {
        clearTimeout(timer);
        resolve(new RelaySocket(ws, url));
      };
      ws.onerror = () => {};
      ws.onclose = (ev) => {
        clearTimeout(timer);
        reject(new SocketError('unreachable', `cannot connect to ${url}`, { code: ev.code }));
      };
    });
  }

  constructor(ws, url) {
    this.#ws = ws;
    this.url = url;
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.#texts.push(ev.data);
      else if (this.#onFrame) this.#onFrame(new Uint8Array(ev.data));
      else this.#frames.push(new Uint8Array(ev.data));
      this.#wake();
    };
    ws.onclose = (ev) => {
      this.#closed = { code: ev.code, reason: ev.reason };
      this.#wake();
      if (this.#onClose) this.#onClose(this.#closed);
    };
  }

  get isOpen() {
    return !this.#closed && this.#ws.readyState === WebSocket.OPEN;
  }

  // Every binary frame from now on goes to onFrame, those already queued first; onClose gets
  // { code, reason } when the socket closes (at once when it has closed already).
  handleFrames(onFrame, onClose) {
    this.#onFrame = onFrame;
    this.#onClose = onClose;
    for (const f of this.#frames.splice(0)) onFrame(f);
    if (this.#closed && onClose) onClose(this.#closed);
  }

  #wake() {
    const w = this.#waiters;
    this.#waiters = [];
    for (const f of w) f();
  }

  // Waits until `take()` returns something, the socket closes or the time is up.
  async #waitFor(take, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const got = take();
      if (got !== undefined) return got;
      if (this.#closed) {
        throw new SocketError('closed', `the relay closed the connection${this.#closed.reason ? ` (${this.#closed.reason})` : ''}`, this.#closed);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new SocketError('timeout', 'no answer in time');
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.#waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  // The first binary frame for which pick returns something other than undefined, and that
  // value; the frames before it are dropped.
  takeFrame(pick, timeoutMs) {
    return this.#waitFor(() => {
      while (this.#frames.length) {
        const got = pick(this.#frames.shift());
        if (got !== undefined) return got;
      }
      return undefined;
    }, timeoutMs);
  }

  // The next binary frame whose first byte is `kind`; others are skipped.
  nextFrame(kind, timeoutMs) {
    return this.takeFrame((f) => (f.length && f[0] === kind ? f : undefined), timeoutMs);
  }

  // Asks the relay a question of its own ({"type":TYPE}) and waits for its answer of that type;
  // `pick` takes the value from the answer (undefined when the answer is malformed). null when
  // the relay does not answer in time: an older relay does not know every question.
  async askRelay(type, pick, timeoutMs) {
    this.sendText(JSON.stringify({ type }));
    try {
      return await this.#waitFor(() => {
        for (let i = 0; i < this.#texts.length; i++) {
          let j;
          try {
            j = JSON.parse(this.#texts[i]);
          } catch {
            this.#texts.splice(i--, 1); // not JSON: no answer to anything
            continue;
          }
          if (!j || j.type !== type) continue;
          this.#texts.splice(i--, 1);
          const v = pick(j);
          if (v !== undefined) return v;
        }
        return undefined;
      }, timeoutMs);
    } catch (e) {
      if (e.kind === 'timeout') return null;
      throw e;
    }
  }

  // The relay's answer to a presence query: true, false, or null when this relay does not answer.
  daemonPresent(timeoutMs) {
    return this.askRelay('presence', (j) => (typeof j.daemon === 'boolean' ? j.daemon : undefined), timeoutMs);
  }

  // The public key the relay signs its pushes with (base64url of 65 bytes), or null when the
  // relay does not send pushes.
  vapidKey(timeoutMs) {
    return this.askRelay('vapid', (j) => (typeof j.key === 'string' && /^[A-Za-z0-9_-]{87}$/.test(j.key) ? j.key : undefined), timeoutMs);
  }

  send(bytes) {
    if (!this.isOpen) return false;
    this.#ws.send(bytes);
    return true;
  }

  sendText(text) {
    if (!this.isOpen) return false;
    this.#ws.send(text);
    return true;
  }

  close() {
    this.#onClose = null;
    this.#onFrame = null;
    try {
      this.#ws.close(1000);
    } catch {
      // already closing
    }
  }
}
