#!/usr/bin/env python3
"""The references' check over a tiny tree of its own: it passes on the tree as written and
names each fault planted into a copy of it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "docs",
                       "check_docs.py")

SOURCES = {
    # Every way the code reads a variable.
    "kit/a/direct.cpp": 'void f() { env_set("NO_AUDIO"); halvard::env("GAME_DIR"); env_name("KEYS"); }\n',
    "kit/a/wrapped.cpp": ('bool present_switch(const char* name) { return halvard::env(name) != nullptr; }\n'
                          'void g() { present_switch("NO_FOG"); }\n'),
    "kit/a/looped.cpp": ('void h() {\n  for (const char* name : {"TRACE_GE", "TRACE_3D"}) {\n'
                         '    if (env_set(name)) off();\n  }\n}\n'),
    "kit/settings/settings_keys.cpp": ('Field f{"video.unthrottled", "UNTHROTTLED", nullptr};\n'
                                       'rows.push_back(boolean_row("input.mouse", &Settings::mouse, "MOUSE"));\n'),
    "kit/settings/profile.cpp": ('constexpr GameOption game_options[] = {\n    {"sixty_fps", "30 fps modes", c, 2,\n'
                                 '     "help", 1},\n};\n'),
    "runtime/r.cpp": 'bool p = std::getenv("CORVANE_NO_CHAIN"); const char* h = std::getenv("HOME");\n',
    # A name in a comment is no read: // env("COMMENTED")
    "game/g.cpp": '// env_set("COMMENTED") is not read\n/* env("ALSO_NOT") */\n',
    "kit/ui/script_driver.cpp": 'if (action == "key") {} else if (action == "quit") {}\n',
    "kit/host/headless_shell.cpp": 'if (action == "pad") {} if (action == "quit") {}\n',
    "app/command_line.cpp": ('"  --replay ... docs/environment.md docs/settings.md docs/input-script.md"\n'),
}

VARIABLES = ["SKELDA_NO_AUDIO", "SKELDA_GAME_DIR", "SKELDA_KEYS", "SKELDA_NO_FOG", "SKELDA_TRACE_GE",
             "SKELDA_TRACE_3D", "SKELDA_UNTHROTTLED", "SKELDA_MOUSE", "SKELDA_SIXTY_FPS", "CORVANE_NO_CHAIN",
             "HOME"]


def environment_doc(names):
    rows = "".join(f"| `{name}` | switch | does it |\n" for name in names)
    return "# Environment\n\nProse may name `SDL_AUDIO_DRIVER` freely.\n\n| Variable | Reads as | What |\n|---|---|---|\n" + rows


def script_doc(actions):
    rows = "".join(f"| `{action}` | args | does it | yes |\n" for action in actions)
    return "# Input scripts\n\n## Actions\n\n| Action | Arguments | What | Headless |\n|---|---|---|---|\n" + rows + \
        "\n## Examples\n\n| `not_an_action` | outside the section |\n"


class CheckDocs(unittest.TestCase):
    def run_checker(self, sources=None, variables=None, actions=None, settings=True):
        with tempfile.TemporaryDirectory() as root:
            files = dict(SOURCES if sources is None else sources)
            files["docs/environment.md"] = environment_doc(VARIABLES if variables is None else variables)
            files["docs/input-script.md"] = script_doc(["key", "pad", "quit"] if actions is None else actions)
            if settings:
                files["docs/settings.md"] = "# settings\n"
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
            return run.returncode, run.stdout

    def test_passes_on_the_tree_as_written(self):
        code, out = self.run_checker()
        self.assertEqual(code, 0, out)

    def test_names_each_missing_and_each_dead_name(self):
        cases = [
            ("a direct read", [v for v in VARIABLES if v != "SKELDA_GAME_DIR"], "variable SKELDA_GAME_DIR is read"),
            ("a wrapper's read", [v for v in VARIABLES if v != "SKELDA_NO_FOG"], "variable SKELDA_NO_FOG is read"),
            ("a loop's read", [v for v in VARIABLES if v != "SKELDA_TRACE_3D"], "variable SKELDA_TRACE_3D is read"),
            ("the table's override", [v for v in VARIABLES if v != "SKELDA_MOUSE"], "variable SKELDA_MOUSE is read"),
            ("a game option", [v for v in VARIABLES if v != "SKELDA_SIXTY_FPS"], "variable SKELDA_SIXTY_FPS is read"),
            ("a full name", [v for v in VARIABLES if v != "CORVANE_NO_CHAIN"], "variable CORVANE_NO_CHAIN is read"),
            ("a dead row", VARIABLES + ["SKELDA_COMMENTED"], "variable SKELDA_COMMENTED is listed but nothing reads it"),
        ]
        for what, variables, expected in cases:
            with self.subTest(what):
                code, out = self.run_checker(variables=variables)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_names_actions_missing_or_dead(self):
        code, out = self.run_checker(actions=["key", "quit", "jump"])
        self.assertEqual(code, 1, out)
        self.assertIn("action pad is read by the code but not listed", out)
        self.assertIn("action jump is listed but nothing reads it", out)
        self.assertNotIn("not_an_action", out)

    def test_names_what_the_usage_text_lacks(self):
        sources = dict(SOURCES)
        sources["app/command_line.cpp"] = '"docs/environment.md docs/input-script.md"\n'
        code, out = self.run_checker(sources=sources, settings=False)
        self.assertEqual(code, 1, out)
        self.assertIn("does not name --replay", out)
        self.assertIn("does not point at docs/settings.md", out)
        self.assertIn("docs/settings.md: the usage text points at it, but there is no such file", out)


if __name__ == "__main__":
    unittest.main()
