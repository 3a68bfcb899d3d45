// A failure as the user reads it: `message` is the line shown, `kind` says what failed.
export class AppError extends Error {
  // kind: 'link' | 'expired' | 'unreachable' | 'offline' | 'unauthorized' | 'noanswer' | 'refused'
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

export function quoted(name) {
  return `“${name}”`;
}
