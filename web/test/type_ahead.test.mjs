// Predictive echo's bookkeeping against a fake screen: which keys are predicted, when the screen
// confirms or undoes them, and when predictions are shown at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TypeAhead, isPredictable } from '../src/type_ahead.js';

// A clock the test moves: `t` jumps without firing timers (as a page busy elsewhere), advance(ms)
// fires those that fall due on the way, in order.
class FakeClock {
  constructor() {
    this.t = 0;
    this.timers = new Map(); // id -> { at, f }
    this.nextId = 1;
  }

  now() {
    return this.t;
  }

  setTimeout(f, ms) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.t + ms, f });
    return id;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].f();
    }
    this.t = end;
  }
}

// A screen of `cols` x `rows` cells with a cursor.
class FakeScreen {
  constructor(cols = 20, rows = 4) {
    this.cols = cols;
    this.rows = rows;
    this.grid = Array.from({ length: rows }, () => Array(cols).fill(''));
    this.cur = { x: 0, y: 0 };
  }

  cursor() {
    return { ...this.cur };
  }

  cell(x, y) {
    return this.grid[y][x];
  }

  // Writes text at the cursor, as a terminal does, moving the cursor.
  put(text) {
    for (const ch of text) {
      this.grid[this.cur.y][this.cur.x] = ch;
      this.cur.x += 1;
    }
    return this;
  }

  at(x, y) {
    this.cur = { x, y };
    return this;
  }

  row(y) {
    return this.grid[y].map((c) => c || ' ').join('').trimEnd();
  }
}

// A shell's line editor on row `y` after a prompt: applies each key as the computer would echo it.
class LineEditor {
  constructor(screen, prompt = '$ ', y = 0) {
    this.screen = screen;
    this.prompt = prompt;
    this.y = y;
    this.text = '';
    this.pos = 0;
    screen.at(0, y).put(prompt);
  }

  apply(key) {
    if (key === '\x7f') {
      if (this.pos > 0) {
        this.text = this.text.slice(0, this.pos - 1) + this.text.slice(this.pos);
        this.pos -= 1;
      }
    } else if (key === '\x1b[D') {
      this.pos = Math.max(0, this.pos - 1);
    } else if (key === '\x1b[C') {
      this.pos = Math.min(this.text.length, this.pos + 1);
    } else {
      this.text = this.text.slice(0, this.pos) + key + this.text.slice(this.pos);
      this.pos += 1;
    }
    const s = this.screen;
    s.grid[this.y].fill('');
    s.at(0, this.y).put(this.prompt + this.text);
    s.at(this.prompt.length + this.pos, this.y);
  }
}

// opened: the terminal's first screen (the prompt) has been applied.
function setup({ mode = 'always', prompt = '$ ', cols = 20, y = 0, roundTrip = null, opened = true } = {}) {
  const screen = new FakeScreen(cols);
  const clock = new FakeClock();
  // Made with the terminal, while it is still blank; then the prompt comes.
  const ta = new TypeAhead(screen, { mode, clock, roundTrip });
  const editor = new LineEditor(screen, prompt, y);
  if (opened) ta.check();
  // What the user sees: the screen with the predictions drawn over it.
  const seen = (y = 0) => {
    const row = screen.grid[y].map((c) => c || ' ');
    for (const c of ta.view().cells) if (c.y === y) row[c.x] = c.ch;
    return row.join('').trimEnd();
  };
  // Types keys that the editor echoes after `delay` ms (the round trip).
  const typed = [];
  const type = (keys) => {
    for (const k of keys) {
      ta.key(k);
      typed.push(k);
    }
  };
  const echo = (n = typed.length) => {
    for (const k of typed.splice(0, n)) editor.apply(k);
    ta.check();
  };
  return { screen, clock, editor, ta, seen, type, echo };
}

// Types one key and lets it come back: the epoch is confirmed, the round trip measured.
function warmUp(s, key = 'l', rtt = 100) {
  s.type([key]);
  s.clock.t += rtt;
  s.echo();
}

test('the keys that are predicted and those that are boundaries', () => {
  const predictable = ['a', ' ', '~', 'é'];
  const boundaries = ['\r', '\x03', '\t', '\x1b', 'ab', '\x1b[A', '漢', '\x7f'];
  for (const k of predictable) assert.ok(isPredictable(k), JSON.stringify(k));
  for (const k of boundaries) assert.ok(!isPredictable(k), JSON.stringify(k));
});

test('nothing shows after a boundary until a key is echoed; then keys show before their echo', () => {
  const s = setup();
  s.type(['l']);
  assert.equal(s.seen(), '$', 'the first key after a boundary waits for its echo');
  s.clock.t += 120;
  s.echo();
  assert.equal(Math.round(s.ta.rtt.ms), 120);
  s.type([...'s -la']);
  assert.equal(s.seen(), '$ ls -la');
  assert.deepEqual(s.ta.view().cursor, { x: 8, y: 0 });
  s.clock.t += 50;
  s.echo(2);
  assert.equal(s.ta.pending.length, 3, 'the echoed keys are confirmed, the rest still predicted');
  s.echo();
  assert.equal(s.ta.pending.length, 0);
  assert.equal(s.seen(), '$ ls -la');
  assert.equal(s.ta.stats.shownUndone, 0);
});

test('a terminal just opened shows nothing until a key is echoed; then the round trip decides', () => {
  const cases = [
    // mode, remembered round trip, whether the key after the first echo shows before its own
    ['always', null, true],
    ['auto', null, false],
    ['auto', 150, true],
    ['auto', 10, false],
    ['never', 150, false],
  ];
  for (const [mode, roundTrip, shows] of cases) {
    const what = `${mode}, remembered ${roundTrip}`;
    const s = setup({ mode, roundTrip, opened: false });
    s.type(['l']); // typed before the terminal's first screen came
    s.ta.check(); // the first screen
    assert.equal(s.seen(), '$', what);
    s.clock.t += 400;
    s.echo();
    assert.equal(s.seen(), '$ l', what);
    s.type(['s']);
    assert.equal(s.seen(), shows ? '$ ls' : '$ l', what);
    // The first key waited for the terminal to open as well: its time is not the link's, and the
    // remembered round trip stays until one is measured.
    if (mode !== 'never') assert.equal(s.ta.rtt.ms, roundTrip, what);
    s.clock.t += 120;
    s.echo();
    assert.equal(s.seen(), '$ ls', what);
    if (mode !== 'never') assert.equal(Math.round(s.ta.rtt.ms), 120, what);
    assert.equal(s.ta.stats.shownUndone, 0, what);
  }
  // A key typed on the first screen is measured by its echo.
  const s = setup({ mode: 'auto', roundTrip: 150 });
  s.type(['l']);
  assert.equal(s.seen(), '$');
  s.clock.t += 90;
  s.echo();
  assert.equal(Math.round(s.ta.rtt.ms), 90);
});

// A terminal opened on a prompt that echoes nothing, with keys whose characters the prompt itself
// ends with: however much other output comes, no typed character is ever drawn.
const silentPrompts = [
  ['[sudo] password for me: ', 'hunter2', 'always', null],
  ['[sudo] password for me: ', 'hunter2', 'auto', 150],
  ['[sudo] password for me: ', ' secret', 'always', null],
  ['Password:', ':abcdef', 'always', null],
  ['for me: ', 'me: xyz', 'always', null],
];
for (const [prompt, keys, mode, roundTrip] of silentPrompts) {
  test(`nothing typed shows at a password prompt a terminal opens on: "${prompt}" and "${keys}" (${mode})`, () => {
    const s = setup({ mode, roundTrip, prompt, cols: 40 }); // opened on the prompt
    for (const k of keys) {
      s.ta.key(k);
      assert.deepEqual(s.ta.view().cells, [], `after "${k}"`);
      // Other output (a status line redrawn) that leaves the cursor where it is.
      s.clock.t += 200;
      s.ta.check();
      assert.deepEqual(s.ta.view().cells, [], `after "${k}" and other output`);
    }
    assert.equal(s.seen(), prompt.trimEnd());
    // Enter ends the prompt; the shell's next line is predicted again once a key is echoed.
    s.ta.key('\r');
    s.screen.at(0, 1).put('$ ');
    s.ta.check();
    s.ta.key('l');
    s.clock.t += 150;
    s.screen.put('l');
    s.ta.check();
    s.ta.key('s');
    assert.equal(s.seen(1), mode === 'always' || roundTrip ? '$ ls' : '$ l');
  });
}

test('keys typed faster than the round trip are found in their echo and the rest predicted', () => {
  const s = setup();
  s.type([...'echo hi']);
  assert.equal(s.seen(), '$');
  s.clock.t += 150;
  s.echo(3); // "ech" came back; "o hi" is still on its way
  assert.equal(s.seen(), '$ echo hi');
  assert.equal(s.ta.pending.length, 4);
  s.echo();
  assert.equal(s.ta.pending.length, 0);
});

test('Backspace and the arrows across predicted and confirmed text', () => {
  const s = setup();
  warmUp(s, 'a');
  s.type([...'bcd', '\x7f', '\x7f', 'X', '\x1b[D', '\x1b[D', 'Y']);
  assert.equal(s.seen(), '$ aYbX', 'insertion moves the rest of the line right');
  assert.deepEqual(s.ta.view().cursor, { x: 4, y: 0 });
  // Each key's echo on its own, as they come over a link: the screen seen stays the same.
  while (s.ta.pending.length) {
    s.echo(1);
    assert.equal(s.seen(), '$ aYbX');
  }
  assert.equal(s.ta.pending.length, 0);
  assert.equal(s.seen(), '$ aYbX');
  assert.equal(s.ta.stats.undone, 0);
  // Backspace before the text typed since the boundary would erase the prompt: not predicted.
  s.type(['\x1b[D', '\x1b[D', '\x1b[D']);
  assert.equal(s.ta.anchored, false, 'moving left of the typed text is a boundary');
});

// Each case: what the computer does instead of the plain echo, and the screen the user must see
// once it is applied (exactly the screen, no prediction left over).
const mispredictions = [
  ['a control character shown as two cells (cat -v)', (sc) => sc.at(3, 0).put('^G'), '$ a^G'],
  ['a password prompt that echoes nothing', null, '$ a'],
  ['a full-screen program that redraws elsewhere', (sc) => sc.at(0, 3).put(':'), '$ a'],
  ['the key echoed as something else', (sc) => sc.at(3, 0).put('*'), '$ a*'],
];
for (const [what, answer, final] of mispredictions) {
  test(`a misprediction is undone: ${what}`, () => {
    const s = setup();
    warmUp(s, 'a');
    s.ta.key('b');
    assert.equal(s.seen(), '$ ab', 'shown before the echo');
    if (answer) {
      answer(s.screen);
      s.clock.t += 100;
      s.ta.check();
    } else {
      s.clock.t += 10000;
      s.ta.check();
      assert.equal(s.ta.silent, true, 'no echo: no more predictions until the next boundary');
      s.ta.key('c');
      assert.equal(s.seen(), '$ a', 'nothing shows at a prompt that does not echo');
      s.ta.key('\r');
      assert.equal(s.ta.silent, false);
    }
    assert.equal(s.seen(), final);
    assert.equal(s.ta.pending.length, 0);
    assert.equal(s.ta.stats.shownUndone, 1);
  });
}

test('a key in the last column wraps to the next row; on the last row it is a boundary', () => {
  const s = setup();
  warmUp(s, 'a');
  s.type([...'b'.repeat(16), 'c', 'd']);
  assert.equal(s.seen(0), `$ a${'b'.repeat(16)}c`);
  assert.equal(s.seen(1), 'd');
  assert.deepEqual(s.ta.view().cursor, { x: 1, y: 1 });
  // The computer wraps the line as predicted: every key is confirmed. After the key in the last
  // column the terminal's cursor stands past the margin until the next key comes.
  for (const k of ['b'.repeat(16), 'c']) s.screen.put(k);
  assert.deepEqual(s.screen.cursor(), { x: 20, y: 0 });
  s.ta.check();
  assert.equal(s.ta.pending.length, 1);
  assert.equal(s.seen(1), 'd');
  s.screen.at(0, 1).put('d');
  s.ta.check();
  assert.equal(s.ta.pending.length, 0);
  assert.equal(s.ta.stats.undone, 0);
  // Backspace at the start of a row would go back over the margin: a boundary.
  s.screen.grid[1][0] = '';
  s.screen.at(0, 1);
  s.ta.key('\x7f');
  assert.equal(s.ta.anchored, false);

  const bottom = setup({ y: 3 });
  warmUp(bottom, 'a');
  bottom.type([...'b'.repeat(16)]);
  bottom.ta.key('c'); // the last column of the last row: the screen would scroll
  assert.equal(bottom.ta.anchored, false);
});

test('automatic mode shows predictions only over a slow link and while they are right', () => {
  const fast = setup({ mode: 'auto' });
  warmUp(fast, 'a', 5);
  fast.ta.key('b');
  assert.equal(fast.seen(), '$ a', 'a round trip of 5 ms: no predictions shown');

  const slow = setup({ mode: 'auto', cols: 80 });
  warmUp(slow, 'a', 150);
  slow.ta.key('b');
  assert.equal(slow.seen(), '$ ab');
  // Mispredictions one after another turn predictions off again.
  for (let i = 0; i < 8; i++) {
    slow.screen.put('*');
    slow.clock.t += 150;
    slow.ta.check();
    slow.ta.key('z'); // after the undo: a new key, which waits for its echo again
    slow.screen.put('z');
    slow.clock.t += 150;
    slow.ta.check();
    slow.ta.key('b');
  }
  assert.equal(slow.ta.showing, false);
  assert.equal(slow.seen(0).includes('b'), false);
  // Still predicted, not shown: once they are right again, they show again.
  for (let i = 0; i < 20; i++) {
    slow.screen.put('b');
    slow.clock.t += 150;
    slow.ta.check();
    slow.ta.key('b');
  }
  assert.equal(slow.ta.showing, true);
  assert.match(slow.seen(0), /b$/);

  const never = setup({ mode: 'never' });
  warmUp(never, 'a', 150);
  never.ta.key('b');
  assert.equal(never.seen(), '$ a');
  assert.equal(never.ta.pending.length, 0);
});

// No output comes at all after the key: the prediction's own timer undoes it, and one whose echo
// comes in time is left alone by the timer.
test('a late prediction is undone by its timer; one confirmed in time is not', () => {
  const s = setup();
  warmUp(s, 'l', 100); // the round trip is 100 ms: a prediction waits 500 ms
  let drawn = 0;
  s.ta.onChange = () => {
    drawn += 1;
  };
  s.type(['s']);
  assert.equal(s.seen(), '$ ls');
  s.clock.advance(450);
  assert.equal(s.seen(), '$ ls', 'still waiting for its echo');
  s.clock.advance(100);
  assert.equal(s.seen(), '$ l', 'undone with no output to check it against');
  assert.equal(s.ta.pending.length, 0);
  assert.equal(s.ta.stats.shownUndone, 1);
  assert.ok(drawn >= 2, 'the drawing was told of the undo');
  assert.equal(s.clock.timers.size, 0, 'no timer left once nothing waits');

  const t = setup();
  warmUp(t, 'l', 100);
  t.type(['s']);
  t.clock.advance(100);
  t.echo();
  assert.equal(t.ta.stats.confirmed, 1);
  t.clock.advance(5000);
  assert.equal(t.seen(), '$ ls');
  assert.equal(t.ta.stats.undone, 0);
  assert.equal(t.ta.silent, false, 'predictions go on after a key confirmed in time');
});

test('the first key after Enter waits for the output of the Enter', () => {
  const s = setup();
  warmUp(s, 'l');
  s.ta.key('\r');
  // The old line still ends in "l" and the cursor has not moved: not taken as the echo of "l".
  s.ta.key('l');
  s.ta.check();
  assert.equal(s.ta.anchored, false);
  // The new prompt comes, then the echo.
  s.screen.at(0, 1).put('$ ');
  s.ta.check();
  assert.equal(s.ta.anchored, false);
  s.screen.put('l');
  s.ta.check();
  assert.equal(s.ta.anchored, true);
});
