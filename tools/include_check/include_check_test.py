#!/usr/bin/env python3
"""The include check on small trees: which include lines and exported folders it refuses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402


def tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class IncludeCheckTest(unittest.TestCase):
    # A service with its public header in include/, a widget library nested in an app's folder,
    # and a bench outside every module.
    FILES = {
        "svc/include/svc.h": "#pragma once\n",
        "svc/svc_i.h": '#include "svc.h"\n',
        "svc/svc.cpp": '#include "svc_i.h"\n',
        "svc/tests/svc_test.cpp": '#include "../svc_i.h"\n',
        "app/app_i.h": "#pragma once\n",
        "app/app.cpp": '#include "app_i.h"\n#include <svc.h>\n',
        "app/widgets/w_i.h": "#pragma once\n",
        "app/widgets/w.cpp": '#include "w_i.h"\n',
        "svc/svc_posix.h": "#pragma once\n",
        "svc/tests/svc_fixture.h": "#pragma once\n",
    }

    def run_check(self, extra, exports=None):
        with tempfile.TemporaryDirectory() as root:
            tree(root, {**self.FILES, **extra})
            exports = exports or {"svc": ["svc/include"], "app": ["app/include"],
                                  "app/widgets": ["app/widgets/include"]}
            problems, _ = include_check.check(root, exports, sorted({**self.FILES, **extra}))
            return problems

    def test_includes(self):
        cases = [
            # (file added, what it includes, refused)
            ("svc/other.cpp", '#include "svc_i.h"', False),
            ("svc/tests/more_test.cpp", "#include <svc_i.h>", False),
            ("app/widgets/w2.cpp", '#include "w_i.h"', False),
            ("app/app2.cpp", '#include "svc_i.h"', True),
            ("app/app3.cpp", '#include "../svc/svc_i.h"', True),
            ("app/tests/app_test.cpp", "#include <svc_i.h>", True),
            ("app/app4.cpp", '#include "widgets/w_i.h"', True),
            ("app/widgets/w3.cpp", '#include "app_i.h"', True),
            ("bench/b.cpp", '  #  include "svc_i.h"', True),
            ("bench/c.cpp", "#include <svc.h>", False),
            # Any header outside the exported folder is the module's own, whatever its name.
            ("svc/svc2.cpp", '#include "svc_posix.h"', False),
            ("app/app7.cpp", '#include "../svc/svc_posix.h"', True),
            ("app/app8.cpp", '#include "svc_posix.h"', True),
            # A module's test fixture serves other modules' tests and benches, not their code.
            ("app/tests/app2_test.cpp", '#include "svc_fixture.h"', False),
            ("bench/d.cpp", '#include "svc_fixture.h"', False),
            ("app/app9.cpp", '#include "../svc/tests/svc_fixture.h"', True),
            # An exported header includes only exported ones, its own module's too.
            ("svc/include/svc_more.h", '#include "svc.h"', False),
            ("svc/include/svc_bad.h", '#include "../svc_i.h"', True),
            ("svc/include/svc_worse.h", '#include "svc_posix.h"', True),
        ]
        for rel, line, refused in cases:
            with self.subTest(rel=rel, line=line):
                problems = self.run_check({rel: line + "\n"})
                self.assertEqual([p.startswith(rel + ":1:") for p in problems], [True] if refused else [])

    def test_a_name_two_modules_share_is_the_includers_own(self):
        problems = self.run_check({"app/svc_i.h": "", "app/app5.cpp": '#include "svc_i.h"\n'})
        self.assertEqual(problems, [])

    def test_exported_folders(self):
        cases = [
            ({"svc": ["svc/include"]}, []),
            ({"svc": ["svc"]}, ["svc/svc_i.h"]),
            ({"app": ["app"]}, ["app/app_i.h", "app/widgets/w_i.h"]),
        ]
        for exports, held in cases:
            with self.subTest(exports=exports):
                problems = self.run_check({}, exports)
                self.assertEqual(sorted(p.rsplit(" ", 1)[1] for p in problems), held)

    def test_libraries_file(self):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "libraries.tsv")
            rows = [
                ("svc", "STATIC_LIBRARY", f"{root}/svc", f"{root}/svc/include;$<BUILD_INTERFACE:x>"),
                ("svc_cli", "STATIC_LIBRARY", f"{root}/svc", f"{root}/svc/include"),
                ("svc_support", "STATIC_LIBRARY", f"{root}/svc/tests", f"{root}/svc/tests"),
                ("fixture", "OBJECT_LIBRARY", f"{root}/app", f"{root}/app"),
                ("outside", "STATIC_LIBRARY", "/usr/src/x", "/usr/include"),
                ("tizo", "INTERFACE_LIBRARY", f"{root}/core", ""),
            ]
            with open(path, "w", encoding="utf-8") as f:
                f.writelines("\t".join(r) + "\n" for r in rows)
            self.assertEqual(include_check.read_libraries(path, root),
                             {"svc": ["svc/include"], "core": []})


if __name__ == "__main__":
    unittest.main()
