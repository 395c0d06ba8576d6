"""Finds every environment variable the program's sources read.

The kit builds its names at run time: env("TRACE_IO"), env_set(...) and env_name(...)
read the profile's prefix, an underscore and the name, so a call site spells only the
name. The scan knows that rule, the small helpers that pass their parameter on to those
functions, lists of names walked in a loop, the settings table's override names and the
game options' names (upper-cased); full names (runtime, SDL and system variables) are
read as the literals they are.
"""

import os
import re

SOURCE_DIRS = ("app", "corpus", "game", "kit", "runtime")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".mm")
PREFIX = "SKELDA_"

KIT_READERS = {"env", "env_set", "env_name"}
FULL_NAME = re.compile(r'"((?:SKELDA|CORVANE)_[A-Z0-9_]+)"')
# System variables are counted only where the program hands a literal to getenv.
GETENV = re.compile(r'\bgetenv\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
CALL = re.compile(r'\b(?:halvard::)?(\w+)\(\s*"([A-Z][A-Z0-9_]*)"')
PARAM_FUNCTION = re.compile(
    r'\b(\w+)\s*\(\s*(?:const\s+)?(?:char\s+const|char)\s*\*\s*(\w+)\s*(?:,[^)]*)?\)\s*(?:const\s*)?\{')
NAME_LOOP = re.compile(r'for\s*\(\s*const\s+char\s*\*\s*(\w+)\s*:\s*\{([^}]*)\}\s*\)')
LITERAL = re.compile(r'"([A-Z][A-Z0-9_]*)"')
GAME_OPTIONS = re.compile(r'GameOption\s+game_options\[\]\s*=\s*\{(.*?)\n\};', re.S)
OPTION_NAME = re.compile(r'^\s*\{\s*"([a-z0-9_]+)"', re.M)
SETTINGS_TABLE = os.path.join("kit", "settings", "settings_keys.cpp")


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def reads_kit_name(body, param):
    return re.search(r'\b(?:halvard::)?(?:%s)\(\s*%s\s*[,)]' % ("|".join(KIT_READERS), re.escape(param)), body)


def function_body(text, open_brace):
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == '{':
            depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0:
                return text[open_brace:i]
    return text[open_brace:]


def scan_text(path, text, found):
    def add(name, _where):
        found.setdefault(name, set()).add(path)

    for m in FULL_NAME.finditer(text):
        add(m.group(1), m)
    for m in GETENV.finditer(text):
        add(m.group(1), m)

    readers = set(KIT_READERS)
    for m in PARAM_FUNCTION.finditer(text):
        if m.group(1) in KIT_READERS:
            continue
        body = function_body(text, m.end() - 1)
        if reads_kit_name(body, m.group(2)):
            readers.add(m.group(1))
    for m in CALL.finditer(text):
        if m.group(1) in readers:
            add(PREFIX + m.group(2), m)

    for m in NAME_LOOP.finditer(text):
        body = function_body(text, text.find('{', m.end()))
        if reads_kit_name(body, m.group(1)):
            for name in LITERAL.findall(m.group(2)):
                add(PREFIX + name, m)

    if path == SETTINGS_TABLE:
        # The table names each override without the prefix: the second field of a row,
        # the last arguments of its builders, or f.env.
        for name in LITERAL.findall(text):
            add(PREFIX + name, None)

    options = GAME_OPTIONS.search(text)
    if options:
        for name in OPTION_NAME.findall(options.group(1)):
            add(PREFIX + name.upper(), None)


def scan(root):
    found = {}
    for folder in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, filename)
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = strip_comments(f.read())
                scan_text(os.path.relpath(full, root), text, found)
    return found


if __name__ == "__main__":
    import sys
    for name, paths in sorted(scan(sys.argv[1] if len(sys.argv) > 1 else ".").items()):
        print(name, " ".join(sorted(paths)))
