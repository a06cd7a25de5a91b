// The frames of the server's "/ws" endpoint: what the client sends and how a received frame
// is told apart (a reply to one of our requests, or a push on a topic).

export type RequestType = 'subscribe' | 'unsubscribe' | 'request';
export type FrameType = 'response' | 'event' | 'error';

export interface OutgoingEnvelope {
  type: RequestType;
  op: string;
  id: string;
  payload?: unknown;
}

export interface Frame {
  id: string;
  op: string;
  type: FrameType;
  payload: unknown;
}

export interface FrameError {
  code: string;
  message: string;
}

export function encodeEnvelope(envelope: OutgoingEnvelope): string {
  const out: Record<string, unknown> = { type: envelope.type, op: envelope.op, id: envelope.id };
  if (envelope.payload !== undefined) out.payload = envelope.payload;
  return JSON.stringify(out);
}

// A received text as a frame, or null when it is not one (never throws).
export function parseFrame(text: unknown): Frame | null {
  if (typeof text !== 'string') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const type = record.type;
  if (type !== 'response' && type !== 'event' && type !== 'error') return null;
  if (typeof record.op !== 'string') return null;
  return {
    id: typeof record.id === 'string' ? record.id : '',
    op: record.op,
    type,
    payload: record.payload,
  };
}

// The {code, message} of an error frame; a frame without them still gives a usable error.
export function frameError(frame: Frame): FrameError {
  const payload = frame.payload as Record<string, unknown> | null | undefined;
  const code = payload && typeof payload.code === 'string' ? payload.code : 'UNKNOWN_ERROR';
  const message =
    payload && typeof payload.message === 'string' && payload.message !== ''
      ? payload.message
      : 'The server refused the request.';
  return { code, message };
}

export type Routing =
  | { kind: 'reply'; id: string }
  | { kind: 'push'; topic: string }
  | { kind: 'topic-error'; topic: string }
  | { kind: 'stray-error' }
  | { kind: 'ignore' };

// Where a frame goes. A frame whose id names a request still waiting settles it. The live data
// that follows a subscribe carries the subscribe's id but comes after the acknowledgement has
// settled it, so it is a push like the periodic ones (empty id).
export function routeFrame(
  frame: Frame,
  isPending: (id: string) => boolean,
  isTopic: (topic: string) => boolean,
): Routing {
  if (frame.id !== '' && isPending(frame.id)) return { kind: 'reply', id: frame.id };
  if (frame.type === 'error') {
    if (frame.op !== '' && isTopic(frame.op)) return { kind: 'topic-error', topic: frame.op };
    return { kind: 'stray-error' };
  }
  if (isTopic(frame.op)) return { kind: 'push', topic: frame.op };
  return { kind: 'ignore' };
}
