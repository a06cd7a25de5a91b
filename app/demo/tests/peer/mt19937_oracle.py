#!/usr/bin/env python3
"""Oracle for the simulated network's loss and jitter draws.

MT19937 is written from Matsumoto and Nishimura's 1998 paper and its reference code
(init_genrand seeding, 624-word state, tempering); Python's own `random` seeds differently, so
it is not used. The two draws:
  uniform double in [0, 1): from two outputs a, b: (b * 2^21 + (a >> 11)) * 2^-53
  integer in [0, j]:        Lemire's multiply-and-reject with n = j + 1, on one 32-bit output
                            while n fits in 32 bits, else on 64-bit words of two outputs (the
                            first the high half)

Usage:
  mt19937_oracle.py check         prints output number 10000 of an engine seeded with 5489
  mt19937_oracle.py SCRIPT        runs SCRIPT, one command a line:
      seed S                      reseeds the engine
      conditions LAT JIT LOSS     latency and jitter in microseconds, loss ratio
      send R                      one datagram to R receivers
    and prints, for each receiver of each send in order, "drop" or "due DELAY" (microseconds).
"""

import sys


class MT19937:
    N, M = 624, 397
    MATRIX_A, UPPER, LOWER = 0x9908B0DF, 0x80000000, 0x7FFFFFFF

    def __init__(self, seed=5489):
        self.mt = [0] * self.N
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, self.N):
            previous = self.mt[i - 1]
            self.mt[i] = (1812433253 * (previous ^ (previous >> 30)) + i) & 0xFFFFFFFF
        self.index = self.N

    def _twist(self):
        mt = self.mt
        for i in range(self.N):
            y = (mt[i] & self.UPPER) | (mt[(i + 1) % self.N] & self.LOWER)
            value = mt[(i + self.M) % self.N] ^ (y >> 1)
            if y & 1:
                value ^= self.MATRIX_A
            mt[i] = value
        self.index = 0

    def next(self):
        if self.index >= self.N:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF

    def uniform(self):
        first = self.next()
        second = self.next()
        return ((second << 21) + (first >> 11)) / float(1 << 53)

    def below_or_equal(self, bound):
        n = bound + 1
        if n <= 0xFFFFFFFF:
            threshold = ((1 << 32) - n) % n
            while True:
                m = self.next() * n
                if (m & 0xFFFFFFFF) >= threshold:
                    return m >> 32
        threshold = ((1 << 64) - n) % n
        while True:
            high = self.next()
            word = (high << 32) | self.next()
            m = word * n
            if (m & 0xFFFFFFFFFFFFFFFF) >= threshold:
                return m >> 64


def run(lines, out):
    engine = MT19937(0x5441524E)
    latency, jitter, loss = 0, 0, 0.0
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "seed":
            engine = MT19937(int(words[1], 0))
        elif words[0] == "conditions":
            latency, jitter, loss = int(words[1]), int(words[2]), float(words[3])
        elif words[0] == "send":
            for _ in range(int(words[1])):
                if loss > 0 and loss > engine.uniform():
                    out.append("drop")
                    continue
                delay = latency
                if jitter > 0:
                    delay += engine.below_or_equal(jitter)
                out.append("due %d" % delay)
        else:
            raise SystemExit("unknown command: " + line)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    if sys.argv[1] == "check":
        engine = MT19937()
        for _ in range(9999):
            engine.next()
        print(engine.next())
        return
    with open(sys.argv[1]) as script:
        out = []
        run(script.read().splitlines(), out)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
