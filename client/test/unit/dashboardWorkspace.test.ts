import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  addWidget,
  changeLayout,
  differences,
  emptyWorkspace,
  freeSpot,
  mergeWorkspaces,
  newDashboard,
  readWorkspace,
  replaceDashboard,
  removeWidget,
  workspaceProblem,
  type Dashboard,
  type Widget,
  type Workspace,
} from '../../src/dashboard/workspace';

const widget = (id: string, column = 0, row = 0, extra: Partial<Widget> = {}): Widget => ({
  id,
  type: 'device-tile',
  config: { deviceId: id },
  layout: { column, row, width: 3, height: 2 },
  order: 0,
  ...extra,
});
const ws = (revision: number, dashboards: Dashboard[]): Workspace => ({ schemaVersion: 1, revision, dashboards });
const board = (id: string, widgets: Widget[], name = id): Dashboard => ({ id, name, widgets });
const ids = (w: Workspace, dashboard = 'main') => w.dashboards.find((d) => d.id === dashboard)?.widgets.map((x) => x.id);

test('readWorkspace: null is the empty workspace; entries the server could not store are left out', () => {
  assert.deepEqual(readWorkspace({ workspace: null }), emptyWorkspace);
  assert.deepEqual(readWorkspace(undefined), emptyWorkspace);
  const read = readWorkspace({
    workspace: {
      schemaVersion: 1,
      revision: 7,
      dashboards: [
        { id: 'main', name: 'Main', widgets: [widget('a'), { id: 'b', type: 'x', config: {}, layout: { column: 0 }, order: 1 }, { ...widget('c'), order: 1.5 }], theme: 'kept' },
        { id: '', name: 'no id', widgets: [] },
        { id: 'x', name: 'no widgets' },
      ],
    },
  });
  assert.equal(read.revision, 7);
  assert.deepEqual(read.dashboards.map((d) => d.id), ['main']);
  assert.deepEqual(ids(read), ['a']);
  assert.equal(read.dashboards[0].theme, 'kept');
});

test('workspaceProblem refuses what the server would refuse', () => {
  const many = (n: number, make: (i: number) => unknown) => Array.from({ length: n }, (_, i) => make(i));
  const cases: [string, Workspace, RegExp | null][] = [
    ['empty', emptyWorkspace, null],
    ['100 widgets', ws(1, [board('a', many(100, (i) => widget(`w${i}`)) as Widget[])]), null],
    ['101 widgets', ws(1, [board('a', many(101, (i) => widget(`w${i}`)) as Widget[])]), /more than 100 widgets/],
    ['50 dashboards', ws(1, many(50, (i) => board(`d${i}`, [])) as Dashboard[]), null],
    ['51 dashboards', ws(1, many(51, (i) => board(`d${i}`, [])) as Dashboard[]), /at most 50 dashboards/],
    ['same dashboard id', ws(1, [board('a', []), board('a', [])]), /same id/],
    ['same widget id in one dashboard', ws(1, [board('a', [widget('w'), widget('w')])]), /same id/],
    ['same widget id in two dashboards', ws(1, [board('a', [widget('w')]), board('b', [widget('w')])]), null],
    ['over 1 MiB', ws(1, [board('a', [widget('w', 0, 0, { config: { text: 'x'.repeat(1048576) } })])]), /larger than 1 MiB/],
  ];
  for (const [name, workspace, problem] of cases) {
    const text = workspaceProblem(workspace);
    if (problem) assert.match(text, problem, name);
    else assert.equal(text, '', name);
  }
});

test('widgets are placed where they cover no other, and moves stay inside the grid', () => {
  assert.deepEqual(freeSpot([], 6, 3), { column: 0, row: 0, width: 6, height: 3 });
  assert.deepEqual(freeSpot([{ column: 0, row: 0, width: 6, height: 3 }], 6, 3), { column: 6, row: 0, width: 6, height: 3 });
  assert.deepEqual(freeSpot([{ column: 0, row: 0, width: 12, height: 2 }], 4, 1), { column: 0, row: 2, width: 4, height: 1 });
  let d = board('main', []);
  d = addWidget(d, 'dmx-universe', { protocol: 'artnet', universe: 1 }, { width: 6, height: 3 });
  d = addWidget(d, 'dmx-universe', { protocol: 'artnet', universe: 2 }, { width: 6, height: 3 });
  d = addWidget(d, 'group-status', { groupId: 'g' }, { width: 3, height: 2 });
  assert.deepEqual(d.widgets.map((w) => [w.id, w.layout.column, w.layout.row, w.order]), [
    ['dmx-universe-1', 0, 0, 0],
    ['dmx-universe-2', 6, 0, 1],
    ['group-status-1', 0, 3, 2],
  ]);
  const moved = changeLayout(d, 'dmx-universe-2', { column: 20, width: 30 });
  assert.deepEqual(moved.widgets[1].layout, { column: 0, row: 0, width: 12, height: 3 });
  assert.deepEqual(changeLayout(d, 'group-status-1', { row: -4, width: 0 }).widgets[2].layout, { column: 0, row: 0, width: 1, height: 2 });
  assert.deepEqual(removeWidget(d, 'dmx-universe-1').widgets.map((w) => w.id), ['dmx-universe-2', 'group-status-1']);
  const made = newDashboard(ws(0, [board('dashboard-1', [])]), 'Stage');
  assert.equal(made.id, 'dashboard-2');
  assert.equal(replaceDashboard(made.workspace, { ...made.workspace.dashboards[1], name: 'Front' }).dashboards[1].name, 'Front');
});

test('merging two versions edited at once keeps the widgets of both', () => {
  const base = ws(3, [board('main', [widget('a'), widget('b', 3)]), board('gone-here', [widget('z')])]);
  const cases: { name: string; mine: Workspace; theirs: Workspace; expect: (m: Workspace) => void }[] = [
    {
      name: 'both added a widget with the same id: both kept, mine renamed and moved off theirs',
      mine: ws(3, [board('main', [widget('a'), widget('b', 3), widget('c', 6, 0, { config: { deviceId: 'mine' } })]), base.dashboards[1]]),
      theirs: ws(4, [board('main', [widget('a'), widget('b', 3), widget('c', 6, 0, { config: { deviceId: 'theirs' } })]), base.dashboards[1]]),
      expect: (m) => {
        const main = m.dashboards[0].widgets;
        assert.deepEqual(main.map((w) => w.id), ['a', 'b', 'c', 'device-tile-1']);
        assert.equal(main[2].config.deviceId, 'theirs');
        assert.equal(main[3].config.deviceId, 'mine');
        assert.notDeepEqual(main[3].layout, main[2].layout);
        assert.deepEqual(main.map((w) => w.order), [0, 1, 2, 3]);
      },
    },
    {
      name: 'each added a different widget',
      mine: ws(3, [board('main', [...base.dashboards[0].widgets, widget('mine1', 6)]), base.dashboards[1]]),
      theirs: ws(4, [board('main', [...base.dashboards[0].widgets, widget('theirs1', 6)]), base.dashboards[1]]),
      expect: (m) => {
        assert.deepEqual(ids(m), ['a', 'b', 'theirs1', 'mine1']);
        assert.deepEqual(m.dashboards[0].widgets[3].layout, { column: 9, row: 0, width: 3, height: 2 });
      },
    },
    {
      name: 'I removed a widget they left alone: it stays removed; they moved one I left alone: moved',
      mine: ws(3, [board('main', [widget('a')]), base.dashboards[1]]),
      theirs: ws(4, [board('main', [widget('a', 0, 5), widget('b', 3)]), base.dashboards[1]]),
      expect: (m) => {
        assert.deepEqual(ids(m), ['a']);
        assert.equal(m.dashboards[0].widgets[0].layout.row, 5);
      },
    },
    {
      name: 'I changed a widget they removed: my change is kept',
      mine: ws(3, [board('main', [widget('a'), widget('b', 3, 4)]), base.dashboards[1]]),
      theirs: ws(4, [board('main', [widget('a')]), base.dashboards[1]]),
      expect: (m) => assert.deepEqual(ids(m), ['a', 'b']),
    },
    {
      name: 'they deleted a dashboard I did not touch; I added a dashboard',
      mine: ws(3, [...base.dashboards, board('new', [widget('n')], 'New')]),
      theirs: ws(4, [base.dashboards[0]]),
      expect: (m) => assert.deepEqual(m.dashboards.map((d) => d.id), ['main', 'new']),
    },
    {
      name: 'I renamed a dashboard they did not rename',
      mine: ws(3, [board('main', base.dashboards[0].widgets, 'Front of house'), base.dashboards[1]]),
      theirs: ws(4, [board('main', [...base.dashboards[0].widgets, widget('t', 6)]), base.dashboards[1]]),
      expect: (m) => {
        assert.equal(m.dashboards[0].name, 'Front of house');
        assert.deepEqual(ids(m), ['a', 'b', 't']);
      },
    },
  ];
  for (const c of cases) {
    const merged = mergeWorkspaces(base, c.mine, c.theirs);
    assert.equal(merged.revision, c.theirs.revision, c.name);
    assert.equal(workspaceProblem(merged), '', c.name);
    c.expect(merged);
  }
});

test('differences name the widgets only one version has', () => {
  const mine = ws(1, [board('main', [widget('a'), widget('m')], 'Main')]);
  const theirs = ws(2, [board('main', [widget('a'), widget('t')], 'Main')]);
  assert.deepEqual(differences(mine, theirs), [{ dashboard: 'Main', onlyMine: ['m'], onlyTheirs: ['t'] }]);
  assert.deepEqual(differences(mine, mine), []);
});
