// What the relay pushes, {"title","body","machine","room"}, as the notification the phone shows.
// One notification per computer: a newer one about the same computer replaces the older.
export function notificationFor(msg) {
  const m = msg && typeof msg === 'object' ? msg : {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const title = text(m.title) || 'Ostrel';
  const body = text(m.body);
  const machine = text(m.machine);
  const room = text(m.room);
  return {
    title,
    options: {
      // The computer's name, unless the title already is it.
      body: machine && machine !== title ? `${body}${body ? '\n' : ''}on ${machine}` : body,
      tag: `ostrel-${room || machine || 'push'}`,
      renotify: true,
      icon: 'icon-192.png',
      badge: 'icon-192.png',
      data: { room, machine },
    },
  };
}

// A push's data as the relay's message; text that is not JSON becomes the body.
export function pushMessage(data) {
  if (!data) return {};
  try {
    const j = data.json();
    return j && typeof j === 'object' && !Array.isArray(j) ? j : {};
  } catch {
    return { body: data.text() };
  }
}
