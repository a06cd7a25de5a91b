import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { socket, type TopicListener } from '../../src/api/ws';
import { universeTopic } from '../../src/dmx/universe';
import { followUniverse, universeInfo } from '../../src/store/dmxMonitor';

// The universe topics' listeners, animation frames and the clock, all driven by the test.
const listeners = new Map<string, TopicListener>();
socket.subscribe = (topic: string, listener: TopicListener) => {
  listeners.set(topic, listener);
  return () => listeners.delete(topic);
};
let frames: (() => void)[] = [];
(globalThis as { requestAnimationFrame?: unknown }).requestAnimationFrame = (run: () => void) => frames.push(run);
let now = 1000;
mock.method(performance, 'now', () => now);
mock.timers.enable({ apis: ['setTimeout'] });
const advance = (ms: number) => {
  now += ms;
  mock.timers.tick(ms);
};

const drawFrame = () => {
  const due = frames;
  frames = [];
  for (const run of due) run();
};
const send = (universe: number, packetCount: number, stale = false) =>
  listeners.get(universeTopic('artnet', universe))!.onData(
    { protocol: 'artnet', universeId: universe, length: 512, stale, slots: [packetCount], stats: { packetCount, framerate: 40 } },
    {} as never,
  );
const shownCount = (universe: number) => universeInfo(`artnet:${universe}`)!.value.stats?.packetCount ?? 0;
const shown = (universes: number[]) => universes.map(shownCount);

test('statistics of many universes falling due together are spread over frames, and the last ones still show', () => {
  const universes = Array.from({ length: 20 }, (_, i) => i + 1);
  const stops = universes.map((u) => followUniverse('artnet', u));

  // First documents change the state (waiting to live): all shown in the same frame.
  for (const u of universes) send(u, 1);
  drawFrame();
  assert.deepEqual(shown(universes), universes.map(() => 1));

  // Within 250 ms: levels move, statistics wait.
  advance(100);
  for (const u of universes) send(u, 2);
  drawFrame();
  assert.deepEqual(shown(universes), universes.map(() => 1));

  // Due together: at most 8 a frame, the ones shown longest ago first, then the rest.
  advance(200);
  for (const u of universes) send(u, 3);
  drawFrame();
  assert.equal(shown(universes).filter((n) => n === 3).length, 8);
  drawFrame();
  assert.equal(shown(universes).filter((n) => n === 3).length, 16);
  drawFrame();
  assert.deepEqual(shown(universes), universes.map(() => 3));

  // A change of state is shown at once, whatever is due; with no document after it, the last
  // statistics are still shown once their time has come.
  advance(10);
  send(5, 4, true);
  send(6, 4);
  drawFrame();
  assert.equal(universeInfo('artnet:5')!.value.state, 'stale');
  assert.equal(shownCount(6), 3);
  advance(250);
  drawFrame();
  assert.equal(shownCount(6), 4);

  for (const stop of stops) stop();
  assert.equal(listeners.size, 0);
});
