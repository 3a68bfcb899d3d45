// The service worker: keeps the app shell so the app opens without a network (it then says the
// relay cannot be reached), shows the notifications the relay pushes, and opens the app on the
// computer a notification is about. It never sees the terminal: WebSockets do not pass through it.
//
// The build defines OSTREL_SHELL_VERSION as a digest of the shell's files, so a new build makes a
// new cache and the old one is removed once the new worker is active.
import { notificationFor, pushMessage } from './notification.js';

/* global OSTREL_SHELL_VERSION */
const CACHE = `ostrel-shell-${OSTREL_SHELL_VERSION}`;
const SHELL = [
  './', 'index.html', 'app.js', 'app.css', 'xterm.css', 'icon.svg', 'manifest.webmanifest',
  'icon-192.png', 'icon-512.png', 'icon-maskable-512.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('ostrel-shell-') && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// The shell from the network while there is one, so an update shows at once; from the cache
// when the network (or the relay that serves the page) is away. Only the shell's own files are
// answered here; everything else goes to the network untouched.
function shellPath(url) {
  if (url.origin !== self.location.origin) return null;
  const scope = new URL(self.registration.scope);
  if (!url.pathname.startsWith(scope.pathname)) return null;
  const rel = url.pathname.slice(scope.pathname.length);
  return rel === '' ? './' : SHELL.includes(rel) ? rel : null;
}

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  const path = req.mode === 'navigate' ? './' : shellPath(url);
  if (!path) return;
  event.respondWith((async () => {
    try {
      return await fetch(req);
    } catch (e) {
      const key = path === './' ? new URL('./', self.registration.scope).href : req;
      const cached = await caches.match(key, { ignoreSearch: true, cacheName: CACHE });
      if (cached) return cached;
      throw e;
    }
  })());
});

self.addEventListener('push', (event) => {
  const { title, options } = notificationFor(pushMessage(event.data));
  event.waitUntil(self.registration.showNotification(title, options));
});

// A tap on a notification: the app's open window goes to that computer's sessions, or a new
// window opens on them.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const room = (event.notification.data && event.notification.data.room) || '';
  const target = new URL(room ? `./?open=${encodeURIComponent(room)}` : './', self.registration.scope).href;
  event.waitUntil((async () => {
    const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const mine = windows.find((w) => new URL(w.url).origin === self.location.origin);
    if (mine) {
      mine.postMessage({ type: 'open', room });
      return mine.focus();
    }
    return self.clients.openWindow(target);
  })());
});
