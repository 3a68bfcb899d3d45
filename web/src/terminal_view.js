// The terminal: xterm.js fitted to the space it is given (which shrinks when the on-screen
// keyboard opens or a message line shows), a row of keys that phones lack, a selection made by
// touch, copy and paste, and keys shown before their echo comes back (type_ahead.js). It knows
// nothing of the connection: input goes to onInput, size changes to onResize.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { TypeAhead } from './type_ahead.js';
import { TypeAheadOverlay } from './type_ahead_overlay.js';

const KEYS = [
  { label: 'Esc', send: '\x1b' },
  { label: 'Tab', send: '\t' },
  { label: 'Ctrl', ctrl: true },
  { label: '←', arrow: 'D' },
  { label: '↑', arrow: 'A' },
  { label: '↓', arrow: 'B' },
  { label: '→', arrow: 'C' },
  { label: '~', send: '~' },
  { label: '|', send: '|' },
  { label: '/', send: '/' },
  { label: 'Copy', copy: true },
  { label: 'Paste', paste: true },
];

// A finger held this long without moving starts a selection; moving further first is a scroll.
const LONG_PRESS_MS = 450;
const LONG_PRESS_SLOP_PX = 10;

// The control character for a key typed with Ctrl held: letters and @[\]^_ map to 0x00-0x1f.
function withCtrl(data) {
  if (data.length !== 1) return data;
  const c = data.toUpperCase().charCodeAt(0);
  if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c & 0x1f);
  if (data === ' ') return '\x00';
  if (data === '?') return '\x7f';
  return data;
}

export class TerminalView {
  // keyHints: { left, right }, elements shown while the key row has more keys on that side.
  // typeAhead: { mode: 'auto' | 'always' | 'never', style: 'dim' | 'underline', roundTrip: the
  // round trip remembered for this computer (ms) or null, onRoundTrip(ms): told as it is measured }.
  constructor(container, keyRow, keyHints, { onInput, onResize, onNotice, typeAhead = {} }) {
    this.onInput = onInput;
    this.onResize = onResize;
    this.onNotice = onNotice;
    this.ctrlArmed = false;
    // Every listener this view adds goes with one abort in dispose.
    this.abort = new AbortController();
    this.term = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
      scrollback: 5000,
      theme: { background: '#101418', foreground: '#e6e6e6' },
      allowProposedApi: false,
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(container);
    this.term.onData((d) => this.input(d));
    this.watchTypeAhead(typeAhead);
    this.term.onResize(({ cols, rows }) => {
      this.typeAhead.reset();
      this.onResize(cols, rows);
    });
    this.buildKeys(keyRow, keyHints);
    this.term.onSelectionChange(() => this.copyButton.classList.toggle('ready', this.term.hasSelection()));
    this.watchTouch(container);
    const refit = () => this.fitNow();
    const { signal } = this.abort;
    window.addEventListener('resize', refit, { signal });
    window.visualViewport?.addEventListener('resize', refit, { signal });
    window.visualViewport?.addEventListener('scroll', refit, { signal });
    // The container also changes size without the window doing so: a message line above it
    // comes and goes. The terminal follows, so its last rows stay above the key row.
    this.resizeObserver = new ResizeObserver(() => this.fitNow());
    this.resizeObserver.observe(container);
  }

  // Predictions read the screen as the terminal holds it after each piece of output, and are
  // drawn over it; TypeAhead's own timer undoes those whose echo is late.
  watchTypeAhead({ mode, style, roundTrip = null, onRoundTrip = () => {} }) {
    const term = this.term;
    const screen = {
      get cols() {
        return term.cols;
      },
      get rows() {
        return term.rows;
      },
      cursor: () => ({ x: term.buffer.active.cursorX, y: term.buffer.active.cursorY }),
      cell: (x, y) => {
        const buf = term.buffer.active;
        const line = buf.getLine(buf.baseY + y);
        const cell = line && line.getCell(x);
        return cell ? cell.getChars() : '';
      },
    };
    this.overlay = new TypeAheadOverlay(term, style);
    this.typeAhead = new TypeAhead(screen, { mode, roundTrip, onChange: () => this.drawTypeAhead() });
    this.onRoundTrip = onRoundTrip;
    this.toldRoundTrip = null;
    term.onScroll(() => this.drawTypeAhead());
    term.buffer.onBufferChange(() => this.typeAhead.reset());
  }

  drawTypeAhead() {
    const ta = this.typeAhead;
    this.overlay.draw(ta.view());
    // The round trip measured here is remembered for this computer's next terminal, told when it
    // has moved by a few milliseconds.
    const rtt = ta.rtt.ms;
    if (rtt !== null && !ta.rtt.remembered && (this.toldRoundTrip === null || Math.abs(rtt - this.toldRoundTrip) >= 5)) {
      this.toldRoundTrip = rtt;
      this.onRoundTrip(Math.round(rtt));
    }
    const s = ta.stats;
    Object.assign(this.overlay.layer.dataset, {
      rttMs: ta.rtt.ms === null ? '' : String(Math.round(ta.rtt.ms)),
      showing: String(ta.showing),
      confirmed: String(s.confirmed),
      shownUndone: String(s.shownUndone),
      longestShownUndoneMs: String(Math.round(s.longestShownUndoneMs)),
    });
  }

  buildKeys(row, hints) {
    row.replaceChildren();
    for (const k of KEYS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = k.label;
      b.className = 'key';
      if (k.ctrl) this.ctrlButton = b;
      if (k.copy) this.copyButton = b;
      // Keys do not take the focus away from the terminal, so the keyboard stays open.
      b.addEventListener('pointerdown', (e) => e.preventDefault(), { signal: this.abort.signal });
      b.addEventListener('click', () => this.press(k), { signal: this.abort.signal });
      row.append(b);
    }
    // The row scrolls sideways on a narrow screen: a hint at each edge that has more keys.
    this.keyHints = hints;
    this.updateKeyHints = () => {
      const more = row.scrollWidth - row.clientWidth;
      hints.left.hidden = row.scrollLeft <= 1;
      hints.right.hidden = row.scrollLeft >= more - 1;
    };
    row.addEventListener('scroll', this.updateKeyHints, { passive: true, signal: this.abort.signal });
    this.keyRowObserver = new ResizeObserver(this.updateKeyHints);
    this.keyRowObserver.observe(row);
    this.updateKeyHints();
  }

  // A long press on the terminal selects the word under the finger (the line's text when the
  // finger is on blank space); dragging then extends it word by word, and Copy copies it. A touch
  // that moves first is left to the terminal's scrolling, a short one to its tap.
  watchTouch(el) {
    let press = null; // { x, y, timer, anchor, cols } for the finger down now
    const end = () => {
      if (press) clearTimeout(press.timer);
      press = null;
    };
    const opts = { capture: true, passive: false, signal: this.abort.signal };
    const listeners = [
      ['touchstart', (e) => {
        end();
        if (e.touches.length !== 1) return;
        const t = e.touches[0];
        const p = { x: t.clientX, y: t.clientY, anchor: null, cols: this.term.cols };
        p.timer = setTimeout(() => this.startTouchSelection(p), LONG_PRESS_MS);
        press = p;
      }],
      ['touchmove', (e) => {
        if (!press) return;
        const t = e.touches[0];
        if (press.anchor) {
          // The drag extends the selection instead of scrolling the terminal.
          e.preventDefault();
          e.stopPropagation();
          if (press.cols === this.term.cols) this.extendTouchSelection(press.anchor, t.clientX, t.clientY);
        } else if (Math.hypot(t.clientX - press.x, t.clientY - press.y) > LONG_PRESS_SLOP_PX) {
          end();
        }
      }],
      ['touchend', (e) => {
        // No mouse events follow a selecting touch: a mouse press would clear the selection.
        if (press && press.anchor) e.preventDefault();
        end();
      }],
      ['touchcancel', () => end()],
      ['contextmenu', (e) => {
        // The browser's own menu for a held finger would cover the text being selected.
        if (!press) return;
        e.preventDefault();
        e.stopPropagation();
      }],
    ];
    this.endPress = end;
    for (const [type, f] of listeners) el.addEventListener(type, f, opts);
  }

  // The buffer cell under a point of the page, as { col, row } with row counted in the buffer;
  // a point outside the rows is null, or with clamp the nearest cell.
  cellAt(x, y, clamp = false) {
    const screen = this.term.element && this.term.element.querySelector('.xterm-screen');
    if (!screen) return null;
    const r = screen.getBoundingClientRect();
    const { cols, rows } = this.term;
    if (!r.width || !r.height) return null;
    let col = Math.floor(((x - r.left) * cols) / r.width);
    let row = Math.floor(((y - r.top) * rows) / r.height);
    if (!clamp && (col < 0 || col >= cols || row < 0 || row >= rows)) return null;
    col = Math.min(Math.max(col, 0), cols - 1);
    row = Math.min(Math.max(row, 0), rows - 1);
    return { col, row: row + this.term.buffer.active.viewportY };
  }

  // The word around a cell as [start, end) cell positions counted from the buffer's start
  // (row * cols + col); on blank space the line's text (or with justCell that cell); null on a
  // blank line.
  wordAt({ col, row }, justCell = false) {
    const line = this.term.buffer.active.getLine(row);
    if (!line) return null;
    const cols = this.term.cols;
    // The second half of a wide character has width 0 and belongs to the character before.
    const blank = (i) => {
      const cell = line.getCell(i);
      if (!cell) return true;
      if (cell.getWidth() === 0) return i === 0 || blank(i - 1);
      return /^\s*$/.test(cell.getChars());
    };
    let start = col;
    let end = col + 1;
    if (blank(col) && justCell) {
      // the cell alone
    } else if (blank(col)) {
      start = 0;
      while (start < cols && blank(start)) start++;
      if (start === cols) return null;
      end = cols;
      while (blank(end - 1)) end--;
    } else {
      while (start > 0 && !blank(start - 1)) start--;
      while (end < cols && !blank(end)) end++;
    }
    return [row * cols + start, row * cols + end];
  }

  selectCells(start, end) {
    const cols = this.term.cols;
    this.term.select(start % cols, Math.floor(start / cols), end - start);
  }

  startTouchSelection(press) {
    const cell = this.cellAt(press.x, press.y);
    const word = cell && this.wordAt(cell);
    if (!word) return;
    press.anchor = word;
    this.selectCells(word[0], word[1]);
    // Copy is at the far end of the key row: bring it into view, marked as ready.
    this.copyButton.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // From the word first selected to the word (or blank cell) under the finger, whichever side
  // it is on.
  extendTouchSelection([a0, a1], x, y) {
    const cell = this.cellAt(x, y, true);
    const word = cell && this.wordAt(cell, true);
    if (!word) return;
    if (word[0] >= a0) this.selectCells(a0, Math.max(a1, word[1]));
    else this.selectCells(word[0], a1);
  }

  press(k) {
    if (k.ctrl) {
      this.ctrlArmed = !this.ctrlArmed;
      this.ctrlButton.classList.toggle('armed', this.ctrlArmed);
    } else if (k.arrow) {
      const app = this.term.modes.applicationCursorKeysMode;
      this.input(`\x1b${app ? 'O' : '['}${k.arrow}`);
    } else if (k.copy) {
      this.copy();
    } else if (k.paste) {
      this.paste();
    } else {
      this.input(k.send);
    }
    this.term.focus();
  }

  input(data) {
    if (this.ctrlArmed) {
      data = withCtrl(data);
      this.ctrlArmed = false;
      this.ctrlButton.classList.remove('armed');
    }
    // The key goes out first: the prediction only draws, and a fault in it must never cost a key.
    this.onInput(data);
    try {
      this.typeAhead.key(data);
    } catch (e) {
      this.typeAhead.reset();
      console.error('typing prediction:', e);
    }
  }

  async copy() {
    const text = this.term.getSelection();
    if (!text) {
      this.onNotice('Press and hold on text in the terminal to select it, then tap Copy.');
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      this.onNotice('Copied.');
    } catch {
      this.onNotice('The browser did not allow copying here.');
    }
  }

  async paste() {
    try {
      const text = await navigator.clipboard.readText();
      if (text) this.term.paste(text);
    } catch {
      this.onNotice('The browser did not allow reading the clipboard: use its own paste instead.');
    }
  }

  // Fits the terminal to its container. The page's height follows the visual viewport, which
  // shrinks when the on-screen keyboard opens also where the layout viewport does not.
  fitNow() {
    const vv = window.visualViewport;
    if (vv) document.documentElement.style.setProperty('--viewport-height', `${Math.floor(vv.height)}px`);
    try {
      this.fit.fit();
    } catch {
      // not visible yet
    }
  }

  get size() {
    return { cols: this.term.cols, rows: this.term.rows };
  }

  // Output from the computer; once the terminal has applied it, predictions are checked against
  // what it shows.
  write(bytes) {
    this.term.write(bytes, () => this.typeAhead.check());
  }

  focus() {
    this.term.focus();
  }

  dispose() {
    document.documentElement.style.removeProperty('--viewport-height');
    this.abort.abort();
    this.resizeObserver.disconnect();
    this.keyRowObserver.disconnect();
    this.keyHints.left.hidden = true;
    this.keyHints.right.hidden = true;
    this.endPress();
    this.typeAhead.dispose();
    this.overlay.dispose();
    this.term.dispose();
  }
}
