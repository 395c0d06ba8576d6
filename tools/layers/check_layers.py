#!/usr/bin/env python3
"""The structure check: the kit's libraries form a stack of floors.

Reads the floor table (floors.txt), the link graph that the configure step writes (one line
per target: name, type, folder, its link libraries) and the #include lines of the libraries'
folders, and fails, naming the edge, on:
  - a link or include from a library to one on a higher floor;
  - a cycle between libraries, over links and includes together;
  - a library's own test binary that links a library above that library's floor;
  - a folder holding sources that the table does not place, or a table line whose folder
    builds a library of another name.
It reports structure only.
"""

import argparse
import os
import re
import sys

SOURCE_ROOTS = ("runtime", "corpus", "kit", "game", "app")
# Whose #include lines are checked; app/ is the top floor and may include anything.
INCLUDE_ROOTS = ("runtime", "corpus", "kit", "game")
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".inc")
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}
TEST_SUPPORT = "test support"
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Failure(Exception):
    pass


class Entry:
    def __init__(self, name, folder, floor, floor_name, line):
        self.name = name
        self.folder = folder
        self.floor = floor
        self.floor_name = floor_name
        self.line = line


def read_floors(path):
    """Entries in table order; floor numbers count up from the bottom. Test support is floor None."""
    entries = []
    floor = -1
    floor_name = None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                floor_name = line[1:-1].strip()
                if floor_name != TEST_SUPPORT:
                    floor += 1
                continue
            fields = line.split()
            if floor_name is None or len(fields) != 2:
                raise Failure(f"{path}:{number}: expected '<target> <folder>' under a [floor] heading")
            name, folder = fields
            entries.append(Entry(name, folder.rstrip("/"), None if floor_name == TEST_SUPPORT else floor,
                                 floor_name, number))
    folders = {}
    for entry in entries:
        if entry.folder in folders:
            raise Failure(f"{path}:{entry.line}: folder {entry.folder} is placed twice")
        folders[entry.folder] = entry
    return entries


def read_targets(path):
    """name -> (type, folder, [link libraries])."""
    targets = {}
    with open(path, encoding="utf-8") as graph:
        for raw in graph:
            raw = raw.rstrip("\n")
            if not raw:
                continue
            name, kind, folder, links = (raw.split("\t") + ["", "", ""])[:4]
            deps = []
            for item in links.split(";"):
                item = item.strip()
                match = re.fullmatch(r"\$<LINK_ONLY:([^<>]+)>", item)
                if match:
                    item = match.group(1)
                if not item or item.startswith("$<") or item.startswith("::@") or item.endswith("-NOTFOUND"):
                    continue
                deps.append(item)
            targets[name] = (kind, folder, deps)
    return targets


def describe(entry):
    return f"{entry.name} (floor {entry.floor_name})"


def find_cycle(start, members, edges):
    """One cycle through start inside the strongly connected set, as a list of nodes."""
    path = [start]
    seen = {start}

    def walk(node):
        for target in sorted(edges.get(node, {})):
            if target not in members:
                continue
            if target == start:
                return True
            if target in seen:
                continue
            seen.add(target)
            path.append(target)
            if walk(target):
                return True
            path.pop()
        return False

    walk(start)
    return path


def strongly_connected(nodes, edges):
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in edges.get(node, {}):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            groups.append(group)

    sys.setrecursionlimit(10000)
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return groups


def check(root, floors_path, targets_path):
    problems = []
    entries = read_floors(floors_path)
    if not os.path.exists(targets_path):
        raise Failure(f"no link graph at {targets_path}: configure the build first")
    targets = read_targets(targets_path)
    by_folder = {entry.folder: entry for entry in entries}

    # Which target holds which floor: by its name, else by the folder that declares it.
    floor_of = {}
    for entry in entries:
        if entry.name != "*" and entry.name in targets:
            floor_of[entry.name] = entry
    for name, (kind, folder, _) in sorted(targets.items()):
        if name in floor_of or folder not in by_folder:
            continue
        entry = by_folder[folder]
        if entry.name != "*" and entry.name not in targets and kind in LIBRARY_TYPES:
            problems.append(f"{floors_path}:{entry.line}: {folder} builds {name}, not {entry.name}: "
                            f"name the folder's library on that line")
        floor_of[name] = Entry(name, folder, entry.floor, entry.floor_name, entry.line)

    # Every folder with sources has a floor.
    for top in SOURCE_ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if not any(f.endswith(SOURCE_SUFFIXES) for f in files):
                continue
            relative = os.path.relpath(folder, root).replace(os.sep, "/")
            if relative not in by_folder:
                problems.append(f"{relative} holds sources but has no floor: add its library to {floors_path}")

    # Library edges: (from, to) -> evidence.
    edges = {}

    def add_edge(source, target, evidence):
        edges.setdefault(source.name, {}).setdefault(target.name, evidence)

    for name, entry in sorted(floor_of.items()):
        if entry.floor is None:
            continue
        for dep in targets[name][2]:
            dep_entry = floor_of.get(dep)
            if dep_entry is None or dep_entry.floor is None or dep == name:
                continue
            if dep_entry.floor > entry.floor:
                problems.append(f"upward link: {describe(entry)} links {describe(dep_entry)}")
            add_edge(entry, dep_entry, f"{name} links {dep}")

    # A library's own test binary (tests/<its folder>) links its floor and those below.
    for name, (kind, folder, deps) in sorted(targets.items()):
        if kind != "EXECUTABLE" or not folder.startswith("tests/") or name.endswith("_whole_system"):
            continue
        entry = by_folder.get(folder[len("tests/"):])
        if entry is None or entry.floor is None:
            continue
        for dep in deps:
            dep_entry = floor_of.get(dep)
            if dep_entry is None or dep_entry.floor is None:
                continue
            if dep_entry.floor > entry.floor:
                problems.append(f"test binary {name} ({folder}) links {describe(dep_entry)}, above "
                                f"the floor {entry.floor_name} of {entry.folder}")

    # Include lines of the libraries' folders.
    folder_entry = {}
    for name, entry in floor_of.items():
        if entry.floor is not None and entry.folder not in folder_entry:
            folder_entry[entry.folder] = entry
    for entry in entries:
        if entry.floor is not None and entry.folder not in folder_entry and entry.name != "*":
            folder_entry[entry.folder] = entry
    for folder, entry in sorted(folder_entry.items()):
        if not folder.startswith(INCLUDE_ROOTS):
            continue
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for file_name in sorted(os.listdir(directory)):
            if not file_name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, file_name)
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE_LINE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    target = folder_entry.get(os.path.dirname(header))
                    if target is None or target is entry:
                        continue
                    where = f"{folder}/{file_name}:{number} includes {header}"
                    if target.floor > entry.floor:
                        problems.append(f"upward include: {where}: {describe(entry)} -> {describe(target)}")
                    add_edge(entry, target, where)

    nodes = set(edges) | {t for targets_of in edges.values() for t in targets_of}
    for group in strongly_connected(nodes, edges):
        if len(group) < 2:
            continue
        members = set(group)
        cycle = find_cycle(sorted(group)[0], members, edges)
        steps = [f"{a} -> {b} ({edges[a][b]})" for a, b in zip(cycle, cycle[1:] + cycle[:1])]
        problems.append("cycle between libraries: " + "; ".join(steps))

    edge_count = sum(len(t) for t in edges.values())
    floors = len({e.floor for e in entries if e.floor is not None})
    summary = f"{len([e for e in floor_of.values() if e.floor is not None])} libraries on {floors} floors, " \
              f"{edge_count} edges between them"
    return problems, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--floors", required=True, help="the floor table")
    parser.add_argument("--targets", required=True, help="the link graph written by the configure step")
    args = parser.parse_args()
    try:
        problems, summary = check(args.root, args.floors, args.targets)
    except (Failure, OSError) as error:
        print(f"layers: {error}")
        return 2
    for problem in problems:
        print(f"layers: {problem}")
    if problems:
        print(f"layers: {len(problems)} problem(s); {summary}")
        return 1
    print(f"layers: {summary}: nothing reaches up, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
