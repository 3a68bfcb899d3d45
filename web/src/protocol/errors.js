// Failures of the protocol code: a short lower-case message, like the daemon's.
export class ProtocolError extends Error {}
