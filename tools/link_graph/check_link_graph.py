#!/usr/bin/python3
"""Checks the link graph of the project's own targets (written by tools/link_graph/CMakeLists.txt).

usage: check_link_graph.py LINK_GRAPH_FILE SOURCE_ROOT

Fails when
- the graph has a cycle (through link lines, mutually linked static libraries or object
  libraries whose objects another target takes), or
- a library under lib/ or core_libs/ reaches a target under applications/ (a service or an
  application), directly or through any other library (the host target's included): libraries
  sit below the services and take
  what they need of one through an interface the service fills in.
"""

import collections
import os
import re
import sys

# Libraries that may link any service or application, each with the reason it must.
ALLOWED_LIBRARIES = {
    "firmware_applications": "the service and application tables name every entry",
    "settings_helpers": "the settings applications' shared frame and views, screens on the GUI, "
                        "the desktop and the displays as those applications are",
}

# A library's links to a service that the layering allows, each with the reason: the library is
# part of what that service stands for. They are left out of both checks.
ALLOWED_EDGES = {
    ("fetch", "network"): "the download client waits for the network start-up and keeps the "
                          "stack's per-thread state, which the start-up owns, around each request",
    ("cli_socket", "network"): "the command line over TCP is itself part of connectivity: its "
                               "sessions wait for the network start-up and keep its per-thread state",
    ("cli_socket", "usb_network"): "the command line over TCP is itself part of connectivity: it "
                                   "admits the USB network's computer by its addresses",
}

LIBRARY_TYPES = {"STATIC_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY", "SHARED_LIBRARY",
                 "MODULE_LIBRARY"}
LIBRARY_ROOTS = ("lib", "core_libs")
SERVICE_ROOT = "applications"
# Folders whose libraries are test fixtures, not layers of the firmware (as is any library that
# links the test framework).
TEST_FOLDERS = {"tests", "fuzz", "bench"}

TOKEN = re.compile(r"[A-Za-z0-9_.+-]+(?:::[A-Za-z0-9_.+-]+)?")


def read_graph(path):
    """Returns {target: (type, folder, whether it is a test fixture)} and
    {target: [targets it links or takes objects of]}."""
    targets = {}
    items = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 3:
                continue
            name, kind, folder = fields[:3]
            # A library that links the test framework is a fixture of tests, wherever it sits.
            fixture = any(item.startswith("GTest::") for item in fields[3:])
            targets[name] = (kind, folder, fixture)
            items[name] = fields[3:]
    edges = {}
    for name, raw in items.items():
        out = []
        for item in raw:
            # Plain names, and names inside generator expressions ($<LINK_ONLY:x>,
            # $<TARGET_OBJECTS:x>, conditions); the folder markers of link lines given in
            # another folder (::@(...)) name no target.
            found = [item] if item in targets else [t for t in TOKEN.findall(item) if t in targets]
            for t in found:
                if t != name and t not in out:
                    out.append(t)
        edges[name] = out
    return targets, edges


def strongly_connected(edges):
    """Tarjan's components of more than one target, each sorted."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    result = []
    counter = [0]

    for root in sorted(edges):
        if root in index:
            continue
        # Iterative depth-first walk: the graph is a few hundred targets deep at most, but
        # Python's recursion limit is not the thing to test.
        work = [(root, iter(edges[root]))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(edges[child])))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return sorted(result)


def shortest_path(edges, start, goal, allowed):
    """The shortest path start -> ... -> goal through targets in allowed, or None."""
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        for child in edges[node]:
            if child == goal:
                path = [goal, node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return path[::-1]
            if child in allowed and child not in previous:
                previous[child] = node
                queue.append(child)
    return None


def top_folder(folder, root):
    return os.path.relpath(folder, root).split(os.sep)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    targets, edges = read_graph(argv[1])
    root = os.path.realpath(argv[2])
    if not targets:
        print(f"link graph: {argv[1]} names no target", file=sys.stderr)
        return 2
    problems = 0

    def where(target):
        return os.path.relpath(targets[target][1], root)

    used = set()
    for edge in ALLOWED_EDGES:
        if edge[1] in edges.get(edge[0], []):
            edges[edge[0]].remove(edge[1])
            used.add(edge)

    for component in strongly_connected(edges):
        members = set(component)
        start = component[0]
        cycle = shortest_path(edges, start, start, members)
        problems += 1
        print(f"cycle among {len(component)} targets: {', '.join(component)}")
        print("  " + " -> ".join(f"{t} ({where(t)})" for t in cycle))

    def is_library(target):
        kind, folder, fixture = targets[target]
        parts = top_folder(folder, root)
        return (kind in LIBRARY_TYPES and parts[0] in LIBRARY_ROOTS and not fixture
                and not TEST_FOLDERS.intersection(parts))

    def is_service(target):
        return top_folder(targets[target][1], root)[0] == SERVICE_ROOT

    def is_fixture(target):
        kind, folder, fixture = targets[target]
        return fixture or bool(TEST_FOLDERS.intersection(top_folder(folder, root)))

    services = [t for t in targets if is_service(t)]
    # Each offence is told once, where it starts: a library's own links to services, and a path
    # to one through any other library that is neither a service nor a test fixture, wherever it
    # sits (the host target's libraries and the allowed ones included).
    through = {t for t in targets if targets[t][0] in LIBRARY_TYPES and not is_service(t)
               and not is_fixture(t)}
    for library in sorted(t for t in targets if is_library(t)):
        if library in ALLOWED_LIBRARIES:
            used.add(library)
            continue
        offences = [[library, t] for t in edges[library] if is_service(t)]
        if not offences:
            paths = [shortest_path(edges, library, s, through) for s in services]
            paths = [p for p in paths if p]
            if paths:
                offences = [min(paths, key=len)]
        if offences:
            problems += 1
            print(f"library {library} ({where(library)}) links a service or application:")
            for path in offences:
                print("  " + " -> ".join(f"{t} ({where(t)})" for t in path))
    for entry in sorted(set(ALLOWED_LIBRARIES) - used, key=str):
        problems += 1
        print(f"allowed library {entry} is no library under lib/ or core_libs/: take it off the list")
    for entry in sorted(set(ALLOWED_EDGES) - used):
        problems += 1
        print(f"allowed link {entry[0]} -> {entry[1]} is gone: take it off the list")

    if problems:
        print(f"link graph: {problems} problem(s)")
        return 1
    print(f"link graph: {len(targets)} targets, no cycle, no library above a service")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
