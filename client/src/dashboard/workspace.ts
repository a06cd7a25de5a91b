// The dashboard workspace that all clients of a server share: reading it, the checks the
// server makes before it stores one, placing widgets on the grid, and merging two versions
// edited at once (keeping the widgets of both). Pure functions only.

export interface WidgetLayout {
  column: number;
  row: number;
  width: number;
  height: number;
}

export interface Widget {
  id: string;
  type: string;
  config: Record<string, unknown>;
  layout: WidgetLayout;
  order: number;
  [extra: string]: unknown;
}

export interface Dashboard {
  id: string;
  name: string;
  widgets: Widget[];
  [extra: string]: unknown;
}

export interface Workspace {
  schemaVersion: 1;
  revision: number; // 0 while nothing is stored
  dashboards: Dashboard[];
}

export const gridColumns = 12;
export const limits = { bytes: 1048576, dashboards: 50, widgets: 100 };
export const emptyWorkspace: Workspace = { schemaVersion: 1, revision: 0, dashboards: [] };

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function readWidget(value: unknown): Widget | null {
  const w = record(value);
  if (!w || typeof w.id !== 'string' || typeof w.type !== 'string') return null;
  const config = record(w.config);
  const layout = record(w.layout);
  if (!config || !layout || !Number.isInteger(w.order)) return null;
  if (![layout.column, layout.row, layout.width, layout.height].every(isNumber)) return null;
  return w as Widget;
}

// The workspace of a load or save reply ({"workspace": ... or null}). Entries the server could
// not have stored are left out rather than shown half.
export function readWorkspace(reply: unknown): Workspace {
  const ws = record(record(reply)?.workspace ?? null);
  if (!ws || !Array.isArray(ws.dashboards)) return emptyWorkspace;
  const revision = isNumber(ws.revision) && ws.revision > 0 ? Math.trunc(ws.revision) : 0;
  const dashboards: Dashboard[] = [];
  for (const item of ws.dashboards as unknown[]) {
    const d = record(item);
    if (!d || typeof d.id !== 'string' || d.id === '' || typeof d.name !== 'string' || !Array.isArray(d.widgets)) continue;
    const widgets = (d.widgets as unknown[]).map(readWidget).filter((w): w is Widget => w !== null);
    dashboards.push({ ...d, id: d.id, name: d.name, widgets });
  }
  return { schemaVersion: 1, revision, dashboards };
}

// What the server would refuse in this workspace, as a sentence; '' when it would store it.
export function workspaceProblem(ws: Workspace): string {
  if (ws.dashboards.length > limits.dashboards) return `A workspace holds at most ${limits.dashboards} dashboards.`;
  const ids = new Set<string>();
  for (const d of ws.dashboards) {
    if (d.id === '') return 'Every dashboard needs an id.';
    if (ids.has(d.id)) return 'Two dashboards have the same id.';
    ids.add(d.id);
    if (d.widgets.length > limits.widgets) return `The dashboard "${d.name}" has more than ${limits.widgets} widgets.`;
    const widgetIds = new Set<string>();
    for (const w of d.widgets) {
      if (widgetIds.has(w.id)) return `Two widgets of "${d.name}" have the same id.`;
      widgetIds.add(w.id);
      if (!Number.isInteger(w.order)) return 'A widget has no position in its dashboard.';
    }
  }
  const bytes = new TextEncoder().encode(JSON.stringify(toSave(ws))).length;
  if (bytes > limits.bytes) return 'The workspace is larger than 1 MiB. Remove widgets or dashboards and save again.';
  return '';
}

// The document a save sends: only what the server stores.
export function toSave(ws: Workspace): { schemaVersion: 1; revision: number; dashboards: Dashboard[] } {
  return { schemaVersion: 1, revision: ws.revision, dashboards: ws.dashboards };
}

// JSON text with the keys of every object sorted, so two equal documents compare equal.
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  const r = record(value);
  if (r)
    return `{${Object.keys(r)
      .sort()
      .filter((k) => r[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${canonical(r[k])}`)
      .join(',')}}`;
  return JSON.stringify(value) ?? 'null';
}

const same = (a: unknown, b: unknown) => canonical(a) === canonical(b);

// An id not yet in `taken`: the prefix with the next free number.
export function freshId(prefix: string, taken: ReadonlySet<string>): string {
  for (let n = 1; ; n++) {
    const id = `${prefix}-${n}`;
    if (!taken.has(id)) return id;
  }
}

function overlaps(a: WidgetLayout, b: WidgetLayout): boolean {
  return a.column < b.column + b.width && b.column < a.column + a.width && a.row < b.row + b.height && b.row < a.row + a.height;
}

// The first spot, row by row, where a widget of this size overlaps none of the others.
export function freeSpot(others: readonly WidgetLayout[], width: number, height: number): WidgetLayout {
  const w = Math.max(1, Math.min(gridColumns, Math.round(width)));
  const h = Math.max(1, Math.round(height));
  for (let row = 0; ; row++) {
    for (let column = 0; column + w <= gridColumns; column++) {
      const spot = { column, row, width: w, height: h };
      if (!others.some((o) => overlaps(o, spot))) return spot;
    }
  }
}

export function addWidget(
  dashboard: Dashboard,
  type: string,
  config: Record<string, unknown>,
  size: { width: number; height: number },
  extra: Record<string, unknown> = {},
): Dashboard {
  const id = freshId(type, new Set(dashboard.widgets.map((w) => w.id)));
  const layout = freeSpot(
    dashboard.widgets.map((w) => w.layout),
    size.width,
    size.height,
  );
  const order = dashboard.widgets.reduce((top, w) => Math.max(top, w.order + 1), 0);
  return { ...dashboard, widgets: [...dashboard.widgets, { ...extra, id, type, config, layout, order }] };
}

export function removeWidget(dashboard: Dashboard, id: string): Dashboard {
  return { ...dashboard, widgets: dashboard.widgets.filter((w) => w.id !== id) };
}

// Moves or resizes a widget by whole grid cells, kept inside the grid's columns.
export function changeLayout(dashboard: Dashboard, id: string, change: Partial<WidgetLayout>): Dashboard {
  return {
    ...dashboard,
    widgets: dashboard.widgets.map((w) => {
      if (w.id !== id) return w;
      const next = { ...w.layout, ...change };
      next.width = Math.max(1, Math.min(gridColumns, Math.round(next.width)));
      next.height = Math.max(1, Math.min(12, Math.round(next.height)));
      next.column = Math.max(0, Math.min(gridColumns - next.width, Math.round(next.column)));
      next.row = Math.max(0, Math.round(next.row));
      return { ...w, layout: next };
    }),
  };
}

export function newDashboard(ws: Workspace, name: string): { workspace: Workspace; id: string } {
  const id = freshId('dashboard', new Set(ws.dashboards.map((d) => d.id)));
  return { workspace: { ...ws, dashboards: [...ws.dashboards, { id, name, widgets: [] }] }, id };
}

export function replaceDashboard(ws: Workspace, dashboard: Dashboard): Workspace {
  return { ...ws, dashboards: ws.dashboards.map((d) => (d.id === dashboard.id ? dashboard : d)) };
}

export function removeDashboard(ws: Workspace, id: string): Workspace {
  return { ...ws, dashboards: ws.dashboards.filter((d) => d.id !== id) };
}

// Three-way choice for one entry that `base` had and that `mine` and `theirs` may have changed
// or removed: 'mine', 'theirs', 'both' (each changed it differently) or 'none' (removed).
function pick<T>(base: T | undefined, mine: T | undefined, theirs: T | undefined): 'mine' | 'theirs' | 'both' | 'none' {
  if (mine !== undefined && theirs !== undefined) {
    if (same(mine, theirs) || same(mine, base)) return 'theirs';
    if (same(theirs, base)) return 'mine';
    return 'both';
  }
  if (mine === undefined && theirs === undefined) return 'none';
  if (base === undefined) return mine !== undefined ? 'mine' : 'theirs';
  // One side removed it: the removal stands unless the other side changed it meanwhile.
  const kept = mine ?? theirs;
  if (same(kept, base)) return 'none';
  return mine !== undefined ? 'mine' : 'theirs';
}

function mergeWidgets(base: Dashboard | undefined, mine: Dashboard, theirs: Dashboard): Widget[] {
  const byId = (d: Dashboard | undefined) => new Map((d?.widgets ?? []).map((w) => [w.id, w] as const));
  const b = byId(base);
  const m = byId(mine);
  const t = byId(theirs);
  const out: Widget[] = [];
  const extra: Widget[] = [];
  const ids = [...t.keys(), ...[...m.keys()].filter((id) => !t.has(id))];
  for (const id of ids) {
    const choice = pick(b.get(id), m.get(id), t.get(id));
    if (choice === 'theirs') out.push(t.get(id)!);
    else if (choice === 'mine') out.push(m.get(id)!);
    else if (choice === 'both') {
      out.push(t.get(id)!);
      extra.push(m.get(id)!);
    }
  }
  // Widgets their version has keep their place; mine that are new to it (and my copy of a
  // widget both changed) take a free id and, when they would cover another, a free place.
  const placed = out.filter((w) => t.has(w.id));
  const taken = new Set(placed.map((w) => w.id));
  for (const w of [...out.filter((w) => !t.has(w.id)), ...extra]) {
    let next = w;
    if (taken.has(next.id)) next = { ...next, id: freshId(next.type, taken) };
    if (placed.some((p) => overlaps(p.layout, next.layout)))
      next = { ...next, layout: freeSpot(placed.map((p) => p.layout), next.layout.width, next.layout.height) };
    taken.add(next.id);
    placed.push(next);
  }
  let order = 0;
  return placed.map((w) => ({ ...w, order: order++ }));
}

// Merges my edits (made on `base`) into the version another client stored meanwhile
// (`theirs`): what only one side changed is taken, widgets both added are all kept, a widget
// both changed differently is kept twice, and removals stand unless the other side changed
// the removed entry. The result is based on their revision, so it can be saved at once.
export function mergeWorkspaces(base: Workspace, mine: Workspace, theirs: Workspace): Workspace {
  const byId = (ws: Workspace) => new Map(ws.dashboards.map((d) => [d.id, d] as const));
  const b = byId(base);
  const m = byId(mine);
  const t = byId(theirs);
  const dashboards: Dashboard[] = [];
  const ids = [...t.keys(), ...[...m.keys()].filter((id) => !t.has(id))];
  for (const id of ids) {
    const mineD = m.get(id);
    const theirsD = t.get(id);
    const choice = pick(b.get(id), mineD, theirsD);
    if (choice === 'none') continue;
    if (!mineD || !theirsD) {
      dashboards.push((mineD ?? theirsD)!);
      continue;
    }
    const baseD = b.get(id);
    const name = baseD && theirsD.name === baseD.name ? mineD.name : theirsD.name;
    dashboards.push({ ...theirsD, name, widgets: mergeWidgets(baseD, mineD, theirsD) });
  }
  return { schemaVersion: 1, revision: theirs.revision, dashboards };
}

// How two versions differ, for the conflict note: per dashboard the widgets only one has.
export function differences(mine: Workspace, theirs: Workspace): { dashboard: string; onlyMine: string[]; onlyTheirs: string[] }[] {
  const out: { dashboard: string; onlyMine: string[]; onlyTheirs: string[] }[] = [];
  const names = new Map<string, string>();
  for (const d of [...theirs.dashboards, ...mine.dashboards]) if (!names.has(d.id)) names.set(d.id, d.name);
  for (const [id, name] of names) {
    const a = mine.dashboards.find((d) => d.id === id)?.widgets ?? [];
    const b = theirs.dashboards.find((d) => d.id === id)?.widgets ?? [];
    const onlyMine = a.filter((w) => !b.some((x) => same(x, w))).map((w) => w.id);
    const onlyTheirs = b.filter((w) => !a.some((x) => same(x, w))).map((w) => w.id);
    if (onlyMine.length || onlyTheirs.length) out.push({ dashboard: name, onlyMine, onlyTheirs });
  }
  return out;
}
