// The page's side of notifications without a browser: the device token a subscription becomes,
// what a pushed message shows, and what the switch says on browsers that cannot take pushes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pushSupport, subscriptionToken } from '../src/push.js';
import { notificationFor, pushMessage } from '../src/notification.js';

test('a subscription becomes "webpush:" and base64url of compact JSON in a fixed order', () => {
  const sub = {
    toJSON: () => ({ expirationTime: null, keys: { auth: 'QUJD', p256dh: 'BPub-_' }, endpoint: 'https://fcm.googleapis.com/fcm/send/x?y=1' }),
  };
  const token = subscriptionToken(sub);
  assert.match(token, /^webpush:[A-Za-z0-9_-]+$/);
  assert.equal(Buffer.from(token.slice(8), 'base64url').toString('utf8'),
    '{"endpoint":"https://fcm.googleapis.com/fcm/send/x?y=1","p256dh":"BPub-_","auth":"QUJD"}');
  assert.throws(() => subscriptionToken({ endpoint: 'https://x/', keys: {} }), /without its keys/);
});

test('a pushed message shows its title and body, names the computer, and replaces its own last one', () => {
  const cases = [
    { msg: { title: 'Done', body: 'Claude finished in app', machine: 'laptop', room: 'R1' }, title: 'Done', body: 'Claude finished in app\non laptop', tag: 'ostrel-R1' },
    // The daemon's title is often the computer's name: it is not said twice.
    { msg: { title: 'laptop', body: 'Claude needs input', machine: 'laptop', room: 'R1' }, title: 'laptop', body: 'Claude needs input', tag: 'ostrel-R1' },
    { msg: { body: 'b', machine: 'm' }, title: 'Ostrel', body: 'b\non m', tag: 'ostrel-m' },
    { msg: { title: 7, body: null, room: ['x'] }, title: 'Ostrel', body: '', tag: 'ostrel-push' },
    { msg: null, title: 'Ostrel', body: '', tag: 'ostrel-push' },
  ];
  for (const c of cases) {
    const n = notificationFor(c.msg);
    assert.equal(n.title, c.title, JSON.stringify(c.msg));
    assert.equal(n.options.body, c.body, JSON.stringify(c.msg));
    assert.equal(n.options.tag, c.tag, JSON.stringify(c.msg));
  }
  // Not JSON: the text is the body.
  assert.deepEqual(pushMessage({ json: () => JSON.parse('x'), text: () => 'x' }), { body: 'x' });
  assert.deepEqual(pushMessage({ json: () => [1], text: () => '[1]' }), {});
  assert.deepEqual(pushMessage(null), {});
});

test('the switch says why a browser cannot take notifications, and on an iPhone how to add the app', () => {
  const win = ({ secure = true, push = true, standalone = false }) => ({
    isSecureContext: secure,
    ...(push ? { PushManager: class {}, Notification: class {} } : {}),
    navigator: push ? { serviceWorker: {} } : { standalone },
    matchMedia: () => ({ matches: false }),
  });
  const cases = [
    { w: win({}), ok: true },
    { w: win({ secure: false }), ok: false, why: /https:\/\// },
    { w: win({ push: false }), ok: false, why: /Add to Home Screen/, addToHome: true },
    { w: win({ push: false, standalone: true }), ok: false, why: /cannot show notifications/ },
  ];
  for (const c of cases) {
    const s = pushSupport(c.w);
    assert.equal(s.ok, c.ok);
    if (c.why) assert.match(s.why, c.why);
    assert.equal(Boolean(s.addToHome), Boolean(c.addToHome));
  }
});
