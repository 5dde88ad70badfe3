#!/usr/bin/env python3
"""The page checker finds what it is for: a link to a missing file or heading, a
command whose output differs from the page, a failing command; and it passes a
page whose links and commands are right."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_docs.py")


def tree(pages):
    root = tempfile.mkdtemp(prefix="check-docs-")
    os.mkdir(os.path.join(root, "docs"))
    os.mkdir(os.path.join(root, "build"))
    for name, text in pages.items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))
    return root


def check(root, what):
    args = [sys.executable, CHECKER, what, "--root", root]
    if what == "commands":
        args += ["--build", os.path.join(root, "build")]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


GOOD = {
    "README.md": """\
        # Front page
        See [the device](docs/device.md#the-fields), [below](#set-up-two-commands) and
        ![a picture](docs/device.md).
        ## Set-up: two commands
        <!-- not run: needs root -->
        ```console
        $ sudo apt install ./diffzop.deb
        Setting up diffzop
        ```
        """,
    "docs/device.md": """\
        # Device
        ## The fields
        Back to [the front page](../README.md).
        <!-- setup: printf 'abc\\n' > made.txt -->
        ```console
        $ cat made.txt; echo "x: 12.5 s"
        abc
        x: ... s
        $ seq 1 5
        1
        ...
        5
        ```
        ```sh
        true   # a comment
        ```
        ```text
        false  (shown, not run)
        ```
        """,
}


class CheckDocs(unittest.TestCase):
    def test_good_pages_pass(self):
        root = tree(GOOD)
        for what in ("links", "commands"):
            status, out = check(root, what)
            self.assertEqual(status, 0, out)
        self.assertIn("README.md:6: not run: needs root", check(root, "commands")[1])

    def test_broken_links_are_named(self):
        pages = dict(GOOD)
        pages["README.md"] = GOOD["README.md"].replace("docs/device.md#the-fields", "docs/device.md#no-such") \
                                              .replace("![a picture](docs/device.md)", "![a picture](docs/x.png)")
        status, out = check(tree(pages), "links")
        self.assertEqual(status, 1, out)
        self.assertIn("docs/device.md has no heading #no-such", out)
        self.assertIn("no file docs/x.png", out)

    def test_a_page_the_package_does_not_install_is_named(self):
        root = tree(GOOD)
        os.mkdir(os.path.join(root, "cmake"))
        rules = os.path.join(root, "cmake", "DiffzopPackage.cmake")
        with open(rules, "w") as f:
            f.write("install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION doc)\n")
        status, out = check(root, "links")
        self.assertEqual(status, 1, out)
        self.assertIn("installs no docs/device.md", out)
        with open(rules, "a") as f:
            f.write("install(FILES ${PROJECT_SOURCE_DIR}/docs/device.md DESTINATION doc/docs)\n")
        self.assertEqual(check(root, "links")[0], 0)

    def test_output_that_differs_and_failing_commands_are_named(self):
        pages = dict(GOOD)
        pages["docs/device.md"] = GOOD["docs/device.md"].replace("abc\n        x:", "abd\n        x:") \
                                                        .replace("true   # a comment", "false")
        status, out = check(tree(pages), "commands")
        self.assertEqual(status, 1, out)
        self.assertIn("`cat made.txt; echo \"x: 12.5 s\"` printed", out)
        self.assertIn("`false` ended with status 1", out)
        self.assertIn("2 faults", out)


if __name__ == "__main__":
    unittest.main()
