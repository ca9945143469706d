#!/usr/bin/env python3
"""Keeps each module's private headers its own.

A module is a library whose CMakeLists.txt sits in its folder (test folders hold test support,
not modules); a file belongs to the module of the deepest module folder above it. A private
header is one named *_i.h, or one listed in PRIVATE_HEADERS. Two rules:
  - no private header is included from a file of another module, or of no module (benches,
    the firmware's own sources);
  - no folder a module exports PUBLIC or INTERFACE holds a private header, at any depth.
--survey prints, for each module, its public folders and the private headers that others
include, instead of failing.
"""
import argparse
import os
import re
import subprocess
import sys

# Headers documented as private that are not named *_i.h (paths from the repository's root).
PRIVATE_HEADERS = []

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def is_test_folder(rel):
    return "tests" in rel.split("/")


def read_libraries(path, root):
    """{module folder: [public folders]}, both relative to root."""
    modules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            _, kind, source_dir, public = fields[:4]
            rel = os.path.relpath(source_dir, root)
            if rel.startswith("..") or kind == "OBJECT_LIBRARY" or is_test_folder(rel):
                continue
            folders = modules.setdefault(rel, [])
            for entry in filter(None, public.split(";")):
                if not os.path.isabs(entry):
                    continue  # a generator expression: no folder of the tree
                entry_rel = os.path.relpath(entry, root)
                if not entry_rel.startswith("..") and entry_rel not in folders:
                    folders.append(entry_rel)
    return modules


def owner(rel, module_folders):
    """The deepest module folder above rel, or None."""
    best = None
    for folder in module_folders:
        if folder == "." or rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def is_private(rel):
    return rel.endswith("_i.h") or rel in PRIVATE_HEADERS


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p]


def check(root, modules, files):
    """The violations, each a line of text, and a survey {module: [(header, includer)]}."""
    folders = list(modules)
    private = [f for f in files if is_private(f)]
    by_suffix = {}
    for header in private:
        by_suffix.setdefault(os.path.basename(header), []).append(header)
    problems = []
    survey = {}

    for rel in files:
        if not rel.endswith(SOURCE_SUFFIXES):
            continue
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        mine = owner(rel, folders)
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            name = m.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), name))
            if beside in private:
                candidates = [beside]
            else:
                candidates = [h for h in by_suffix.get(os.path.basename(name), [])
                              if h == name or h.endswith("/" + name)]
            if not candidates:
                continue
            # A bare name that several modules' private headers share: the file's own one wins.
            if any(owner(h, folders) == mine for h in candidates):
                continue
            header = candidates[0]
            home = owner(header, folders)
            problems.append(f"{rel}:{number}: includes {header}, private to "
                            f"{home or 'no module'}")
            survey.setdefault(home, []).append((header, rel))

    for module, public in sorted(modules.items()):
        for folder in public:
            inside = [h for h in private if folder == "." or h.startswith(folder + "/")]
            for header in inside:
                problems.append(f"{folder}: exported by {module}, holds the private header {header}")
    return problems, survey


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--libraries", required=True, help="libraries.tsv of a configured build")
    parser.add_argument("--survey", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    modules = read_libraries(args.libraries, root)
    problems, survey = check(root, modules, tracked_files(root))
    if args.survey:
        for module, public in sorted(modules.items()):
            print(f"{module}: public {' '.join(public) or '-'}")
            for header, includer in sorted(survey.get(module, [])):
                print(f"    {header} <- {includer}")
        return 0
    for problem in problems:
        print(problem)
    print(f"include check: {len(problems)} problem(s) in {len(modules)} modules")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
