import assert from 'node:assert/strict';
import { test } from 'node:test';

import { changedMembers, memberLabel } from '../../src/device/settings';
import { readFileList } from '../../src/store/rdmFiles';

test('a settings form sends only what changed, typed as the node record has it', () => {
  const record = { deviceName: 'Tamsel', displayBrightness: 5, ledBrightness: 6, deviceType: 'X' };
  const cases: [Record<string, string>, Record<string, unknown> | 'refused'][] = [
    [{ deviceName: 'Tamsel', displayBrightness: '5', ledBrightness: '6' }, {}],
    [{ deviceName: 'Tamsel', displayBrightness: '7', ledBrightness: '6' }, { displayBrightness: 7 }],
    [{ deviceName: 'Left', displayBrightness: ' 5 ', ledBrightness: '0' }, { deviceName: 'Left', ledBrightness: 0 }],
    [{ deviceName: 'Tamsel', displayBrightness: '-1', ledBrightness: '6' }, { displayBrightness: -1 }],
    [{ deviceName: 'Tamsel', displayBrightness: '5.5', ledBrightness: '6' }, 'refused'],
    [{ deviceName: 'Tamsel', displayBrightness: '', ledBrightness: '6' }, 'refused'],
    [{ deviceName: 'Tamsel', displayBrightness: '7x', ledBrightness: '6' }, 'refused'],
    // A member the record does not have is never sent.
    [{ unknownMember: '3' }, {}],
  ];
  for (const [form, expected] of cases) {
    const result = changedMembers(record, form);
    if (expected === 'refused') assert.equal(typeof result, 'string', JSON.stringify(form));
    else assert.deepEqual(result, expected, JSON.stringify(form));
  }
  assert.equal(memberLabel('displayBrightness'), 'Display brightness');
  assert.equal(memberLabel('artNetSyncMaster'), 'Art net sync master');
});

test('the file list of an RDM device is read defensively', () => {
  const read = readFileList({
    files: [
      { fileId: 3, description: 'Firmware', suffix: 'bin', writable: true, downloadable: false, downloadSize: 0 },
      { fileId: 'x' },
      null,
      { fileId: 9, description: 7 },
    ],
    truncated: true,
  });
  assert.deepEqual(
    read.list.map((f) => [f.fileId, f.description, f.writable, f.downloadable]),
    [
      [3, 'Firmware', true, false],
      [9, '', false, false],
    ],
  );
  assert.equal(read.truncated, true);
  assert.deepEqual(readFileList('nonsense'), { list: [], truncated: false });
});
