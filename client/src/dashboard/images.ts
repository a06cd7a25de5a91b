// Dashboard pictures: what the server takes (four image types, at most 10 MB) checked before
// a byte is sent, and its refusals as sentences a user can act on.
import type { ApiError } from '../api/errors';

export const imageTypes = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;
export const imageLimitBytes = 10 * 1024 * 1024;
export const imageUrlPrefix = '/api/server/dashboard/images/';

// Why this file cannot be uploaded, or '' when it can.
export function imageProblem(file: { type: string; size: number; name?: string }): string {
  const name = file.name ? `"${file.name}"` : 'The file';
  if (!(imageTypes as readonly string[]).includes(file.type))
    return `${name} is not a PNG, JPEG, GIF or WebP image. Choose an image of one of these types.`;
  if (file.size === 0) return `${name} is empty. Choose another image.`;
  if (file.size > imageLimitBytes)
    return `${name} is ${(file.size / 1048576).toFixed(1)} MB; images may be at most 10 MB. Make it smaller and try again.`;
  return '';
}

// The server's answer to an upload that failed, as the sentence shown under the form.
export function imageRefusal(error: ApiError): string {
  switch (error.status) {
    case 415:
      return 'The server takes only PNG, JPEG, GIF and WebP images. Choose an image of one of these types.';
    case 413:
      return 'The image is larger than the 10 MB the server takes. Make it smaller and try again.';
    case 400:
      return /empty/i.test(error.message)
        ? 'The image arrived empty. Choose the file again and retry.'
        : 'The upload was cut off before the whole image arrived. Try again.';
    case 503:
      return 'Open a Rig before adding pictures: the server keeps them only while a Rig is open.';
    default:
      if (error.status >= 500)
        return 'The server could not store the image; its disk may be full. Free space on the server and try again.';
      return error.message;
  }
}

// Only the server's own image addresses are shown, never an address a workspace could carry
// to somewhere else.
export function isImageUrl(url: unknown): url is string {
  return typeof url === 'string' && url.startsWith(imageUrlPrefix) && /^[A-Za-z0-9-]+\.(png|gif|jpg|webp)$/.test(url.slice(imageUrlPrefix.length));
}
