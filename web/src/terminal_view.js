// The terminal: xterm.js fitted to the visible part of the screen (which shrinks when the
// on-screen keyboard opens), a row of keys that phones lack, copy and paste. It knows nothing of
// the connection: input goes to onInput, size changes to onResize.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';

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

// The control character for a key typed with Ctrl held: letters and @[\]^_ map to 0x00-0x1f.
export function withCtrl(data) {
  if (data.length !== 1) return data;
  const c = data.toUpperCase().charCodeAt(0);
  if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c & 0x1f);
  if (data === ' ') return '\x00';
  if (data === '?') return '\x7f';
  return data;
}

export class TerminalView {
  constructor(container, keyRow, { onInput, onResize, onNotice }) {
    this.onInput = onInput;
    this.onResize = onResize;
    this.onNotice = onNotice;
    this.ctrlArmed = false;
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
    this.term.onResize(({ cols, rows }) => this.onResize(cols, rows));
    this.buildKeys(keyRow);
    this.refit = () => this.fitNow();
    window.addEventListener('resize', this.refit);
    window.visualViewport?.addEventListener('resize', this.refit);
    window.visualViewport?.addEventListener('scroll', this.refit);
  }

  buildKeys(row) {
    row.replaceChildren();
    for (const k of KEYS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = k.label;
      b.className = 'key';
      if (k.ctrl) this.ctrlButton = b;
      // Keys do not take the focus away from the terminal, so the keyboard stays open.
      b.addEventListener('pointerdown', (e) => e.preventDefault());
      b.addEventListener('click', () => this.press(k));
      row.append(b);
    }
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
    this.onInput(data);
  }

  async copy() {
    const text = this.term.getSelection();
    if (!text) {
      this.onNotice('Select text in the terminal first, then tap Copy.');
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

  write(bytes) {
    this.term.write(bytes);
  }

  focus() {
    this.term.focus();
  }

  dispose() {
    document.documentElement.style.removeProperty('--viewport-height');
    window.removeEventListener('resize', this.refit);
    window.visualViewport?.removeEventListener('resize', this.refit);
    window.visualViewport?.removeEventListener('scroll', this.refit);
    this.term.dispose();
  }
}
