// What the browser benchmarks read from a Chromium trace, and how they sum up their figures.
// The renderer's main thread is measured by its CPU time (a busy machine does not inflate it),
// between pairs of user-timing marks named `${prefix}-${n}-start` and `${prefix}-${n}-end`.

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

export const p95 = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)];
};

export const ms = (value) => `${value.toFixed(2)} ms`;

// The marked spans in order (a pair missing from the trace is left out) and the complete
// events of the renderer's main thread that carry their CPU time.
function readTrace(trace, count, prefix) {
  const events = JSON.parse(trace).traceEvents ?? [];
  const marks = new Map();
  const pattern = new RegExp(`^${prefix}-(\\d+)-(start|end)$`);
  for (const event of events) {
    const found = pattern.exec(event.name ?? '');
    if (found && event.ph !== 'e') marks.set(`${found[1]}-${found[2]}`, { ts: event.ts, pid: event.pid });
  }
  const spans = [];
  for (let i = 0; i < count; i++) {
    const start = marks.get(`${i}-start`);
    const end = marks.get(`${i}-end`);
    if (start && end) spans.push({ index: i, pid: start.pid, from: start.ts, to: end.ts });
  }
  const main = new Set();
  for (const event of events)
    if (event.ph === 'M' && event.name === 'thread_name' && event.args?.name === 'CrRendererMain') main.add(`${event.pid}:${event.tid}`);
  const onMain = events
    .filter((event) => event.ph === 'X' && main.has(`${event.pid}:${event.tid}`) && typeof event.tdur === 'number')
    .sort((a, b) => a.ts - b.ts);
  return { spans, onMain };
}

const within = (event, span) => event.pid === span.pid && event.ts + event.dur >= span.from && event.ts <= span.to;

// Top-level tasks only: a task run inside another is already in the outer one's time.
function topLevelTasks(onMain) {
  const tasks = [];
  for (const task of onMain) {
    if (task.name !== 'RunTask') continue;
    const last = tasks[tasks.length - 1];
    if (last && last.tid === task.tid && last.pid === task.pid && task.ts < last.ts + last.dur) continue;
    tasks.push(task);
  }
  return tasks;
}

function spanCpu(tasks, span) {
  let cpu = 0;
  for (const task of tasks) if (within(task, span)) cpu += task.tdur;
  return cpu / 1000;
}

// The main-thread CPU time in milliseconds of each of the `count` marked spans.
export function mainThreadCpu(trace, count, prefix) {
  const { spans, onMain } = readTrace(trace, count, prefix);
  const tasks = topLevelTasks(onMain);
  return spans.map((span) => spanCpu(tasks, span));
}

// Where the slowest spans spend the main thread's time: for each, its CPU time and the `top`
// trace events inside it with the most time (events nest, so a parent's time includes its
// children's).
export function slowestSpans(trace, count, prefix, { spans: shown = 5, top = 8 } = {}) {
  const { spans, onMain } = readTrace(trace, count, prefix);
  const tasks = topLevelTasks(onMain);
  const result = spans.map((span) => ({ span: span.index, cpu: spanCpu(tasks, span), inside: span }));
  result.sort((a, b) => b.cpu - a.cpu);
  return result.slice(0, shown).map(({ span, cpu, inside }) => {
    const spent = new Map();
    for (const event of onMain)
      if (event.name !== 'RunTask' && event.name !== 'ThreadControllerImpl::RunTask' && within(event, inside))
        spent.set(event.name, (spent.get(event.name) ?? 0) + event.tdur / 1000);
    return { span, cpu, top: [...spent].sort((a, b) => b[1] - a[1]).slice(0, top) };
  });
}
