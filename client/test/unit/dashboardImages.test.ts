import assert from 'node:assert/strict';
import { test } from 'node:test';

import { imageLimitBytes, imageProblem, imageRefusal, isImageUrl } from '../../src/dashboard/images';

test('images are checked before they are sent: four types, not empty, at most 10 MB', () => {
  const cases: [string, number, RegExp | null][] = [
    ['image/png', 1, null],
    ['image/jpeg', imageLimitBytes, null],
    ['image/gif', 100, null],
    ['image/webp', 100, null],
    ['image/webp', imageLimitBytes + 1, /at most 10 MB/],
    ['image/svg+xml', 100, /not a PNG, JPEG, GIF or WebP/],
    ['image/PNG', 100, /not a PNG/],
    ['', 100, /not a PNG/],
    ['image/png', 0, /empty/],
  ];
  for (const [type, size, problem] of cases) {
    const text = imageProblem({ type, size, name: 'stage.png' });
    if (problem) assert.match(text, problem, `${type} ${size}`);
    else assert.equal(text, '', `${type} ${size}`);
  }
});

test('the server refusals of an upload as sentences', () => {
  const cases: [number, string, RegExp][] = [
    [415, 'Only PNG, JPEG, GIF, and WebP images are supported', /only PNG, JPEG, GIF and WebP/],
    [413, 'Image exceeds the 10 MB limit', /larger than the 10 MB/],
    [400, 'Image file is empty', /arrived empty/],
    [400, 'Invalid image upload request', /cut off/],
    [503, 'Open a Rig before using this feature.', /Open a Rig/],
    [500, 'The Marlix server could not complete the request.', /disk may be full/],
  ];
  for (const [status, message, sentence] of cases) assert.match(imageRefusal({ status, code: `http_${status}`, message }), sentence, String(status));
});

test('only the server own image addresses are shown', () => {
  const cases: [unknown, boolean][] = [
    ['/api/server/dashboard/images/0b5e2c1a-7d7c-4b8e-9f7a-1d2c3b4a5e6f.png', true],
    ['/api/server/dashboard/images/', false],
    ['/api/server/dashboard/images/..', false],
    ['/api/server/dashboard/images/../secret', false],
    ['/api/server/dashboard/images/a/b.png', false],
    ['https://example.org/x.png', false],
    ['javascript:alert(1)', false],
    [42, false],
  ];
  for (const [url, ok] of cases) assert.equal(isImageUrl(url), ok, String(url));
});
