#!/usr/bin/env python3
"""Checks that each benchmark program named on the command line heads a row of the README's
Benchmarks section: a list item or table row that starts with the name in backticks."""

import argparse
import re
import sys


def benchmarks_section(text):
    """The lines from the "## Benchmarks" heading to the next heading of that level or higher."""
    lines = text.splitlines()
    for start, line in enumerate(lines):
        if line.strip() == "## Benchmarks":
            end = start + 1
            while end < len(lines) and not re.match(r"#{1,2}\s", lines[end]):
                end += 1
            return lines[start + 1:end]
    return None


def row_names(section):
    """The names that head a row: "- `name`", "* `name`" or "| `name`"."""
    names = set()
    for line in section:
        match = re.match(r"\s*(?:[-*]|\|)\s*`([^`]+)`", line)
        if match:
            names.add(match.group(1))
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--readme", required=True)
    parser.add_argument("programs", nargs="*")
    args = parser.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        section = benchmarks_section(f.read())
    if section is None:
        print(f"{args.readme} has no \"## Benchmarks\" section")
        return 1
    if not args.programs:
        print("no benchmark programs were named: the build made none, or the test lost its list")
        return 1
    missing = sorted(set(args.programs) - row_names(section))
    if missing:
        print(f"benchmarks without a row in {args.readme}'s Benchmarks section:")
        for name in missing:
            print(f"  {name}")
        return 1
    print(f"{len(set(args.programs))} benchmarks, each with its row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
