#!/usr/bin/env python3
"""Keeps the references in docs/ true to the code.

- docs/environment.md names every environment variable the sources read, and nothing else,
  in the first cell of its tables' rows.
- docs/input-script.md lists every action the input-script runners carry out, and no other.
- The usage text names the replay tool's form and each of the three references, which exist.

Run from anywhere: --root names the tree. Prints what is missing on each side and exits 1.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import env_scan  # noqa: E402

ROW_NAME = re.compile(r'^\|\s*`([A-Za-z_][A-Za-z0-9_]*)`\s*\|', re.M)
RUNNERS = (os.path.join("kit", "ui", "script_driver.cpp"), os.path.join("kit", "host", "headless_shell.cpp"))
RUNNER_ACTION = re.compile(r'\baction\s*==\s*"([a-z_]+)"')
ACTIONS_HEADING = "## Actions"
USAGE_SOURCE = os.path.join("app", "command_line.cpp")
REFERENCES = ("docs/environment.md", "docs/settings.md", "docs/input-script.md")


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    start = text.find("\n" + heading + "\n")
    if start < 0:
        return ""
    end = text.find("\n## ", start + len(heading) + 2)
    return text[start:end if end >= 0 else len(text)]


def compare(what, in_code, in_doc, doc, problems):
    for name in sorted(in_code - in_doc):
        problems.append(f"{doc}: {what} {name} is read by the code but not listed")
    for name in sorted(in_doc - in_code):
        problems.append(f"{doc}: {what} {name} is listed but nothing reads it")


def check_environment(root, problems):
    found = env_scan.scan(root)
    listed = set(ROW_NAME.findall(read(root, "docs/environment.md")))
    compare("variable", set(found), listed, "docs/environment.md", problems)


def check_input_script(root, problems):
    accepted = set()
    for runner in RUNNERS:
        accepted |= set(RUNNER_ACTION.findall(env_scan.strip_comments(read(root, runner))))
    actions = section(read(root, "docs/input-script.md"), ACTIONS_HEADING)
    if not actions:
        problems.append(f"docs/input-script.md: no \"{ACTIONS_HEADING}\" section")
    compare("action", accepted, set(ROW_NAME.findall(actions)), "docs/input-script.md", problems)


def check_usage(root, problems):
    usage = read(root, USAGE_SOURCE)
    if "--replay" not in usage:
        problems.append(f"{USAGE_SOURCE}: the usage text does not name --replay")
    for reference in REFERENCES:
        if reference not in usage:
            problems.append(f"{USAGE_SOURCE}: the usage text does not point at {reference}")
        if not os.path.isfile(os.path.join(root, reference)):
            problems.append(f"{reference}: the usage text points at it, but there is no such file")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    args = parser.parse_args()
    problems = []
    for check in (check_environment, check_input_script, check_usage):
        try:
            check(args.root, problems)
        except OSError as error:
            problems.append(f"{check.__name__}: {error}")
    for problem in problems:
        print(f"docs: {problem}")
    if problems:
        print(f"docs: {len(problems)} problem(s)")
        return 1
    print("docs: the references match the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
