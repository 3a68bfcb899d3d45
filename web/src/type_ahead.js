// Predictive echo: keys typed are shown on the terminal's screen before the computer echoes them,
// so typing over a slow link feels immediate. This is the bookkeeping alone; it reads a screen
// (cursor and cells, as the terminal holds them after the computer's output was applied) and
// tells what to draw over it. Nothing here writes to the terminal or changes what is sent.
//
// Predicted: a printable character inserted at the cursor (the rest of the line moves right),
// Backspace at the end of the text typed since the last boundary, and the left and right arrows.
// Anything else (Enter, control keys, other escape sequences, a paste) is a boundary: after it the
// cursor's place is unknown, so nothing is shown until the screen confirms a key typed after it.
//
// A terminal just opened counts as after a boundary: its first screen may be waiting at a prompt
// that does not echo (a password), so nothing is shown until the echo of a key typed there is seen.
// A key's echo is only taken as such once the cursor has left where it stood when the key was
// typed: text that was already left of the cursor (a prompt ending in ": ") is not an echo.
//
// Each prediction names a cell and a cursor position. After each piece of output, the oldest one
// is confirmed when its cell holds what it said and the cursor left its old place, and undone
// with everything after it when the cell shows something else, the cursor went elsewhere, or no
// confirmation came in time (a timer on the clock it is given checks the oldest prediction when
// it falls due, output or not). An undone prediction simply stops being drawn, so the screen shows
// exactly what the terminal holds.

export const MODES = ['auto', 'always', 'never'];
export const STYLES = ['dim', 'underline'];

// No confirmation within max(MIN_TIMEOUT_MS, TIMEOUT_RTTS x the round trip) undoes a prediction.
const MIN_TIMEOUT_MS = 500;
const TIMEOUT_RTTS = 1.5;
// Automatic mode shows predictions only over a round trip at least this long, ...
const AUTO_MIN_RTT_MS = 30;
// ... and while at least this share of the last OUTCOMES predictions were right.
const OUTCOMES = 20;
const AUTO_MIN_RIGHT = 0.75;
// Keys typed after a boundary kept for finding where their echo landed.
const TYPED_LIMIT = 256;

const BACKSPACE = new Set(['\x7f', '\b']);
const LEFT = new Set(['\x1b[D', '\x1bOD']);
const RIGHT = new Set(['\x1b[C', '\x1bOC']);

// One cell wide and drawn as itself: the characters a prediction may show.
export function isPredictable(data) {
  if (data.length !== 1) return false;
  const c = data.charCodeAt(0);
  return (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x300);
}

const blank = (ch) => ch === '' || ch === ' ';
const eq = (a, b) => a === b || (blank(a) && blank(b));
const same = (a, b) => a.x === b.x && a.y === b.y;

// The round trip from keys to their echo, smoothed as TCP does (RFC 6298's weights). It may start
// from the one remembered of an earlier terminal of the same computer, which the first sample
// measured here then replaces.
export class RoundTrip {
  constructor(remembered = null) {
    this.ms = null;
    this.remembered = false;
    if (Number.isFinite(remembered) && remembered > 0) {
      this.ms = remembered;
      this.remembered = true;
    }
  }

  add(sample) {
    this.ms = this.ms === null || this.remembered ? sample : 0.875 * this.ms + 0.125 * sample;
    this.remembered = false;
  }
}

// The page's clock: milliseconds since it opened, and its timers.
export const realClock = {
  now: () => performance.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// screen: { cols, rows, cursor() -> {x, y}, cell(x, y) -> the character there ('' or ' ' blank) }
// clock: { now() -> milliseconds, setTimeout(f, ms) -> id, clearTimeout(id) }. onChange: called
// when what is drawn may have changed. roundTrip: the round trip remembered for this computer, in
// milliseconds, or null.
export class TypeAhead {
  constructor(screen, { mode = 'auto', clock = realClock, onChange = () => {}, roundTrip = null } = {}) {
    this.screen = screen;
    this.mode = MODES.includes(mode) ? mode : 'auto';
    this.clock = clock;
    this.onChange = onChange;
    this.expiry = null; // the timer that checks the oldest prediction once it is due
    this.rtt = new RoundTrip(roundTrip);
    // The last predictions made, shown or not: true for one confirmed, false for one undone.
    this.outcomes = [];
    // Predictions shown and then undone, and for how long each was on screen.
    this.stats = { confirmed: 0, undone: 0, shownUndone: 0, longestShownUndoneMs: 0 };
    this.pending = [];
    this.opened = false; // the terminal's first output has not been applied yet
    this.boundary();
  }

  // After a boundary: nothing is known of the cursor until a key typed after it shows up.
  boundary() {
    this.anchored = false; // the screen confirmed a key since the last boundary
    this.silent = false; // a key went unechoed: nothing more until the next boundary
    // [{ ch, at, from, early }] typed since the boundary while not anchored: when, where the
    // cursor stood, and whether before the terminal's first screen came
    this.typed = [];
    this.atBoundary = this.pending.length ? this.pending[this.pending.length - 1].after : this.realCursor();
    this.start = null; // where the text typed since the boundary begins, as a cell index
  }

  // Whether predictions are drawn now.
  get showing() {
    if (this.mode === 'never') return false;
    if (this.mode === 'always') return true;
    if (this.rtt.ms === null || this.rtt.ms < AUTO_MIN_RTT_MS) return false;
    const right = this.outcomes.filter(Boolean).length;
    return this.outcomes.length < 4 || right / this.outcomes.length >= AUTO_MIN_RIGHT;
  }

  get timeoutMs() {
    return Math.max(MIN_TIMEOUT_MS, TIMEOUT_RTTS * (this.rtt.ms ?? 0));
  }

  // The terminal's cursor. Just after a character in the last column it stands past the margin
  // until the next one wraps: that is where the next character goes, the start of the next row.
  realCursor() {
    const c = this.screen.cursor();
    return c.x >= this.screen.cols ? { x: 0, y: c.y + 1 } : c;
  }

  // The cursor as it will be once every pending prediction is echoed.
  cursor() {
    return this.pending.length ? this.pending[this.pending.length - 1].after : this.realCursor();
  }

  // What a cell will hold once every pending prediction is echoed.
  cellAfter(x, y) {
    for (let i = this.pending.length - 1; i >= 0; i--) {
      const c = this.pending[i].cells.find((e) => e.x === x && e.y === y);
      if (c) return c.ch;
    }
    return this.screen.cell(x, y);
  }

  // The last column of the row that is not blank once predictions are echoed, or -1.
  lastUsed(y) {
    for (let x = this.screen.cols - 1; x >= 0; x--) if (!blank(this.cellAfter(x, y))) return x;
    return -1;
  }

  // A key about to be sent.
  key(data) {
    if (this.mode === 'never') return;
    const before = this.pending.length;
    if (!this.predict(data)) this.boundary();
    if (this.pending.length !== before) this.changed();
  }

  // Adds the prediction for a key; false when the key is a boundary.
  predict(data) {
    const predictable = isPredictable(data);
    const edit = predictable || BACKSPACE.has(data) || LEFT.has(data) || RIGHT.has(data);
    if (!edit) return false;
    if (this.silent) return true;
    if (!this.anchored) {
      // Kept to find where their echo lands; anything but plain typing starts over.
      if (!predictable) return false;
      if (this.typed.length < TYPED_LIMIT) this.typed.push({ ch: data, at: this.clock.now(), from: this.realCursor(), early: !this.opened });
      return true;
    }
    const at = this.cursor();
    const { cols, rows } = this.screen;
    const last = this.lastUsed(at.y);
    const index = (pos) => pos.y * cols + pos.x;
    // `was`: what the cell holds until this key's echo, as far as the predictions before it go.
    const p = { key: data, before: at, at: this.clock.now(), cells: [], shown: false, was: null };
    if (predictable) {
      // The text right of the cursor moves one cell right, unless it would cross the margin. A
      // key in the last column wraps to the next row when that row is blank and not the last.
      if (at.x >= cols || last >= cols - 1) return false;
      const wraps = at.x === cols - 1;
      if (wraps && (at.y >= rows - 1 || this.lastUsed(at.y + 1) >= 0)) return false;
      p.kind = 'char';
      p.was = this.cellAfter(at.x, at.y);
      p.cells.push({ x: at.x, y: at.y, ch: data, typed: true });
      for (let x = at.x; x <= last; x++) p.cells.push({ x: x + 1, y: at.y, ch: this.cellAfter(x, at.y) });
      p.after = wraps ? { x: 0, y: at.y + 1 } : { x: at.x + 1, y: at.y };
      if (this.start === null || index(at) < this.start) this.start = index(at);
    } else if (BACKSPACE.has(data)) {
      // Only at the end of what was typed: elsewhere programs differ in what Backspace does.
      // At the start of a row it would go back over the margin: not predicted either.
      if (this.start === null || index(at) <= this.start || at.x === 0 || last >= at.x) return false;
      p.kind = 'erase';
      p.was = this.cellAfter(at.x - 1, at.y);
      p.cells.push({ x: at.x - 1, y: at.y, ch: ' ' });
      p.after = { x: at.x - 1, y: at.y };
    } else {
      const dx = LEFT.has(data) ? -1 : 1;
      const x = at.x + dx;
      // Within the text typed since the boundary: the shell's line editor moves there.
      if (this.start === null || x < 0 || x >= cols || index({ x, y: at.y }) < this.start || x > last + 1) return false;
      p.kind = 'move';
      p.after = { x, y: at.y };
    }
    p.shown = this.showing;
    this.pending.push(p);
    return true;
  }

  // After output was applied to the terminal: confirms or undoes predictions.
  check() {
    let changed = false;
    if (!this.opened) {
      // The terminal's first screen: keys typed before it came stand where its cursor is now.
      this.opened = true;
      for (const t of this.typed) t.from = this.realCursor();
    }
    while (this.pending.length) {
      const verdict = this.judge(this.pending[0]);
      if (verdict === 'pending') break;
      changed = true;
      if (verdict === 'undo') {
        this.undo(true);
        break;
      }
      const p = this.pending.shift();
      this.rtt.add(this.clock.now() - p.at);
      this.stats.confirmed += 1;
      this.record(true);
    }
    if (!this.anchored && !this.silent && !this.pending.length) {
      this.anchor();
      if (this.pending.length) changed = true;
    }
    if (this.expire()) changed = true;
    if (changed) this.changed();
  }

  // What the screen says of a prediction: 'confirm', 'undo' or 'pending'.
  judge(p) {
    const cur = this.realCursor();
    const onCell = p.cells.length ? this.screen.cell(p.cells[0].x, p.cells[0].y) : null;
    if (p.kind === 'move') {
      if (same(cur, p.after)) return 'confirm';
      return same(cur, p.before) ? 'pending' : 'undo';
    }
    const want = p.cells[0].ch;
    const holds = eq(onCell, want);
    if (holds && same(cur, p.after)) return 'confirm';
    // Typing coalesced with the keys after it: the cursor is already further along the line.
    const { cols } = this.screen;
    if (holds && p.kind === 'char' && cur.y * cols + cur.x > p.after.y * cols + p.after.x) return 'confirm';
    if (same(cur, p.before) && (eq(onCell, p.was) || holds)) return 'pending';
    return 'undo';
  }

  // Not anchored yet: looks for the keys typed since the boundary just left of the cursor (their
  // echo), with the rest of the row blank and the cursor moved on from where it stood when the
  // last of them was typed. Then the keys not echoed yet become predictions.
  anchor() {
    if (!this.typed.length) return;
    const cur = this.realCursor();
    if (same(cur, this.atBoundary)) return; // the boundary's own output has not come yet
    for (let x = cur.x; x < this.screen.cols; x++) if (!blank(this.screen.cell(x, cur.y))) return;
    for (let n = Math.min(this.typed.length, cur.x); n >= 1; n--) {
      const last = this.typed[n - 1];
      if (same(cur, last.from)) continue;
      let ok = true;
      for (let i = 0; i < n && ok; i++) ok = eq(this.screen.cell(cur.x - n + i, cur.y), this.typed[i].ch);
      if (!ok) continue;
      // A key typed before the first screen came waited for the terminal to open as well: its
      // time measures more than the link, and the round trip remembered stays.
      if (!last.early) this.rtt.add(this.clock.now() - last.at);
      const rest = this.typed.slice(n);
      this.typed = [];
      this.anchored = true;
      this.start = cur.y * this.screen.cols + cur.x - n;
      for (const { ch, at } of rest) {
        if (!this.predict(ch)) {
          this.boundary();
          return;
        }
        this.pending[this.pending.length - 1].at = at;
      }
      return;
    }
  }

  // Undoes predictions that waited too long for their echo; true when any was.
  expire() {
    if (!this.pending.length || this.clock.now() - this.pending[0].at < this.timeoutMs) return false;
    this.undo(true);
    // Nothing came back for a typed key: a screen that does not echo, as a password prompt.
    this.boundary();
    this.silent = true;
    return true;
  }

  // Drops every pending prediction; `wrong` counts the oldest as a misprediction.
  undo(wrong) {
    const [first] = this.pending;
    if (first && wrong) {
      this.stats.undone += 1;
      this.record(false);
      if (first.shown) {
        this.stats.shownUndone += 1;
        this.stats.longestShownUndoneMs = Math.max(this.stats.longestShownUndoneMs, this.clock.now() - first.at);
      }
    }
    this.pending = [];
    if (wrong) this.boundary();
  }

  record(right) {
    this.outcomes.push(right);
    if (this.outcomes.length > OUTCOMES) this.outcomes.shift();
  }

  // The terminal changed size or buffer: positions no longer mean what they did.
  reset() {
    this.pending = [];
    this.boundary();
    this.changed();
  }

  // The time at which the oldest prediction expires, or null.
  get deadline() {
    return this.pending.length ? this.pending[0].at + this.timeoutMs : null;
  }

  // What is drawn may have changed: the timer follows the oldest prediction, so one whose echo
  // does not come in time is undone although no more output comes, and the drawing is told.
  changed() {
    this.clock.clearTimeout(this.expiry);
    this.expiry = null;
    const at = this.deadline;
    if (at !== null) this.expiry = this.clock.setTimeout(() => this.check(), Math.max(0, at - this.clock.now()) + 1);
    this.onChange();
  }

  // The terminal is gone: no timer is left behind.
  dispose() {
    this.clock.clearTimeout(this.expiry);
    this.expiry = null;
  }

  // What to draw: { cells: [{ x, y, ch, typed }], cursor: {x, y} | null } for the predictions
  // shown, the newest over the oldest.
  view() {
    if (!this.pending.length || !this.showing) return { cells: [], cursor: null };
    const byPlace = new Map();
    for (const p of this.pending) for (const c of p.cells) byPlace.set(`${c.x},${c.y}`, c);
    return { cells: [...byPlace.values()], cursor: this.cursor() };
  }
}
