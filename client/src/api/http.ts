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

export interface UploadProgress {
  sent: number;
  total: number;
}

// A file as a multipart form (field "file") with the progress of its bytes; fetch cannot
// report upload progress, so this one request goes through XMLHttpRequest.
export function upload<T = unknown>(
  path: string,
  file: Blob & { name?: string },
  onProgress: (progress: UploadProgress) => void,
  options: CallOptions = {},
): Promise<T> {
  const form = new FormData();
  form.append('file', file, file.name ?? 'upload.bin');
  return postWithProgress<T>(path, form, file.size, null, onProgress, options);
}

// A file as the request's whole body, under its own content type, with byte progress.
export function uploadBody<T = unknown>(
  path: string,
  file: Blob,
  contentType: string,
  onProgress: (progress: UploadProgress) => void,
  options: CallOptions = {},
): Promise<T> {
  return postWithProgress<T>(path, file, file.size, contentType, onProgress, options);
}

function postWithProgress<T>(
  path: string,
  body: XMLHttpRequestBodyInit,
  size: number,
  contentType: string | null,
  onProgress: (progress: UploadProgress) => void,
  options: CallOptions,
): Promise<T> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', path);
    request.responseType = 'text';
    request.timeout = options.timeoutMs ?? 0;
    request.setRequestHeader('Accept', 'application/json');
    if (contentType) request.setRequestHeader('Content-Type', contentType);
    request.upload.onprogress = (event) => onProgress({ sent: event.loaded, total: event.lengthComputable ? event.total : size });
    request.onerror = () => reject(unreachable());
    request.ontimeout = () => reject(timedOut(`POST ${path}`));
    request.onload = () => {
      const text = typeof request.responseText === 'string' ? request.responseText : '';
      if (request.status < 200 || request.status >= 300) return reject(errorFromHttp(request.status, text));
      try {
        resolve((text.trim() === '' ? undefined : JSON.parse(text)) as T);
      } catch {
        reject(errorFromHttp(502, ''));
      }
    };
    request.send(body);
  });
}

// A POST answered with a file: its bytes and the name the server suggests.
export async function download(path: string, body?: unknown, options: CallOptions = {}): Promise<{ blob: Blob; name: string }> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? 600000);
  try {
    let reply: Response;
    try {
      reply = await fetch(path, {
        method: 'POST',
        credentials: 'same-origin',
        signal: controller.signal,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch {
      throw controller.signal.aborted ? timedOut(`POST ${path}`) : unreachable();
    }
    if (!reply.ok) throw errorFromHttp(reply.status, await reply.text());
    const disposition = reply.headers.get('Content-Disposition') ?? '';
    const name = /filename="?([^";]+)"?/.exec(disposition)?.[1] ?? 'download.bin';
    return { blob: await reply.blob(), name };
  } finally {
    clearTimeout(timer);
  }
}

// A GET answered with a file: its bytes and the reply's headers (a digest the server sends
// beside the file, for example).
export async function fetchFile(path: string, options: CallOptions = {}): Promise<{ blob: Blob; headers: Headers }> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? 120000);
  try {
    let reply: Response;
    let blob: Blob;
    try {
      reply = await fetch(path, { credentials: 'same-origin', signal: controller.signal });
      if (!reply.ok) throw errorFromHttp(reply.status, await reply.text());
      blob = await reply.blob();
    } catch (error) {
      if (error && typeof error === 'object' && 'status' in error) throw error;
      throw controller.signal.aborted ? timedOut(`GET ${path}`) : unreachable();
    }
    return { blob, headers: reply.headers };
  } finally {
    clearTimeout(timer);
  }
}

