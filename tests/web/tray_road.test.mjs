// The road of a new user, end to end: a fresh `ostrel` on a virtual X display with a tray host
// starts the daemon and a relay of its own; the pairing window's QR code, read back from a
// screenshot by zbarimg, is the relay's page on this computer's network address; that page,
// opened in chromium at phone size, pairs from the code alone, lists the sessions, attaches and
// runs a typed command, and keeps no fragment in its address. Quitting from the menu ends both
// children. The phone's requests go to this computer's own address, which never leaves it.
// Usage: node tray_road.test.mjs BIN_DIR SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) only when a tool it drives is not installed (scripts/install-deps --test
// installs them all).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  Child, findChromium, freePort, launchBrowser, loadPuppeteer, PHONE, read, sleep, typeInTerminal, waitFor,
} from './harness.mjs';

const [binDir, sourceDir, shotDir] = process.argv.slice(2);
const chromium = findChromium();
const tools = ['Xvfb', 'trayer', 'xdotool', 'import', 'zbarimg'];
const missing = tools.filter((t) => {
  try {
    execFileSync('sh', ['-c', `command -v ${t}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});
if (!chromium || missing.length) {
  console.log(`SKIP: not installed: ${[...missing, ...(chromium ? [] : ['chromium'])].join(', ')}`);
  process.exit(77);
}
mkdirSync(shotDir, { recursive: true });

const root = mkdtempSync(join(tmpdir(), 'ostrel-tray-road-'));
const home = join(root, 'home');
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_RUNTIME_DIR: join(root, 'run'),
  TMUX_TMPDIR: join(root, 'tmux'),
  QT_QPA_PLATFORM: 'xcb',
  ENV: '',
};
delete env.TMUX;
delete env.OSTREL_PHONE_HOST;
const children = [];
let app;
let browser;
let relayPort;

function x(args) {
  return execFileSync('xdotool', args, { env, timeout: 10000 }).toString().trim();
}

// The processes of one of our programs that run in this test's HOME.
function ours(program) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const argv0 = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
      const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      const state = /^State:\s+(\S)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
      if (argv0.endsWith(`/${program}`) && environ.includes(`HOME=${home}`)) found.push({ pid, state });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// The non-loopback IPv4 addresses of this computer: a phone on the network reaches one of them.
function networkAddresses() {
  return Object.values(networkInterfaces()).flat().filter((a) => a.family === 'IPv4' && !a.internal).map((a) => a.address);
}

function trayIcon() {
  return x(['search', '--name', '^panel$']).split('\n')[0];
}

async function clickTray() {
  const geometry = Object.fromEntries(x(['getwindowgeometry', '--shell', trayIcon()]).split('\n').map((l) => l.split('=')));
  x(['mousemove', String(Number(geometry.X) + Number(geometry.WIDTH) / 2), String(Number(geometry.Y) + Number(geometry.HEIGHT) / 2), 'click', '1']);
  await sleep(700);
}

function shotOf(name, window = 'root') {
  const file = join(shotDir, `${name}.png`);
  execFileSync('import', ['-window', window, file], { env, timeout: 10000 });
  return file;
}

before(async () => {
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR);
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  mkdirSync(env.TMUX_TMPDIR);
  // Nothing is set but the own relay's port, so that this test cannot collide with a relay that
  // already listens on the usual one.
  relayPort = await freePort();
  mkdirSync(join(env.XDG_CONFIG_HOME, 'ostrel'));
  writeFileSync(join(env.XDG_CONFIG_HOME, 'ostrel', 'ostrel.conf'), `[General]\nlocalRelayPort=${relayPort}\n`);
  execFileSync('tmux', ['new-session', '-d', '-s', 'work', '-x', '80', '-y', '24', 'sh'], { env, timeout: 10000 });

  let display = 90;
  while (existsSync(`/tmp/.X11-unix/X${display}`) || existsSync(`/tmp/.X${display}-lock`)) display += 1;
  env.DISPLAY = `:${display}`;
  children.push(new Child('Xvfb', [env.DISPLAY, '-screen', '0', '1024x640x24', '-nolisten', 'tcp'], env));
  await waitFor('the virtual display', () => {
    x(['getdisplaygeometry']);
    return true;
  });
  children.push(new Child('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '28',
    '--SetDockType', 'true', '--transparent', 'true', '--alpha', '0', '--tint', '0x303030'], env));
  // In a sanitizer build, a read buffer that libdbus keeps would fail the exit status.
  const lsan = `suppressions=${join(sourceDir, 'tests', 'support', 'lsan.supp')}:fast_unwind_on_malloc=0`;
  app = new Child(join(binDir, 'ostrel'), [], { ...env, LSAN_OPTIONS: lsan });
  children.push(app);
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children.reverse()) await c.stop();
  try {
    execFileSync('tmux', ['kill-server'], { env, timeout: 10000 });
  } catch {
    // no server
  }
  rmSync(root, { recursive: true, force: true });
});

test('from the first start to a command typed on the phone, with nothing configured', async () => {
  // Both children start by themselves.
  await waitFor('the daemon and the relay', () => ours('ostrel-daemon').length === 1 && ours('ostrel-relay').length === 1, 15000);
  await waitFor('the tray icon', () => trayIcon(), 15000);
  await sleep(1500);
  shotOf('tray-first-run');
  await clickTray();
  shotOf('tray-first-run-menu');
  x(['key', 'Escape']);

  // The pairing window: its code holds the page address on this computer's network address.
  await clickTray();
  x(['key', 'Down', 'Return']);
  const pairing = await waitFor('the pairing window', () => x(['search', '--name', '^Pair a Phone$']).split('\n')[0], 10000);
  const url = await waitFor('a readable code in the pairing window', () => {
    const file = shotOf('pairing-window', pairing);
    try {
      return execFileSync('zbarimg', ['--raw', '--quiet', '--nodbus', file], { timeout: 10000 }).toString().trim();
    } catch {
      return null; // still waiting for the code
    }
  }, 20000, 500);
  const addresses = networkAddresses();
  const host = addresses.length ? `(${addresses.map((a) => a.replace(/\./g, '\\.')).join('|')})` : '127\\.0\\.0\\.1';
  assert.match(url, new RegExp(`^http://${host}:${relayPort}/#[A-Za-z0-9_-]+$`));
  const page = url.slice(0, url.indexOf('#'));

  // The phone opens the address as its camera would.
  const phone = await browser.newPage();
  await phone.setViewport(PHONE);
  await phone.goto(url, { waitUntil: 'load', timeout: 15000 });
  await waitFor('the sessions screen', async () => (await read.screen(phone)) === 'sessions', 20000);
  assert.equal(await phone.evaluate(() => window.location.href), page);
  await waitFor('the session "work"', async () => (await read.sessions(phone)).some((s) => s.includes('work')), 10000);
  const items = await phone.$$('#session-list li button');
  const texts = await read.sessions(phone);
  await items[texts.findIndex((s) => s.includes('work'))].click();
  await waitFor('the terminal screen', async () => (await read.screen(phone)) === 'terminal', 15000);
  await sleep(500);
  await typeInTerminal(phone, 'echo road-$((6*7))\r');
  await waitFor('the command output', async () => (await read.terminal(phone)).includes('road-42'), 10000);
  assert.equal(await phone.evaluate(() => window.location.hash), '');
  await phone.screenshot({ path: join(shotDir, 'tray-road-phone.png') });
  await phone.close();

  // Quit from the menu: Pair, Set Up Notifications, Restart, Stop, Launch at Login, Settings, Quit.
  await clickTray();
  x(['key', 'Down', 'Down', 'Down', 'Down', 'Down', 'Down', 'Down', 'Return']);
  const exit = await Promise.race([app.exit, sleep(10000).then(() => null)]);
  assert.deepEqual(exit, { code: 0, sig: null }, `ostrel quits: ${app.err.slice(-3000)}`);
  await waitFor('no daemon or relay left', () => ours('ostrel-daemon').length === 0 && ours('ostrel-relay').length === 0, 10000);
});
