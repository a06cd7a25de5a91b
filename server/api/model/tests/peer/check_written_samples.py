#!/usr/bin/env python3
"""Reads JSON lines {"name", "floating", "written"} with Python's json module and checks that
every object in them, nested ones too, has unique keys in byte order of their UTF-8 names, and
that each path listed under "floating" leads to a value that loads as a float.

Usage: check_written_samples.py FILE EXPECTED_LINES
"""

import json
import sys

objects = 0


def ordered_pairs(pairs):
    global objects
    objects += 1
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated keys: %r" % keys)
    names = [key.encode("utf-8") for key in keys]
    if names != sorted(names):
        raise ValueError("keys not in byte order: %r" % keys)
    return dict(pairs)


def main(path, expected):
    lines = 0
    floating = 0
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            try:
                record = json.loads(line, object_pairs_hook=ordered_pairs)
            except ValueError as error:
                print("line %d: %s" % (number, error))
                return 1
            for steps in record["floating"]:
                value = record["written"]
                for step in steps:
                    value = value[step]
                if type(value) is not float:
                    print("line %d (%s): %r is %r, not a float"
                          % (number, record["name"], steps, value))
                    return 1
                floating += 1
            lines += 1
    if lines != expected:
        print("%d lines, expected %d" % (lines, expected))
        return 1
    print("%d records, %d objects, %d floating members" % (lines, objects, floating))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
