#!/usr/bin/env python3
"""Prints how many tests the last CTest run skipped and why, from <build>/Testing/Temporary/LastTest.log."""
import re
import sys
from collections import defaultdict

log_path = sys.argv[1] if len(sys.argv) > 1 else "Testing/Temporary/LastTest.log"
try:
    lines = open(log_path, encoding="utf-8", errors="replace").read().splitlines()
except OSError:
    sys.exit(0)

by_reason = defaultdict(list)
name, reason = None, None
for i, line in enumerate(lines):
    m = re.match(r"^\d+/\d+ Testing: (\S+)", line)
    if m:
        name, reason = m.group(1), None
    elif line.endswith(": Skipped") and i + 1 < len(lines):
        # Quoted names (a model's, a node's) differ per test: without them equal reasons group together.
        reason = re.sub(r'"[^"]*"', '"..."', lines[i + 1].strip()) or "no reason given"
    elif line.startswith("Skip regular expression found in output") and name:
        by_reason[reason or "no reason given"].append(name)

total = sum(len(v) for v in by_reason.values())
if total == 0:
    print("skipped: none")
    sys.exit(0)
print(f"skipped: {total} test(s)")
for reason, names in sorted(by_reason.items(), key=lambda kv: (-len(kv[1]), kv[0])):
    short = [n.rsplit("/", 1)[-1] for n in sorted(names)]
    shown = ", ".join(short[:6]) + (f", ... ({len(short) - 6} more)" if len(short) > 6 else "")
    print(f"  {len(names):4d}  {reason}: {shown}")
