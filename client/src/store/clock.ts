// A clock that ticks once a second, for texts such as "reconnecting in 3 s" and "no update for 8 s".
import { signal } from '@preact/signals';

export const now = signal(Date.now());

export function startClock(): void {
  setInterval(() => {
    now.value = Date.now();
  }, 1000);
}
