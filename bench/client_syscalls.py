#!/usr/bin/env python3
"""Adds up the system calls of a `perf trace -s` summary, per thread name, leaving out the
threads of an in-process peer (named "bench-peer"), and divides the client's total by the
number of operations given.

    perf trace -s -o trace.txt build/rel/bench/http_bench --benchmark_filter='BM_OneWay/way:3'
    bench/client_syscalls.py trace.txt 2000
"""
import re
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    text = open(sys.argv[1], encoding="utf-8").read()
    operations = float(sys.argv[2])
    by_name: dict[str, int] = {}
    by_call: dict[str, int] = {}
    name = None
    for line in text.splitlines():
        header = re.match(r"^ (.+) \((\d+)\), \d+ events", line)
        if header:
            name = header.group(1)
            continue
        row = re.match(r"^\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
        if row and name is not None:
            calls = int(row.group(2))
            by_name[name] = by_name.get(name, 0) + calls
            if name != "bench-peer":
                by_call[row.group(1)] = by_call.get(row.group(1), 0) + calls
    client = sum(calls for thread, calls in by_name.items() if thread != "bench-peer")
    for thread, calls in sorted(by_name.items()):
        print(f"{thread:20} {calls:10}")
    print("client calls by name:",
          ", ".join(f"{c} {n / operations:.2f}" for c, n in
                    sorted(by_call.items(), key=lambda item: -item[1])[:10]))
    print(f"client system calls per operation: {client / operations:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
