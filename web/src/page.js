// The page's elements, its message line (every failure shows there as one line) and the rows of
// its lists.
import { AppError } from './app_error.js';

const $ = (id) => document.getElementById(id);
export const ui = {
  back: $('back'), title: $('title'), size: $('size'), message: $('message'),
  screens: { daemons: $('daemons-screen'), pair: $('pair-screen'), sessions: $('sessions-screen'), terminal: $('terminal-screen') },
  daemonList: $('daemon-list'), addDaemon: $('add-daemon'),
  scan: $('scan'), camera: $('camera'), video: $('video'), stopScan: $('stop-scan'), link: $('link'), pair: $('pair'),
  pull: $('pull'), sessionList: $('session-list'), refresh: $('refresh'), forget: $('forget'),
  notify: $('notify'), notifyHint: $('notify-hint'), typeAhead: $('type-ahead'), typeAheadStyle: $('type-ahead-style'),
  term: $('term'), keys: $('keys'), keyHints: { left: $('keys-left'), right: $('keys-right') },
};

let messageTimer = null;
export function say(text, kind = 'error', clearAfterMs = 0) {
  clearTimeout(messageTimer);
  ui.message.textContent = text;
  ui.message.className = kind;
  if (clearAfterMs) messageTimer = setTimeout(() => say(''), clearAfterMs);
}

export function explain(e) {
  return e instanceof AppError ? e.message : `Something went wrong: ${e && e.message ? e.message : e}`;
}

// A row of a list: a button with a title and a line of detail.
export function item(title, detail, onClick) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  const t = document.createElement('span');
  t.className = 'title';
  t.textContent = title;
  const d = document.createElement('span');
  d.className = 'detail';
  d.textContent = detail;
  b.append(t, d);
  b.addEventListener('click', onClick);
  li.append(b);
  return li;
}

// The row of a list that has nothing to show, saying why.
export function placeholder(text) {
  const li = document.createElement('li');
  li.className = 'empty';
  li.textContent = text;
  return li;
}
