#!/usr/bin/env python3
"""Builds docs/commands.md from the command table.

The table's rows come from `invoke --list` (the invoke harness prints the
dispatch's commands, their modules and argument keys, one JSON line each).
The one-line descriptions live in the document itself and are kept by
command name; the text above the first "## " heading is kept as it is.

  scripts/commands-doc.py --invoke build/tools/invoke/invoke           rewrites the document
  scripts/commands-doc.py --invoke build/tools/invoke/invoke --check   exits 1 when it differs

A command without a description gets the placeholder below, which --check
refuses, so a new row in the table needs its line here before tests pass.
"""
import argparse
import difflib
import json
import os
import re
import subprocess
import sys

PLACEHOLDER = "(not described yet)"
ROW = re.compile(r"^\| `([^`]+)` \| (.*?) \| (.*) \|$")


def table_rows(invoke):
    out = subprocess.run([invoke, "--list"], check=True, capture_output=True, text=True, timeout=60).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def read_document(path):
    preamble, described = "", {}
    if not os.path.exists(path):
        return "# Commands\n\n", described
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head, sep, _ = text.partition("\n## ")
    preamble = head + "\n" if sep else text
    for line in text.splitlines():
        m = ROW.match(line)
        if m and m.group(3) != PLACEHOLDER:
            described[m.group(1)] = m.group(3)
    return preamble, described


def build_document(rows, preamble, described):
    modules = {}
    for row in rows:
        modules.setdefault(row["module"], []).append(row)
    parts = [preamble.rstrip("\n") + "\n"]
    for module, commands in modules.items():
        parts.append(f"\n## `{module}`\n\n| command | arguments | what it does |\n| --- | --- | --- |\n")
        for row in commands:
            keys = ", ".join(f"`{k}`" for k in row["keys"]) or "none"
            parts.append(f"| `{row['command']}` | {keys} | {described.get(row['command'], PLACEHOLDER)} |\n")
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--invoke", required=True, help="the invoke harness of a build")
    parser.add_argument("--doc", default=os.path.join(os.path.dirname(__file__), "..", "docs", "commands.md"))
    parser.add_argument("--check", action="store_true", help="compare only; exit 1 on a difference")
    args = parser.parse_args()

    rows = table_rows(args.invoke)
    preamble, described = read_document(args.doc)
    wanted = build_document(rows, preamble, described)
    if not args.check:
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write(wanted)
        return 0
    with open(args.doc, encoding="utf-8") as f:
        present = f.read()
    problems = []
    if present != wanted:
        problems.append("docs/commands.md and the command table differ (run scripts/commands-doc.py):\n" +
                        "".join(difflib.unified_diff(present.splitlines(True), wanted.splitlines(True),
                                                     "docs/commands.md", "from the table")))
    undescribed = [r["command"] for r in rows if r["command"] not in described]
    if undescribed:
        problems.append("commands without a description: " + ", ".join(undescribed))
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(rows)} commands in the table; document {'differs' if problems else 'matches'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
