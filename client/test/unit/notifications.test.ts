import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addNotice, ageText, keptNotices, markAllRead, readFirmwareSession, unreadCount } from '../../src/notifications/list';

test('notices: newest first, unread until seen, at most the kept number', () => {
  let list = addNotice([], { message: 'Device order applied' }, 1000, 1);
  list = addNotice(list, { message: 'Rig reset' }, 2000, 2);
  list = addNotice(list, { message: '' }, 3000, 3);
  list = addNotice(list, 'not an object', 4000, 4);
  assert.deepEqual(
    list.map((n) => n.message),
    ['(a notice without text)', '(a notice without text)', 'Rig reset', 'Device order applied'],
  );
  assert.equal(unreadCount(list), 4);
  const read = markAllRead(list);
  assert.equal(unreadCount(read), 0);
  assert.equal(markAllRead(read), read, 'nothing changes when all are read');
  let long = read;
  for (let i = 0; i < keptNotices + 5; i++) long = addNotice(long, { message: `n${i}` }, i, 10 + i);
  assert.equal(long.length, keptNotices);
  assert.equal(long[0].message, `n${keptNotices + 4}`);
  assert.equal(unreadCount(long), keptNotices);
});

test('the firmware update session as the server sends it, and bad payloads as no session', () => {
  const session = readFirmwareSession({
    active: true,
    sessionId: 's1',
    progress: 140,
    items: [
      { deviceId: 'd1', requestId: 'r1', kind: 'firmware', stage: 'upload', phase: 'running', message: 'Sending', firmwareFilename: 'fw.bin', webFilename: '', progress: 42.4 },
      null,
      { deviceId: 7, progress: 'x' },
    ],
  });
  assert.equal(session.active, true);
  assert.equal(session.progress, 100);
  assert.equal(session.items.length, 2);
  assert.equal(session.items[0].progress, 42);
  assert.deepEqual([session.items[1].deviceId, session.items[1].progress], ['', 0]);
  for (const bad of [null, [], 'x', 3]) assert.deepEqual(readFirmwareSession(bad), { active: false, sessionId: '', progress: 0, items: [] });
});

test('ages of notices', () => {
  const cases: [number, string][] = [
    [1000, 'just now'],
    [30000, '30 s ago'],
    [180000, '3 min ago'],
  ];
  for (const [ago, text] of cases) assert.equal(ageText(1e9 - ago, 1e9), text);
});
