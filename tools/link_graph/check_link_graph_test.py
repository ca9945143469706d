#!/usr/bin/python3
"""The layering check on small graphs of its own."""

import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_link_graph  # noqa: E402

ROOT = "/project"


def line(name, folder, *items, kind="STATIC_LIBRARY"):
    return "\t".join([name, kind, f"{ROOT}/{folder}", *items])


def run(lines, allowed_edges=None, allowed_libraries=None):
    """The check's exit status and output on a graph of these lines."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(lines) + "\n")
    out = io.StringIO()
    try:
        with mock.patch.object(check_link_graph, "ALLOWED_EDGES", allowed_edges or {}), \
                mock.patch.object(check_link_graph, "ALLOWED_LIBRARIES", allowed_libraries or {}), \
                mock.patch.object(check_link_graph.os.path, "realpath", lambda p: p), \
                contextlib.redirect_stdout(out):
            status = check_link_graph.main(["check", f.name, ROOT])
    finally:
        os.unlink(f.name)
    return status, out.getvalue()


class LinkGraphTest(unittest.TestCase):
    def test_graphs(self):
        cases = [
            ("layered", [
                line("core", "core_libs/lib/core"),
                line("tool", "lib/tool", "core"),
                line("svc", "applications/services/svc", "tool", "core"),
                line("app", "applications/main/app", "svc", "::@(0x1234)", "tool", "::@"),
                line("fw", "targets/host/src", "app", kind="EXECUTABLE"),
            ], 0, ["no cycle"]),
            ("mutual static libraries", [
                line("a", "applications/services/a", "b"),
                line("b", "applications/services/a/b", "$<LINK_ONLY:a>"),
            ], 1, ["a (applications/services/a) -> b (applications/services/a/b) -> a"]),
            ("a cycle through an object library's objects", [
                line("objs", "lib/objs", "core", kind="OBJECT_LIBRARY"),
                line("core", "lib/core", "$<TARGET_OBJECTS:user>"),
                line("user", "lib/user", "objs"),
            ], 1, ["cycle among 3 targets: core, objs, user"]),
            ("a library's private link to a service", [
                line("tool", "lib/tool", "$<LINK_ONLY:svc>"),
                line("svc", "applications/services/svc"),
            ], 1, ["library tool (lib/tool) links a service", "tool (lib/tool) -> svc"]),
            ("a core library that links the tables", [
                line("start", "core_libs/lib/start", "tables"),
                line("tables", "lib/tables", "svc"),
                line("svc", "applications/services/svc"),
            ], 1, ["start (core_libs/lib/start) -> tables (lib/tables) -> svc"], {"tables": "the tables"}),
            ("a side door through a library of the host target", [
                line("tool", "lib/tool", "glue"),
                line("glue", "targets/host/glue", "$<LINK_ONLY:svc>"),
                line("svc", "applications/services/svc"),
            ], 1, ["tool (lib/tool) -> glue (targets/host/glue) -> svc"]),
            ("a library's test fixtures", [
                line("fixture", "lib/tool/tests", "svc", kind="OBJECT_LIBRARY"),
                line("support", "lib/tool", "svc", "GTest::gtest", kind="OBJECT_LIBRARY"),
                line("svc", "applications/services/svc"),
            ], 0, ["no library above a service"]),
        ]
        for name, lines, status, texts, *allowed in cases:
            with self.subTest(name):
                got, out = run(lines, allowed_libraries=allowed[0] if allowed else None)
                self.assertEqual(got, status, out)
                for text in texts:
                    self.assertIn(text, out)

    def test_allowed_links_are_left_out_and_must_exist(self):
        lines = [
            line("tool", "lib/tool", "svc"),
            line("svc", "applications/services/svc", "tool"),
        ]
        status, out = run(lines, allowed_edges={("tool", "svc"): "reason"})
        self.assertEqual(status, 0, out)
        status, out = run(lines, allowed_edges={("tool", "svc"): "reason", ("svc", "gone"): "reason"})
        self.assertEqual(status, 1, out)
        self.assertIn("allowed link svc -> gone is gone", out)
        status, out = run(lines[:1] + [line("svc", "applications/services/svc")],
                          allowed_libraries={"nothing": "reason"})
        self.assertEqual(status, 1, out)
        self.assertIn("allowed library nothing", out)


if __name__ == "__main__":
    unittest.main()
