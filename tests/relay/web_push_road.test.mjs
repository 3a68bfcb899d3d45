// Web Push's whole road: a hook posted to the real daemon becomes a signed push to the real
// relay, which encrypts it for each registered browser subscription and posts it to a push
// service stand-in on loopback. The bodies decrypt with http_ece, the VAPID header verifies with
// jose; a gone subscription is never posted to again (also after a restart), a busy service gets
// one retry, and endpoints off the allow-list, or whose host is an address the operator did not
// name, are never connected to. One room's slow push service leaves other rooms' pushes on time.
// Usage: node web_push_road.test.mjs BIN_DIR SOURCE_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createECDH, createPrivateKey, createPublicKey, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { Child, freePort, sleep, waitFor } from '../web/harness.mjs';

const [binDir, sourceDir] = process.argv.slice(2);
if (!binDir || !sourceDir) {
  console.error('usage: node web_push_road.test.mjs BIN_DIR SOURCE_DIR');
  process.exit(2);
}
// jose verifies with Web Crypto, a global only from node 19 on; node 18 has it in node:crypto.
globalThis.crypto ??= (await import('node:crypto')).webcrypto;
const webRequire = createRequire(join(sourceDir, 'web', 'package.json'));
const ece = webRequire('http_ece');
const jose = await import(pathToFileURL(webRequire.resolve('jose')).href);

const SUBJECT = 'mailto:ops@example.org';
const b64u = (buf) => Buffer.from(buf).toString('base64url');

function world() {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-webpush-'));
  const home = join(root, 'home');
  const tmux = join(root, 'tmux');
  mkdirSync(home);
  mkdirSync(tmux);
  const env = { ...process.env, HOME: home, TMUX_TMPDIR: tmux, ENV: '', NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  delete env.TMUX;
  delete env.STATE_DIRECTORY;
  return { root, home, env, state: join(root, 'state') };
}

// A browser's subscription: its key pair and auth secret, and the token the phone registers.
function subscription(endpoint) {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  const auth = randomBytes(16);
  const json = JSON.stringify({ endpoint, p256dh: b64u(ecdh.getPublicKey()), auth: b64u(auth) });
  return { endpoint, ecdh, auth, token: 'webpush:' + b64u(Buffer.from(json)) };
}

// The push service stand-in: /ok answers 201, /gone 410, /bad 400, /busy 429 with Retry-After: 1 the first
// time and 201 after; /later 429 with Retry-After: 20 the first time for each path; /hold 201 only
// once the test calls release() (`open` and `maxOpen` count the requests it holds), /silent never.
// `connections` counts the connections made to it; `arrived` each request's time.
function pushService() {
  const requests = [];
  let busy = 0;
  const held = [];
  const later = new Set();
  const service = { requests, open: 0, maxOpen: 0, releasing: false };
  service.release = () => {
    service.releasing = true;
    held.splice(0).forEach((answer) => answer());
  };
  const server = createHttpServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ path: req.url, headers: req.headers, body: Buffer.concat(chunks), at: Date.now() });
      if (req.url.startsWith('/gone/')) {
        res.writeHead(410).end();
      } else if (req.url.startsWith('/bad/')) {
        res.writeHead(400).end('bad VAPID token');
      } else if (req.url.startsWith('/busy/') && busy++ === 0) {
        res.writeHead(429, { 'Retry-After': '1' }).end();
      } else if (req.url.startsWith('/later/') && !later.has(req.url)) {
        later.add(req.url);
        res.writeHead(429, { 'Retry-After': '20' }).end();
      } else if (req.url.startsWith('/hold/')) {
        service.open++;
        service.maxOpen = Math.max(service.maxOpen, service.open);
        const answer = () => {
          service.open--;
          res.writeHead(201).end();
        };
        if (service.releasing) answer();
        else held.push(answer);
      } else if (!req.url.startsWith('/silent/')) {
        res.writeHead(201).end();
      }
    });
  });
  service.connections = 0;
  server.on('connection', () => service.connections++);
  service.server = server;
  service.hits = (p) => requests.filter((r) => r.path.startsWith(p)).length;
  // Also ends the requests left unanswered.
  service.close = () => {
    server.close();
    server.closeAllConnections();
  };
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve(Object.assign(service, { port: server.address().port }))));
}

// A listener that only counts connections: an endpoint that must never be reached.
function trap() {
  const t = { connections: 0 };
  t.server = createTcpServer((s) => {
    t.connections++;
    s.destroy();
  });
  return new Promise((resolve) => t.server.listen(0, '127.0.0.1', () => resolve(Object.assign(t, { port: t.server.address().port }))));
}

// The child's exit status; a child still running after `ms` is stopped and the test fails.
async function exitOf(child, ms = 15000) {
  const r = await Promise.race([child.exit, sleep(ms).then(() => null)]);
  if (!r) {
    await child.stop();
    assert.fail('still running after ' + ms + ' ms: ' + child.err);
  }
  return r;
}

async function postHook(w, daemonPort) {
  const token = readFileSync(join(w.home, '.ostrel', 'hook-token'), 'utf8').trim();
  const res = await fetch(`http://127.0.0.1:${daemonPort}/hook?token=${encodeURIComponent(token)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ hook_event_name: 'Stop', cwd: '/Users/ana/app', transcript_path: '/x' }),
  });
  assert.equal(res.status, 204);
}

test('a hook reaches the browser subscriptions as Web Push, encrypted and signed', { timeout: 150000 }, async () => {
  const w = world();
  const service = await pushService();
  const closed = await trap();
  let relay, daemon;
  try {
    const relayPort = await freePort();
    const daemonPort = await freePort();
    const metricsPort = await freePort();
    const relayArgs = [
      '--listen', `127.0.0.1:${relayPort}`, '--web', 'none', '--state', w.state, '--vapid-subject', SUBJECT,
      '--push-allow', `127.0.0.1:${service.port}`, '--push-allow', 'push.example.net,localhost:9', '--push-log', join(w.root, 'push.log'),
      '--metrics-listen', `127.0.0.1:${metricsPort}`,
    ];
    relay = new Child(join(binDir, 'ostrel-relay'), relayArgs, w.env);
    await relay.waitForErr('listening on');
    daemon = new Child(join(binDir, 'ostrel-daemon'), [
      '--relay', `ws://127.0.0.1:${relayPort}`, '--listen', `127.0.0.1:${daemonPort}`, '--token', 'tok', '--cmd', 'sh', '--name', 'testbox',
    ], w.env);
    await daemon.waitForErr('relay: connected to room ', 20000);

    const ok = subscription(`http://127.0.0.1:${service.port}/ok/secret-path-a`);
    const gone = subscription(`http://127.0.0.1:${service.port}/gone/secret-path-g`);
    const busy = subscription(`http://127.0.0.1:${service.port}/busy/secret-path-b`);
    const bad = subscription(`http://127.0.0.1:${service.port}/bad/secret-path-x`);
    const notAllowed = subscription(`http://127.0.0.1:${closed.port}/x`);
    const privateAddr = subscription('https://10.1.2.3/x');
    const plainHttp = subscription('http://fcm.googleapis.com/fcm/send/x');
    const tokens = [ok, gone, busy, bad, notAllowed, privateAddr, plainHttp].map((s) => s.token);
    tokens.push('webpush:bm90IGpzb24', 'device-token-1');
    mkdirSync(join(w.home, '.ostrel'), { recursive: true });
    writeFileSync(join(w.home, '.ostrel', 'devices'), tokens.join('\n') + '\n');

    await postHook(w, daemonPort);
    await relay.waitForErr('web push for room ', 30000);
    const summary = relay.err.split('\n').find((l) => l.includes('web push for room '));
    const logged = JSON.parse(readFileSync(join(w.root, 'push.log'), 'utf8').trim().split('\n')[0]);

    // The allowed ones were posted: the busy one exactly twice (one retry), the others once.
    assert.equal(service.hits('/ok/'), 1);
    assert.equal(service.hits('/gone/'), 1);
    assert.equal(service.hits('/busy/'), 2);
    assert.equal(service.hits('/bad/'), 1);
    assert.equal(closed.connections, 0);
    for (const host of [`127.0.0.1:${closed.port} refused: not an allowed push service`, '10.1.2.3 refused', 'fcm.googleapis.com refused: plain http']) {
      assert.ok(relay.err.includes('web push to ' + host), host + '\n' + relay.err);
    }
    // One line for the push: the totals, then each push service's counts; any answer but
    // success, gone or busy is this relay's fault, told with the service's reason, not retried.
    assert.match(summary, /: 2 delivered, 1 gone, 4 failed; /);
    assert.ok(summary.includes(`; 127.0.0.1:${service.port}: 2 delivered, 1 retried, 1 gone, 1 failed (400 refused our request: bad VAPID token)`), summary);
    assert.ok(summary.includes('; 10.1.2.3: 1 failed (refused: not an allowed push service)'), summary);
    assert.match(summary, /; 1 malformed subscription tokens skipped$/);
    // The metrics count the push and the two messages a push service took (ok, busy on its retry).
    const metrics = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
    assert.match(metrics, /^ostrel_relay_pushes_accepted_total 1$/m);
    assert.match(metrics, /^ostrel_relay_pushes_delivered_total 2$/m);
    // The log names hosts only: no path, no key.
    assert.ok(!relay.err.includes('secret-path'), relay.err);
    assert.ok(!relay.err.includes(b64u(ok.auth)), relay.err);

    // What the service received decrypts to the notice, with the headers Web Push asks for.
    const req = service.requests.find((r) => r.path.startsWith('/ok/'));
    assert.equal(req.headers['content-encoding'], 'aes128gcm');
    assert.equal(req.headers['content-type'], 'application/octet-stream');
    assert.equal(req.headers.ttl, '86400');
    assert.equal(req.headers.urgency, 'high');
    assert.match(req.headers.topic, /^[A-Za-z0-9_-]{1,32}$/);
    assert.equal(req.body.readUInt32BE(16), 4096);
    const plain = ece.decrypt(req.body, { version: 'aes128gcm', privateKey: ok.ecdh, authSecret: ok.auth });
    assert.deepEqual(JSON.parse(plain.toString('utf8')), {
      title: 'testbox', body: 'Claude finished in app', machine: 'testbox', room: logged.room,
    });
    // Every message has its own salt and sender key.
    const other = service.requests.find((r) => r.path.startsWith('/gone/'));
    assert.notDeepEqual(other.body.subarray(0, 86), req.body.subarray(0, 86));
    assert.equal(other.headers.topic, req.headers.topic);

    // VAPID: an ES256 JWT for the service's origin, signed by the key in the state directory.
    const m = /^vapid t=([^,\s]+), k=([A-Za-z0-9_-]+)$/.exec(req.headers.authorization);
    assert.ok(m, req.headers.authorization);
    const pem = readFileSync(join(w.state, 'vapid-key.pem'), 'utf8');
    assert.equal(statSync(join(w.state, 'vapid-key.pem')).mode & 0o777, 0o600);
    const jwk = createPublicKey(createPrivateKey(pem)).export({ format: 'jwk' });
    const k = Buffer.from(m[2], 'base64url');
    assert.equal(k.length, 65);
    assert.equal(b64u(k.subarray(1, 33)), jwk.x);
    assert.equal(b64u(k.subarray(33)), jwk.y);
    const key = await jose.importJWK({ kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y }, 'ES256');
    const { payload, protectedHeader } = await jose.jwtVerify(m[1], key, {
      algorithms: ['ES256'], audience: `http://127.0.0.1:${service.port}`, subject: SUBJECT,
    });
    assert.equal(protectedHeader.typ, 'JWT');
    const now = Date.now() / 1000;
    assert.ok(payload.exp > now && payload.exp <= now + 24 * 3600, String(payload.exp));

    // The next push skips the gone subscription; a refused host is logged once only.
    await postHook(w, daemonPort);
    await waitFor('the second web push line', () => relay.count('web push for room ') === 2, 30000);
    assert.equal(service.hits('/ok/'), 2);
    assert.equal(service.hits('/gone/'), 1);
    const second = relay.err.split('\n').filter((l) => l.includes('web push for room '))[1];
    assert.ok(second.includes(`; 127.0.0.1:${service.port}: 2 delivered, 1 gone, 1 failed`), second);
    assert.equal(relay.count(`web push to 127.0.0.1:${closed.port} refused`), 1);
    const goneFile = readFileSync(join(w.state, 'webpush-gone'), 'utf8');
    assert.ok(!goneFile.includes('secret-path'), goneFile);

    // So does a restarted relay, from its state directory.
    await relay.stop();
    relay = new Child(join(binDir, 'ostrel-relay'), relayArgs, w.env);
    await relay.waitForErr('listening on');
    await waitFor('the daemon back in its room', () => daemon.count('relay: connected to room ') >= 2, 60000);
    await postHook(w, daemonPort);
    await relay.waitForErr('web push for room ', 30000);
    assert.equal(service.hits('/ok/'), 3);
    assert.equal(service.hits('/gone/'), 1);
    assert.equal(closed.connections, 0);
  } finally {
    if (daemon) await daemon.stop();
    if (relay) await relay.stop();
    service.close();
    closed.server.close();
    rmSync(w.root, { recursive: true, force: true });
  }
});

test('a room has at most 4 deliveries in flight, and an unanswered one ends at its time limit', { timeout: 150000 }, async () => {
  const w = world();
  const service = await pushService();
  let relay, daemon;
  try {
    const relayPort = await freePort();
    const daemonPort = await freePort();
    relay = new Child(join(binDir, 'ostrel-relay'), [
      '--listen', `127.0.0.1:${relayPort}`, '--web', 'none', '--state', w.state, '--vapid-subject', SUBJECT,
      '--push-allow', `127.0.0.1:${service.port}`,
    ], w.env);
    await relay.waitForErr('listening on');
    daemon = new Child(join(binDir, 'ostrel-daemon'), [
      '--relay', `ws://127.0.0.1:${relayPort}`, '--listen', `127.0.0.1:${daemonPort}`, '--token', 'tok', '--cmd', 'sh', '--name', 'testbox',
    ], w.env);
    await daemon.waitForErr('relay: connected to room ', 20000);
    const devices = join(w.home, '.ostrel', 'devices');
    mkdirSync(join(w.home, '.ostrel'), { recursive: true });

    // 20 subscriptions on a service that holds every request: the room's 4 are open at once, and
    // the others are posted only as answers free them, on the connections the 16 workers keep.
    const held = Array.from({ length: 20 }, (_, i) => subscription(`http://127.0.0.1:${service.port}/hold/${i}`));
    writeFileSync(devices, held.map((s) => s.token).join('\n') + '\n');
    await postHook(w, daemonPort);
    await waitFor('4 held requests', () => service.open >= 4, 30000);
    await sleep(1000);
    assert.equal(service.hits('/hold/'), 4);
    service.release();
    await relay.waitForErr('web push for room ', 30000);
    assert.equal(service.hits('/hold/'), 20);
    assert.equal(service.maxOpen, 4);
    assert.ok(service.connections <= 16, String(service.connections));
    assert.equal(relay.count(`: 20 delivered, 0 gone, 0 failed; 127.0.0.1:${service.port}: 20 delivered`), 1, relay.err);

    // A service that never answers: the attempt ends at the relay's time limit of 10 s, is not
    // retried, and the push's line says why.
    writeFileSync(devices, subscription(`http://127.0.0.1:${service.port}/silent/x`).token + '\n');
    await postHook(w, daemonPort);
    await waitFor('the second web push line', () => relay.count('web push for room ') === 2, 60000);
    assert.match(relay.err, new RegExp(`; 127\\.0\\.0\\.1:${service.port}: 1 failed \\(Operation timed out after 1\\d{4} milliseconds`));
    assert.equal(service.hits('/silent/'), 1);
  } finally {
    if (daemon) await daemon.stop();
    if (relay) await relay.stop();
    service.close();
    rmSync(w.root, { recursive: true, force: true });
  }
});

// A daemon of its own room on the relay, with its devices file.
async function roomDaemon(w, relayPort) {
  const port = await freePort();
  const daemon = new Child(join(binDir, 'ostrel-daemon'), [
    '--relay', `ws://127.0.0.1:${relayPort}`, '--listen', `127.0.0.1:${port}`, '--token', 'tok', '--cmd', 'sh', '--name', 'testbox',
  ], w.env);
  await daemon.waitForErr('relay: connected to room ', 20000);
  mkdirSync(join(w.home, '.ostrel'), { recursive: true });
  const devices = (subs) => writeFileSync(join(w.home, '.ostrel', 'devices'), subs.map((s) => s.token).join('\n') + '\n');
  return { daemon, port, devices };
}

test('endpoints that would reach another host are never connected to', { timeout: 150000 }, async () => {
  const w = world();
  const service = await pushService();
  const closed = await trap();
  let relay, d;
  try {
    const relayPort = await freePort();
    // The trap's port is allowed under the name localhost, never as the address 127.0.0.1.
    relay = new Child(join(binDir, 'ostrel-relay'), [
      '--listen', `127.0.0.1:${relayPort}`, '--web', 'none', '--state', w.state, '--vapid-subject', SUBJECT,
      '--push-allow', `127.0.0.1:${service.port}`, '--push-allow', `localhost:${closed.port}`,
    ], w.env);
    await relay.waitForErr('listening on');
    d = await roomDaemon(w, relayPort);
    const cases = [
      { endpoint: `https://127.0.0.1:${closed.port}\u0000.notify.windows.com:443/x`, why: 'refused: endpoint has a control character' },
      { endpoint: `https://127.0.0.1:${closed.port}\t.notify.windows.com/x`, why: 'refused: endpoint has a control character' },
      { endpoint: `https://127.0.0.1:${closed.port} .notify.windows.com/x`, why: 'refused: endpoint has a control character' },
      { endpoint: `https://127.0.0.1:${closed.port}\u00e9.notify.windows.com/x`, why: 'refused: endpoint has a control character' },
      { endpoint: `http://localhost:${closed.port}/x`, why: 'refused: not a public address' },
    ];
    d.devices([subscription(`http://127.0.0.1:${service.port}/ok/a`), ...cases.map((c) => subscription(c.endpoint))]);
    await postHook(w, d.port);
    await relay.waitForErr('web push for room ', 30000);
    const summary = relay.err.split('\n').find((l) => l.includes('web push for room '));
    assert.equal(closed.connections, 0, summary);
    assert.equal(service.hits('/ok/'), 1);
    assert.match(summary, /: 1 delivered, 0 gone, 5 failed; /);
    for (const c of cases) assert.ok(summary.includes(c.why), c.why + '\n' + summary);
  } finally {
    if (d) await d.daemon.stop();
    if (relay) await relay.stop();
    service.close();
    closed.server.close();
    rmSync(w.root, { recursive: true, force: true });
  }
});

test("one room's hanging or busy push service leaves another room's push on time", { timeout: 150000 }, async () => {
  const a = world();
  const b = world();
  const service = await pushService();
  let relay, da, db;
  try {
    const relayPort = await freePort();
    relay = new Child(join(binDir, 'ostrel-relay'), [
      '--listen', `127.0.0.1:${relayPort}`, '--web', 'none', '--state', a.state, '--vapid-subject', SUBJECT,
      '--push-allow', `127.0.0.1:${service.port}`,
    ], a.env);
    await relay.waitForErr('listening on');
    da = await roomDaemon(a, relayPort);
    db = await roomDaemon(b, relayPort);

    // Room a: 64 subscriptions at a service that never answers, each attempt 10 s.
    da.devices(Array.from({ length: 64 }, (_, i) => subscription(`http://127.0.0.1:${service.port}/silent/${i}`)));
    await postHook(a, da.port);
    await waitFor('room a holding workers', () => service.hits('/silent/') >= 4, 30000);
    // Room b's push arrives at once (the bound is slack for a loaded machine).
    db.devices([subscription(`http://127.0.0.1:${service.port}/ok/b`)]);
    const start = Date.now();
    await postHook(b, db.port);
    await waitFor("room b's delivery", () => service.hits('/ok/') === 1, 5000);
    await relay.waitForErr('web push for room ', 5000);
    assert.ok(Date.now() - start < 5000);

    // Room b: 32 subscriptions whose service asks each to come back in 20 s: every first attempt
    // is made at once, the retries wait on a timer and hold no worker.
    db.devices(Array.from({ length: 32 }, (_, i) => subscription(`http://127.0.0.1:${service.port}/later/${i}`)));
    const second = Date.now();
    await postHook(b, db.port);
    await waitFor('32 first attempts', () => service.hits('/later/') >= 32, 5000);
    const firsts = service.requests.filter((r) => r.path.startsWith('/later/'));
    assert.ok(firsts.every((r) => r.at - second < 5000));
  } finally {
    if (da) await da.daemon.stop();
    if (db) await db.daemon.stop();
    if (relay) await relay.stop();
    service.close();
    rmSync(a.root, { recursive: true, force: true });
    rmSync(b.root, { recursive: true, force: true });
  }
});

test('the relay keeps a VAPID key it cannot read instead of replacing it, runs without Web Push, and checks its flags', { timeout: 60000 }, async () => {
  const w = world();
  try {
    const port = await freePort();
    mkdirSync(w.state, { recursive: true });
    const keyFile = join(w.state, 'vapid-key.pem');
    const corrupt = '-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n';
    writeFileSync(keyFile, corrupt, { mode: 0o600 });
    const relay = new Child(join(binDir, 'ostrel-relay'), ['--listen', `127.0.0.1:${port}`, '--web', 'none', '--state', w.state, '--vapid-subject', SUBJECT], w.env);
    try {
      await relay.waitForErr('listening on');
      assert.match(relay.err, /web push off, phones are told that this relay sends no notifications: vapid key .*vapid-key\.pem is corrupt/);
      assert.doesNotMatch(relay.err, /web push as /);
    } finally {
      await relay.stop();
    }
    assert.equal(readFileSync(keyFile, 'utf8'), corrupt);

    for (const args of [['--vapid-subject', 'ops@example.org'], ['--push-ttl', '-1'], ['--push-allow', 'a/b']]) {
      const bad = new Child(join(binDir, 'ostrel-relay'), ['--listen', `127.0.0.1:${port}`, '--web', 'none', '--state', join(w.root, 'other'), ...args], w.env);
      const out = await exitOf(bad);
      assert.equal(out.code, 2, args.join(' ') + ': ' + bad.err);
    }
    assert.ok(!existsSync(join(w.root, 'other', 'vapid-key.pem')));
  } finally {
    rmSync(w.root, { recursive: true, force: true });
  }
});
