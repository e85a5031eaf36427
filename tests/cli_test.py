#!/usr/bin/env python3
"""End-to-end tests of the linetoss binary: status, standard output and
error, and the files involved, each case in its own scratch folder.

Usage: cli_test.py PATH_TO_LINETOSS
"""
import calendar
import os
import stat

import support
from support import BANNER, USAGE, Case

FAKE_TIME = "2026-01-01 00:00:00"
FAKE_SEED = calendar.timegm((2026, 1, 1, 0, 0, 0))


def reference_order(n, seed):
    """The shuffle of a table of n lines, written plainly from its rules."""
    state = seed

    def draw():
        nonlocal state
        state = (state * 0x5DEECE66D + 11) % (1 << 64)
        return ((state >> 16) & 0x7FFFFFFF) % n

    items = list(range(n))
    if n < 2:
        return items
    for indexes in (range(n), range(n - 1, -1, -1)):
        hole = draw()
        saved = items[hole]
        for i in indexes:
            items[hole] = items[i]
            hole = draw()
            items[i] = items[hole]
        items[hole] = saved
    return items


def split_lines(data):
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines


def expected_output(data, seed=FAKE_SEED):
    lines = split_lines(data)
    return b"".join(lines[i] + b"\n" for i in reference_order(len(lines), seed))


class Scratch(support.ToolCase):
    """Each case in a scratch folder of its own; setUp again for a fresh one."""

    SCRATCH_PREFIX = "linetoss-cli-"

    def setUp(self):
        self.dir = self.scratch()

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        support.put(self.path(name), data)
        return name

    def read(self, name):
        return support.read(self.path(name))

    def run_tool(self, *args, clock=FAKE_TIME, **kwargs):
        """Runs the binary in the scratch folder, in UTC; with a clock, the
        clock stands still at that time for the whole run."""
        kwargs.setdefault("cwd", self.dir)
        kwargs.setdefault("env", dict(os.environ, TZ="UTC"))
        return super().run_tool(*args, clock=clock, **kwargs)


class CommandLineTest(Scratch):
    def test_arguments_and_errors(self):
        self.check_cases([
            Case("no argument", [], 1, USAGE),
            Case("missing input", ["missing.txt"], 2, b'Unable to open file "missing.txt"\n'),
            Case("missing input, no output made", ["missing.txt", "out"], 2,
                 b'Unable to open file "missing.txt"\n'),
            Case("empty name", [""], 2, b'Unable to open file ""\n'),
            Case("name with blanks", ["a b \"c\""], 2, b'Unable to open file "a b "c""\n'),
            Case("directory", ["."], 2, b'Error reading file ".": Is a directory\n'),
            Case("empty input", ["in"], 0, before={"in": b""}),
            Case("empty input truncates output", ["in", "out"], 0,
                 before={"in": b"", "out": b"old\n"}, after={"in": b"", "out": b""}),
            Case("one line", ["in"], 0, stdout=b"only\n", before={"in": b"only"}),
            Case("output directory missing", ["in", "no/such/out"], 3,
                 b'Error writing file "no/such/out": No such file or directory\n',
                 before={"in": b"x\n"}),
            Case("output is a directory", ["in", "."], 3,
                 b'Error writing file ".": Is a directory\n', before={"in": b"x\n"}),
        ])


class ShuffleTest(Scratch):
    def test_exact_order_under_a_fixed_clock(self):
        inputs = [
            ("three lines", b"x\ny\nz\n"),
            ("no final newline", b"first\nsecond\nthird"),
            ("empty lines", b"\n\na\n\n"),
            ("binary bytes", bytes(range(256)) * 3 + b"\r\n\x1a\x00end"),
            ("duplicates", b"same\n" * 5 + b"other\n" * 3),
            ("many lines", b"".join(b"line %d\n" % i for i in range(5000))),
        ]
        for name, data in inputs:
            with self.subTest(name):
                self.put("in", data)
                result = self.run_tool("in")
                self.assertEqual((result.returncode, result.stderr), (0, BANNER))
                self.assertEqual(result.stdout, expected_output(data))

    def test_destinations(self):
        data = b"".join(b"%d\n" % i for i in range(300))
        expected = expected_output(data)
        # (name, arguments, name of the file that must hold the output)
        cases = [
            ("new file", ["in", "out"], "out"),
            ("existing file", ["in", "old"], "old"),
            ("in place", ["in", "in"], "in"),
            ("extra arguments ignored", ["in", "out", "more", "and more"], "out"),
        ]
        for name, args, target in cases:
            with self.subTest(name):
                self.setUp()
                self.put("in", data)
                self.put("old", b"old contents\n")
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, BANNER)
                self.assertEqual(self.read(target), expected)
                leftovers = [f for f in os.listdir(self.dir) if f.startswith(".")]
                self.assertEqual(leftovers, [])
                self.assertEqual(self.read("in"), expected if target == "in" else data)

    def test_standard_input_and_pipes(self):
        data = b"".join(b"%d\n" % i for i in range(20000))
        self.put("in", data)
        # A pipe as input, and a pipe as output.
        with open(self.path("in"), "rb") as source:
            result = self.run_tool("/dev/stdin", stdin=source)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, expected_output(data))
        result = self.run_tool("in", "/dev/stdout")
        self.assertEqual(result.stdout, expected_output(data))

    def test_descriptor_names_write_through_the_descriptor(self):
        data = b"".join(b"%d\n" % i for i in range(3000))
        self.put("in", data)
        # (output name, how standard output is opened)
        for name in ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"]:
            with self.subTest(name):
                self.put("log", b"kept\n")
                with open(self.path("log"), "ab") as log:
                    result = self.run_tool("in", name, stdout=log)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, BANNER)
                self.assertEqual(self.read("log"), b"kept\n" + expected_output(data))
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(".")], [])
        result = self.run_tool("in", "/dev/fd/9")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr,
                         BANNER + b'Error writing file "/dev/fd/9": Bad file descriptor\n')

    def test_runs_in_the_same_second_agree_and_others_differ(self):
        data = b"".join(b"%d\n" % i for i in range(100))
        self.put("in", data)
        first = self.run_tool("in").stdout
        self.assertEqual(self.run_tool("in").stdout, first)
        later = self.run_tool("in", clock="2026-01-01 00:00:01").stdout
        self.assertNotEqual(later, first)
        self.assertEqual(later, expected_output(data, FAKE_SEED + 1))

    def test_real_clock_keeps_every_line(self):
        data = b"".join(b"%d\n" % i for i in range(1000))
        self.put("in", data)
        result = self.run_tool("in", clock=None)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(sorted(split_lines(result.stdout)), sorted(split_lines(data)))

    def test_new_output_mode(self):
        self.put("in", b"a\nb\n")
        result = self.run_tool("in", "out", umask=0o002)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out")).st_mode), 0o664)


if __name__ == "__main__":
    support.main()
