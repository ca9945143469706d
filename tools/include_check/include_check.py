#!/usr/bin/env python3
"""Keeps each module's private headers its own.

A module is a library whose CMakeLists.txt sits in its folder (test folders hold test support,
not modules); a file belongs to the module of the deepest module folder above it. A private
header is one outside every folder a module exports PUBLIC or INTERFACE, and any one named *_i.h.
Three rules:
  - no private header is included from a file of another module, or of no module (benches,
    the firmware's own sources), except that the fixtures in tests/ and testing/ folders serve
    every test, bench and fuzz target;
  - an exported header includes only exported ones, its own module's included;
  - no folder a module exports holds a *_i.h header, at any depth.
--survey prints, for each module, its public folders and the private headers that others
include, instead of failing.
"""
import argparse
import os
import re
import subprocess
import sys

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


def is_test_support(rel):
    """A file of a test fixture (a tests/ or testing/ folder): other modules' tests, benches and
    fuzz targets may share it; the firmware's own code may not."""
    return bool({"tests", "testing"} & set(rel.split("/")))


def is_test_code(rel):
    return is_test_support(rel) or bool({"bench", "fuzz"} & set(rel.split("/")))


def owner(rel, module_folders):
    """The deepest module folder above rel, or None."""
    best = None
    for folder in module_folders:
        if folder == "." or rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def exported(rel, modules):
    """Whether rel lies in a folder that some module exports."""
    return any(rel.startswith(folder + "/") for folder in exported_folders(modules))


def exported_folders(modules):
    return [f for public in modules.values() for f in public if f != "."]


def is_private(rel, modules, folders):
    """A header is private to its module unless it lies in an exported folder; one named *_i.h
    is private wherever it lies. A header of no module (a fixture of the build) is nobody's."""
    if not rel.endswith((".h", ".hpp")):
        return False
    if rel.endswith("_i.h"):
        return True
    return owner(rel, folders) is not None and not exported(rel, modules)


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p]


def resolve(rel, name, mine, tracked, public_folders, by_name, folders):
    """The tracked header an include line of rel names, or None (a system or generated one):
    the file beside it, then the exported folders, then a header of the includer's own module
    found through its private include folders, then any header of that name."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), name))
    if beside in tracked:
        return beside
    for folder in public_folders:
        path = os.path.normpath(os.path.join(folder, name))
        if path in tracked:
            return path
    candidates = [h for h in by_name.get(os.path.basename(name), [])
                  if h == os.path.normpath(name) or h.endswith("/" + os.path.normpath(name))]
    for header in candidates:
        if owner(header, folders) == mine:
            return header
    return candidates[0] if candidates else None


def check(root, modules, files):
    """The violations, each a line of text, and a survey {module: [(header, includer)]}."""
    folders = list(modules)
    tracked = set(files)
    public_folders = exported_folders(modules)
    by_name = {}
    for rel in files:
        if rel.endswith((".h", ".hpp")):
            by_name.setdefault(os.path.basename(rel), []).append(rel)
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
        rel_exported = rel.endswith((".h", ".hpp")) and exported(rel, modules)
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            header = resolve(rel, m.group(1), mine, tracked, public_folders, by_name, folders)
            if header is None or not is_private(header, modules, folders):
                continue
            if is_test_support(header) and is_test_code(rel) and not header.endswith("_i.h"):
                continue
            home = owner(header, folders)
            if home == mine and not rel_exported:
                continue
            if home == mine:
                problems.append(f"{rel}:{number}: an exported header includes {header}, "
                                f"private to {home}")
            else:
                problems.append(f"{rel}:{number}: includes {header}, private to "
                                f"{home or 'no module'}")
            survey.setdefault(home, []).append((header, rel))

    for module, public in sorted(modules.items()):
        for folder in public:
            inside = [h for h in files if h.endswith("_i.h") and (folder == "." or h.startswith(folder + "/"))]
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
