// The one fetch helper: JSON in, JSON out, every failure as an ApiError.
import { errorFromHttp, timedOut, unreachable } from './errors';

export type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';

export interface CallOptions {
  timeoutMs?: number;
}

export async function api<T = unknown>(
  method: Method,
  path: string,
  body?: unknown,
  options: CallOptions = {},
): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? 20000);
  const init: RequestInit = {
    method,
    headers: { Accept: 'application/json' },
    credentials: 'same-origin',
    signal: controller.signal,
  };
  if (body !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let reply: Response;
  let text: string;
  try {
    reply = await fetch(path, init);
    text = await reply.text();
  } catch {
    throw controller.signal.aborted ? timedOut(`${method} ${path}`) : unreachable();
  } finally {
    clearTimeout(timer);
  }
  if (!reply.ok) throw errorFromHttp(reply.status, text);
  if (text.trim() === '') return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw errorFromHttp(502, '');
  }
}
