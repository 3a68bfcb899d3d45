// Three relay nodes joined by a real nats-server (Debian's, with JetStream), the way a phone and a
// computer use them: the real daemon on one node, ostrel-phone and chromium at phone size on
// another, and a push posted to a third. Then the README's Caddy configuration for many machines
// (the ```caddyfile block of its section "Running a relay for many machines", with only the site
// address and the three upstreams changed, and the test-only global options of caddy_road) in
// front of the nodes: the daemon and the browser reach the relay through Caddy, the node holding
// the daemon is killed while the terminal prints numbered lines, and both come back through Caddy
// to another node by themselves. The numbers the terminal shows never repeat or go back.
// Usage: node cluster_road.test.mjs BIN_DIR WEB_DIR SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) only when caddy, chromium or nats-server is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import {
  Child, findChromium, freePort, launchBrowser, loadPuppeteer, onPath, PHONE, read, readmeCaddyfile, replaceOnce,
  sleep, spkiHash, startCaddy, typeInTerminal, waitFor, World,
} from './harness.mjs';

const [binDir, webDir, sourceDir, shotDir] = process.argv.slice(2);

const chromium = findChromium();
const caddyBin = onPath('caddy');
// Debian installs nats-server in /usr/sbin, which is not on every user's PATH.
const natsBin = onPath('nats-server', ['/usr/sbin', '/usr/bin']);
if (!chromium || !caddyBin || !natsBin) {
  const missing = !chromium ? 'chromium' : !caddyBin ? 'caddy' : 'nats-server';
  console.log(`SKIP: ${missing} is not installed (scripts/install-deps --test installs it)`);
  process.exit(77);
}

// Lines of a file, or none when it does not exist.
function lines(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

// A relay node of the cluster: its own port, state directory and push log.
class Node {
  constructor(world, name) {
    this.world = world;
    this.name = name;
    this.pushLog = join(world.root, `push-${name}.log`);
    this.state = join(world.root, `state-${name}`);
    this.child = null;
  }

  async start(natsURL) {
    this.port = this.port ?? (await freePort());
    this.child = new Child(this.world.bin('ostrel-relay'), [
      '--listen', `127.0.0.1:${this.port}`, '--web', this.world.webDir, '--push-log', this.pushLog,
      '--nats', natsURL, '--node', this.name, '--state', this.state,
      // As the README's nodes: Caddy, on loopback here, is the proxy whose X-Forwarded-For counts.
      '--trust-proxy', '127.0.0.1',
    ], this.world.env);
    await this.child.waitForErr(`nats: connected as node ${this.name}`, 20000);
  }

  get url() {
    return `ws://127.0.0.1:${this.port}`;
  }

  get pageURL() {
    return `http://127.0.0.1:${this.port}/`;
  }

  // Log lines since `from` (a length of the log taken earlier) that contain every part.
  linesWith(parts, from = 0) {
    return this.child.err.slice(from).split('\n').filter((l) => parts.every((p) => l.includes(p)));
  }
}

// A TCP forwarder in front of node 1 that hands requests for /push/… to node 2 instead and keeps
// a copy of each: the daemon's WebSocket stays on node 1 while its pushes are posted to node 2,
// as a load balancer in front of the nodes may do.
class PushDiverter {
  constructor(roomPort, pushPort) {
    this.pushes = [];
    this.sockets = new Set();
    this.server = createServer((client) => {
      this.sockets.add(client);
      client.setNoDelay(true);
      client.once('data', (first) => {
        const isPush = first.toString('latin1').startsWith('POST /push/');
        const upstream = connect({ host: '127.0.0.1', port: isPush ? pushPort : roomPort });
        upstream.setNoDelay(true);
        this.sockets.add(upstream);
        if (isPush) {
          const request = { data: first };
          this.pushes.push(request);
          client.on('data', (d) => (request.data = Buffer.concat([request.data, d])));
        }
        upstream.write(first);
        client.pipe(upstream);
        upstream.pipe(client);
        const end = () => {
          client.destroy();
          upstream.destroy();
        };
        client.on('error', end);
        upstream.on('error', end);
        client.on('close', end);
        upstream.on('close', end);
      });
    });
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve((this.port = this.server.address().port))));
  }

  // The JSON body of the `i`th push request seen.
  body(i) {
    const text = this.pushes[i].data.toString('utf8');
    return text.slice(text.indexOf('\r\n\r\n') + 4);
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// The daemon's relay is whatever the test points it at: the diverter, then Caddy.
class ClusterWorld extends World {
  get relayURL() {
    return this.daemonRelay;
  }
}

let world;
let nats;
let nodes = [];
let diverter;
let caddy;
let browser;
const problems = [];

// Children must not outlive the test even when it ends without running `after`.
process.on('exit', () => {
  for (const c of [caddy, nats, ...nodes.map((n) => n.child)]) {
    if (c && !c.exited) c.proc.kill('SIGKILL');
  }
});

function watch(page) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // A relay node that dies mid-test makes the browser log failed WebSocket opens; the page
    // reports those itself.
    if (m.type() === 'error' && !/WebSocket/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
}

// Runs a program to its end without blocking this process, which forwards the daemon's
// connection meanwhile: its standard output, or an error with its standard error.
function run(program, args, input = '') {
  return new Promise((resolve, reject) => {
    const child = execFile(program, args, { env: world.env, timeout: 40000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${program} ${args.join(' ')}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
    child.stdin.end(input);
  });
}

function phone(args, input) {
  return run(world.bin('ostrel-phone'), ['--state', join(world.root, 'phone'), ...args], input);
}

function curlPost(url, body) {
  return run('curl', ['-sS', '-m', '20', '-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST',
    '-H', 'Content-Type: application/json', '--data-binary', body, url]);
}

// The pairing code of `pair --json`, fetched without blocking this process.
async function pairCode() {
  const env = { ...world.env, OSTREL_PHONE_HOST: '127.0.0.1' };
  return new Promise((resolve, reject) => {
    execFile(world.bin('ostrel-daemon'), ['pair', '--json', '--relay', world.relayURL, '--name', 'testbox'], { env, timeout: 10000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`pair: ${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// The size the shell sees, read from the terminal: "sz<n> ROWS COLS".
async function sttySize(page) {
  const marker = `sz${Date.now() % 100000}`;
  const pattern = new RegExp(`${marker} (\\d+) (\\d+)`);
  await typeInTerminal(page, `echo ${marker} $(stty size)\r`);
  const m = await waitFor('the output of stty size', async () => pattern.exec(await read.terminal(page)), 15000);
  return { rows: Number(m[1]), cols: Number(m[2]) };
}

async function runInTerminal(page, command, expect, timeoutMs = 15000) {
  await typeInTerminal(page, `${command}\r`);
  try {
    return await waitFor(`"${expect}" in the terminal`, async () => {
      const text = await read.terminal(page);
      return text.includes(expect) ? text : null;
    }, timeoutMs);
  } catch (e) {
    e.message += `\nthe page's message: ${await read.message(page)}\nthe page's errors: ${problems.join('; ') || 'none'}\nthe terminal:\n${await read.terminal(page)}`;
    throw e;
  }
}

// Opens the pairing page `url` at phone size, pairs, and attaches the session "work".
async function pairAndAttach(url) {
  const page = await browser.newPage();
  watch(page);
  await page.setViewport(PHONE);
  const res = await page.goto(url, { waitUntil: 'load', timeout: 15000 });
  assert.equal(res.status(), 200);
  await waitFor('the sessions screen', async () => (await read.screen(page)) === 'sessions', 20000);
  assert.match(await read.message(page), /Paired with “testbox”/);
  await waitFor('the tmux session in the list', async () => (await read.sessions(page)).some((t) => t.startsWith('work')), 15000);
  const buttons = await page.$$('#session-list li button');
  const titles = await read.sessions(page);
  const attached = world.daemon.count('attached tmux:work (');
  await buttons[titles.findIndex((t) => t.startsWith('work'))].click();
  await waitFor('the terminal screen', async () => (await read.screen(page)) === 'terminal');
  await waitFor('the attach in the daemon log', () => world.daemon.count('attached tmux:work (') > attached, 15000);
  await waitFor('a prompt', async () => (await read.terminal(page)).trim().length > 0);
  return page;
}

// The numbers of the "line-N" rows of a terminal text, top to bottom.
function numbered(text) {
  return text.split('\n').map((l) => /^line-(\d+)\s*$/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
}

// Ctrl then "c", until the numbered lines stop. sh running this loop in tmux now and then misses an
// interrupt, more often just after the window changed size, as it does when the terminal comes
// back: the terminal shows ^C and the loop goes on. A person presses Ctrl-C again; so does this.
// Returns how many times it pressed.
async function interruptLoop(page) {
  for (let presses = 1; presses <= 5; presses++) {
    await page.evaluate(() => [...document.querySelectorAll('#keys button')].find((b) => b.textContent === 'Ctrl').click());
    await typeInTerminal(page, 'c');
    if (await linesStop(page)) return presses;
  }
  throw new Error(`the loop still prints after five Ctrl-C:\n${await read.terminal(page)}`);
}

// Whether the highest line number on screen stays the same for a second within the next three
// (the loop prints one about every 15 ms).
async function linesStop(page) {
  const top = async () => Math.max(0, ...numbered(await read.terminal(page)));
  const deadline = Date.now() + 3000;
  let last = await top();
  let since = Date.now();
  while (Date.now() < deadline) {
    await sleep(100);
    const now = await top();
    if (now !== last) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= 1000) {
      return true;
    }
  }
  return false;
}

// Every line of the terminal's buffer, scrollback included, as text. The page keeps its terminal
// to itself, so it is found among the page's live objects (the devtools protocol's object query):
// the one with a buffer and scrollLines whose element is on the page.
async function wholeBuffer(page) {
  const proto = await page.evaluateHandle(() => Object.prototype);
  const objects = await page.queryObjects(proto);
  try {
    return await page.evaluate((all) => {
      const term = all.find((o) => {
        try {
          return typeof o.scrollLines === 'function' && o.buffer?.active?.getLine && o.element?.isConnected;
        } catch {
          return false;
        }
      });
      if (!term) return null;
      const buf = term.buffer.active;
      const out = [];
      for (let i = 0; i < buf.length; i++) out.push(buf.getLine(i)?.translateToString(true) ?? '');
      return out;
    }, objects);
  } finally {
    await objects.dispose();
    await proto.dispose();
  }
}

let natsPort;

// A failing case shows the logs of every part, which is where a cluster's trouble shows.
function withLogs(fn) {
  return async () => {
    try {
      await fn();
    } catch (e) {
      // What the shell's own pane shows tells keys that never reached it from output that never left.
      let pane;
      try {
        pane = world.tmux(['capture-pane', '-p', '-t', 'work']);
      } catch (err) {
        pane = `(none: ${err.message})`;
      }
      const logs = [...nodes.map((n) => [`${n.name}'s log`, n.child?.err]), ["the daemon's log", world?.daemon?.err], ["caddy's log", caddy?.err], ['the tmux pane', pane]];
      e.message += logs.filter(([, text]) => text).map(([name, text]) => `\n--- ${name}:\n${text.slice(-6000)}`).join('');
      throw e;
    }
  };
}

before(async () => {
  world = new ClusterWorld({ binDir, webDir });
  natsPort = await freePort();
  nats = new Child(natsBin, ['-a', '127.0.0.1', '-p', String(natsPort), '-js', '-sd', join(world.root, 'jetstream'), '-n', 'ostrel-test'], world.env);
  await nats.waitForErr('Server is ready', 20000);
  nodes = ['node1', 'node2', 'node3'].map((n) => new Node(world, n));
  for (const node of nodes) await node.start(`nats://127.0.0.1:${natsPort}`);
  for (const node of nodes) {
    for (const other of nodes) {
      if (other !== node) await node.child.waitForErr(`nats: node ${other.name} is up`, 15000);
    }
  }
  world.tmux(['new-session', '-d', '-s', 'work', '-x', '80', '-y', '24', 'sh']);
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium);
});

after(async () => {
  if (browser) await browser.close();
  if (world?.daemon) await world.daemon.stop();
  if (caddy) await caddy.stop();
  if (diverter) await diverter.close();
  for (const node of nodes) if (node.child) await node.child.stop();
  if (nats) await nats.stop();
  if (world) await world.close();
});

test('daemon on node 1, phones on node 3, a push posted to node 2 and replayed to node 3', withLogs(async () => {
  const [n1, n2, n3] = nodes;
  diverter = new PushDiverter(n1.port, n2.port);
  await diverter.listen();
  world.daemonRelay = `ws://127.0.0.1:${diverter.port}`;
  await world.startDaemon();
  await n1.child.waitForErr('daemon authenticated from ');
  const room = /room (\S+): daemon authenticated/.exec(n1.child.err)[1];

  // ostrel-phone pairs, lists and attaches through node 3.
  const paired = await phone(['pair', (await pairCode()).link, '--relay', n3.url]);
  assert.match(paired, /paired with testbox/);
  const list = JSON.parse(await phone(['list', '--json']));
  const work = list.items.find((i) => i.title.startsWith('work') || i.id.includes('work'));
  assert.ok(work, JSON.stringify(list));
  const out = await phone(['attach', work.id, '--cols', '100', '--rows', '30', '--linger', '3'], 'echo sz:$(stty size) $((6*7))\r');
  assert.match(out, /sz:29 100 42/);
  await phone(['register-device', 'device-token-1']);
  await world.daemon.waitForErr('registered push device device-t…');
  assert.ok(n1.linesWith([`room ${room}: client`, 'joined from node node3']).length >= 3, n1.child.err);

  // The browser opens node 3's page with the pairing code and pairs, lists and attaches there.
  const { link } = await pairCode();
  const page = await pairAndAttach(`${n3.pageURL}#${link.slice('ostrel://pair?p='.length)}`);
  await runInTerminal(page, 'echo $((1234 * 5678))', '7006652');
  const shown = /^(\d+)×(\d+)$/.exec(await read.size(page));
  assert.deepEqual(await sttySize(page), { cols: Number(shown[1]), rows: Number(shown[2]) - 1 });
  await page.setViewport({ ...PHONE, height: 500 });
  await waitFor('fewer rows', async () => Number(/×(\d+)$/.exec(await read.size(page))[1]) < Number(shown[2]));
  const smaller = /^(\d+)×(\d+)$/.exec(await read.size(page));
  await waitFor('stty to follow', async () => (await sttySize(page)).rows === Number(smaller[2]) - 1, 20000);
  assert.equal(n1.linesWith(['joined from 127.0.0.1']).length, 0, 'no phone connected to node 1 itself');
  assert.ok(n3.linesWith([`room ${room}: client`, 'joined from 127.0.0.1']).length >= 4, n3.child.err);
  await page.close();

  // A hook: the daemon signs a push and posts it to its relay address, which hands it to node 2;
  // node 2 hands it to node 1, which holds the room's push key.
  await curlPost(`http://127.0.0.1:${world.daemonPort}/hook?token=tok`, JSON.stringify({ hook_event_name: 'Stop', cwd: '/home/ana/app', transcript_path: '/x' }));
  await world.daemon.waitForErr('push sent: ', 20000);
  await waitFor('the push in node 1\'s push log', () => lines(n1.pushLog).length === 1, 10000);
  const delivered = JSON.parse(lines(n1.pushLog)[0]);
  assert.equal(delivered.room, room);
  assert.deepEqual(delivered.tokens, ['device-token-1']);
  assert.match(lines(n1.pushLog)[0], /app/);
  assert.equal(n2.linesWith([`push for room ${room} handed to node node1: 202`]).length, 1, n2.child.err);
  assert.equal(diverter.pushes.length, 1);

  // The same request replayed to node 3 is accepted as far as a stranger can tell, and not
  // delivered again.
  assert.equal(await curlPost(`${n3.pageURL}push/${room}`, diverter.body(0)), '202');
  await n3.child.waitForErr(`push for room ${room} handed to node node1`);
  await sleep(500);
  assert.deepEqual([lines(n1.pushLog).length, lines(n2.pushLog).length, lines(n3.pushLog).length], [1, 0, 0]);
  assert.deepEqual(problems, []);
}));

test('through Caddy, the daemon and the browser come back by themselves when their node is killed', withLogs(async () => {
  // The daemon moves from the diverter to Caddy.
  if (world.daemon) await world.daemon.stop();
  if (diverter) await diverter.close();
  diverter = null;

  const httpsPort = await freePort();
  let site = replaceOnce(readmeCaddyfile(sourceDir, 'Running a relay for many machines'), 'relay.example.com', `127.0.0.1:${httpsPort}`);
  nodes.forEach((n, i) => (site = replaceOnce(site, `n${i + 1}:9800`, `127.0.0.1:${n.port}`)));
  let rootFile;
  let intermediateFile;
  ({ caddy, rootFile, intermediateFile } = await startCaddy(world, caddyBin, site, httpsPort));
  await browser.close();
  browser = await launchBrowser(loadPuppeteer(sourceDir), chromium, [`--ignore-certificate-errors-spki-list=${spkiHash(intermediateFile)}`]);

  const logStart = nodes.map((n) => n.child.err.length);
  world.env.SSL_CERT_FILE = rootFile;
  world.daemonRelay = `wss://127.0.0.1:${httpsPort}`;
  await world.startDaemon();
  const daemonNode = await waitFor('the node holding the daemon', () => nodes.find((n, i) => n.linesWith(['daemon authenticated from'], logStart[i]).length > 0), 10000);
  // ostrel-phone pairs through Caddy too; it registers a push device later.
  assert.match(await phone(['pair', (await pairCode()).link]), /paired with testbox/);

  const { url } = await pairCode();
  assert.ok(url.startsWith(`https://127.0.0.1:${httpsPort}/#`), url);
  const page = await pairAndAttach(url);
  // The browser's terminal is on the node where a phone joined and has not left since: the
  // pairing connections, ostrel-phone's and the browser's own, have left by now.
  const pageNode = nodes.find((n, i) => {
    const present = new Set();
    for (const line of n.linesWith([': client '], logStart[i])) {
      const m = line.match(/(room \S+: client \d+) (joined from 127\.0\.0\.1|left)$/);
      if (m && m[2] === 'left') present.delete(m[1]);
      else if (m) present.add(m[1]);
    }
    return present.size > 0;
  });
  console.log(`daemon on ${daemonNode.name}, browser on ${pageNode?.name}`);
  await runInTerminal(page, 'echo $((4321 + 1))', '4322');

  // Numbered lines flow. The screen is sampled all along: the highest number on it never goes
  // back, and its numbers increase from top to bottom. A screen caught while tmux redraws it
  // after a reconnect may mix old and new rows for a frame, so a pair of rows out of order counts
  // only when the next sample still shows it (a repeat stays on screen until it scrolls away).
  await typeInTerminal(page, 'for i in $(seq 1 100000); do echo line-$i; sleep 0.01; done\r');
  await waitFor('line-50 on screen', async () => numbered(await read.terminal(page)).some((n) => n >= 50), 15000);
  let highest = 0;
  let samples = 0;
  let sampling = true;
  const backwards = [];
  const disorder = new Set();
  let suspects = new Set();
  const sampler = (async () => {
    for (let i = 0; sampling && i < 3000; i++) {
      const seen = numbered(await read.terminal(page));
      if (seen.length) {
        const top = Math.max(...seen);
        if (top < highest) backwards.push(`${top} shown after ${highest}`);
        highest = Math.max(highest, top);
        samples++;
      }
      const pairs = new Set(seen.flatMap((n, k) => (k > 0 && n <= seen[k - 1] ? [`${seen[k - 1]} then ${n}`] : [])));
      for (const p of pairs) if (suspects.has(p)) disorder.add(p);
      suspects = pairs;
      await sleep(50);
    }
  })();

  await sleep(1000);
  const killedAt = highest;
  const redials = world.daemon.count('relay: connected to room ');
  const afterKill = nodes.map((n) => n.child.err.length);
  daemonNode.child.proc.kill('SIGKILL');
  await daemonNode.child.exit;

  // The daemon redials through Caddy to a node still running.
  await waitFor('the daemon connected again', () => world.daemon.count('relay: connected to room ') > redials, 30000);
  const survivors = nodes.filter((n) => n !== daemonNode);
  const newHome = await waitFor('the daemon on another node', () => survivors.find((n) => n.linesWith(['daemon authenticated from'], afterKill[nodes.indexOf(n)]).length > 0), 10000);
  // The browser reconnects and the lines flow on screen again.
  await waitFor('new lines after the reconnect', async () => numbered(await read.terminal(page)).some((n) => n > killedAt + 100), 45000);
  console.log(`killed ${daemonNode.name} at line-${killedAt}; daemon back on ${newHome.name}`);

  // Ctrl then "c" ends the loop; the shell answers again.
  const presses = await interruptLoop(page);
  if (presses > 1) console.log(`Ctrl-C pressed ${presses} times: sh missed an interrupt`);
  sampling = false;
  await sampler;
  await runInTerminal(page, 'echo after-$((6 * 7))', 'after-42');
  // Every press reached the shell's terminal, which echoed it as ^C: a second press stands for a
  // missed interrupt, never for a key lost on the way.
  const history = world.tmux(['capture-pane', '-p', '-S', '-', '-t', 'work']);
  const sinceLoop = history.slice(history.lastIndexOf('seq 1 100000'));
  assert.equal(sinceLoop.match(/\^C/g)?.length ?? 0, presses, `Ctrl-C pressed ${presses} times, echoed:\n${sinceLoop.slice(-2000)}`);
  mkdirSync(shotDir, { recursive: true });
  const shotFile = join(shotDir, 'cluster-recovered.png');
  await page.screenshot({ path: shotFile });
  console.log(`screenshot: ${shotFile}`);

  assert.deepEqual(backwards, []);
  assert.deepEqual([...disorder], []);
  assert.ok(samples > 20, `only ${samples} samples of the screen`);
  // The terminal's whole buffer (tmux runs on the alternate screen, which keeps no scrollback):
  // numbers strictly increasing, the last ones printed after the reconnect.
  const buffer = await wholeBuffer(page);
  assert.ok(buffer, "the page's terminal among its objects");
  const all = numbered(buffer.join('\n'));
  const repeated = all.filter((n, i) => i > 0 && n <= all[i - 1]);
  assert.deepEqual(repeated, [], `numbers not increasing in the terminal: ${repeated.slice(0, 20).join(' ')}`);
  assert.ok(all.length > 0 && all.every((n) => n > killedAt), `${all.length} numbered lines, ${all[0]}…${all[all.length - 1]}`);

  // A phone registers a device through Caddy; a hook's push through Caddy, to whichever node,
  // reaches the node now holding the daemon.
  const registered = world.daemon.count('registered push device ');
  await phone(['register-device', 'device-token-2']);
  await waitFor('the device registered', () => world.daemon.count('registered push device ') > registered);
  const sent = world.daemon.count('push sent: ');
  const pushed = nodes.map((n) => lines(n.pushLog).length);
  await curlPost(`http://127.0.0.1:${world.daemonPort}/hook?token=tok`, JSON.stringify({ hook_event_name: 'Stop', cwd: '/home/ana/site', transcript_path: '/x' }));
  await waitFor('the push sent', () => world.daemon.count('push sent: ') > sent, 20000);
  await waitFor(`the push in ${newHome.name}'s push log`, () => lines(newHome.pushLog).length === pushed[nodes.indexOf(newHome)] + 1, 10000);
  assert.match(lines(newHome.pushLog).at(-1), /site/);

  // The killed node starts again (as after an upgrade) and the others hear it.
  await daemonNode.start(`nats://127.0.0.1:${natsPort}`);
  for (const n of survivors) await n.child.waitForErr(`nats: node ${daemonNode.name} is up`, 15000);
  await waitFor('the later announcement', () => survivors.every((n) => n.linesWith([`nats: node ${daemonNode.name} is up`], afterKill[nodes.indexOf(n)]).length > 0), 15000);
  assert.deepEqual(problems, []);
}));
