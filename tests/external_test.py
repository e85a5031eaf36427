#!/usr/bin/env python3
"""End-to-end tests of runs larger than the memory budget: LINETOSS_MEMORY
forced small on inputs of a few MB, so that the lines pass through many
scratch windows. Each output must be byte for byte the output of the
in-memory run under the same frozen clock. Then the faults: a full scratch
folder, SIGINT during the scatter, an input truncated between the passes,
a malformed budget, and one run under a real memory cgroup where the
machine allows it.

Usage: external_test.py PATH_TO_LINETOSS
"""
import os
import random
import signal
import subprocess
import time
import unittest

import support
from support import BANNER, OUT_OF_MEMORY, SHRANK, TEMP_PREFIX, Snapshot, put, read

CLOCK = "2026-01-01 00:00:00"
KIB = 1 << 10
MIB = 1 << 20
# Far below the inputs below, and above what their order needs.
SMALL = "600K"


def mixed_input(lines, seed, longest=160, large=0):
    """`lines` lines of random lengths, empty ones, NUL and CR bytes among
    them, `large` of them far longer than any window, and no final
    newline."""
    rng = random.Random(seed)
    parts = []
    for i in range(lines):
        kind = rng.randrange(1000)
        if kind < 20:
            parts.append(b"\n")
            continue
        body = b"%d %s" % (i, bytes([97 + i % 26]) * rng.randrange(longest))
        if kind < 60:
            body += b"\x00\r\x1a"
        parts.append(body + b"\n")
    for _ in range(large):
        parts.insert(rng.randrange(len(parts)), b"L" * rng.randrange(300 * KIB, 1200 * KIB) + b"\n")
    return b"".join(parts) + b"the end, without a newline"


class ExternalCase(support.ToolCase):
    def run_in(self, folder, *args, memory=None, tmpdir=None, **kwargs):
        env = dict(os.environ, TZ="UTC")
        env.pop("LINETOSS_MEMORY", None)
        if memory is not None:
            env["LINETOSS_MEMORY"] = memory
        env["TMPDIR"] = tmpdir or self.scratch()
        return self.run_tool(*args, clock=CLOCK, cwd=folder, env=env, **kwargs)

    def in_memory_output(self, data):
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        result = self.run_in(folder, "in")
        self.assertEnded(result, 0)
        self.assertSameLines(result.stdout, data + b"\n" if data[-1:] not in (b"", b"\n") else data)
        return result.stdout


class DifferentialTest(ExternalCase):
    def test_same_bytes_as_the_in_memory_run(self):
        # (name, input, budget)
        inputs = [
            ("many windows", mixed_input(30000, 1), SMALL),
            ("lines longer than a window", mixed_input(8000, 2, large=4), SMALL),
            ("windows scattered again", mixed_input(6000, 3, longest=2000), "320K"),
            ("one line", b"x" * (2 * MIB), "320K"),
            ("empty input", b"", "0"),
            # A pipe held whole whose line table the budget cannot hold.
            ("many short lines", b"".join(b"%d\n" % i for i in range(400000)), "4M"),
        ]
        for name, data, memory in inputs:
            expected = self.in_memory_output(data)
            # (how, arguments, standard input, the file the output lands in)
            ways = [("file", ["in"], None, None),
                    ("pipe", ["/dev/stdin"], "in", None),
                    ("into a file", ["in", "out"], None, "out"),
                    ("in place", ["in", "in"], None, "in")]
            for how, args, stdin, target in ways:
                with self.subTest(input=name, how=how):
                    folder = self.scratch()
                    tmpdir = self.scratch()
                    put(os.path.join(folder, "in"), data)
                    if stdin:
                        # Through a real pipe, which reports no size.
                        result = self.run_in(folder, *args, memory=memory, tmpdir=tmpdir,
                                             input=read(os.path.join(folder, stdin)))
                    else:
                        result = self.run_in(folder, *args, memory=memory, tmpdir=tmpdir)
                    self.assertEnded(result, 0)
                    out = read(os.path.join(folder, target)) if target else result.stdout
                    self.assertTrue(out == expected, "%d bytes differ from the in-memory run's %d"
                                    % (len(out), len(expected)))
                    self.assertEqual(os.listdir(tmpdir), [])
                    self.assertNoTemporary(folder)

    def test_malformed_budget_is_refused_before_reading(self):
        folder = self.scratch()
        for value in ["12X", "-5M", "1.5G", " 1M", "M"]:
            with self.subTest(value):
                result = self.run_in(folder, "missing", memory=value)
                self.assertEnded(result, 1, b'Invalid LINETOSS_MEMORY "%s": give a number of bytes,'
                                 b' with an optional K, M or G' % value.encode())

    def test_a_budget_too_small_for_the_order(self):
        folder = self.scratch()
        put(os.path.join(folder, "out"), b"old\n")
        put(os.path.join(folder, "in"), support.numbered_lines(100000))
        before = Snapshot(os.path.join(folder, "out"))
        result = self.run_in(folder, "in", "out", memory="500K")
        self.assertEnded(result, 255, OUT_OF_MEMORY)
        self.assertEqual(result.stdout, b"")
        self.assertUnchanged(before)
        self.assertNoTemporary(folder)


class FaultTest(ExternalCase):
    @support.needs_root
    def test_full_scratch_folder(self):
        data = mixed_input(40000, 4)
        tmpdir = self.scratch()
        self.mount_tmpfs(tmpdir, "1m")
        # (how, arguments, standard input)
        for how, args, stdin in [("file", ["in", "out"], None),
                                 ("pipe", ["/dev/stdin", "out"], "in"),
                                 ("in place", ["in", "in"], None)]:
            with self.subTest(how):
                folder = self.scratch()
                put(os.path.join(folder, "in"), data)
                put(os.path.join(folder, "out"), b"the old output\n")
                kept = [Snapshot(os.path.join(folder, name)) for name in ("in", "out")]
                if stdin:
                    result = self.run_in(folder, *args, memory=SMALL, tmpdir=tmpdir,
                                         input=read(os.path.join(folder, stdin)))
                else:
                    result = self.run_in(folder, *args, memory=SMALL, tmpdir=tmpdir)
                self.assertEnded(result, 3, support.write_error(tmpdir, 28))
                self.assertUnchanged(*kept)
                self.assertNoTemporary(folder)
                self.assertEqual(os.listdir(tmpdir), [])
                usage = os.statvfs(tmpdir)
                self.assertEqual(usage.f_bfree, usage.f_blocks, "scratch space still in use")

    def start_and_wait_for_output(self, folder, *args, memory, tmpdir):
        """Starts a run and returns it once its temporary output is open:
        the order is made, and the scatter begins. No frozen clock: faketime
        would take the signals meant for the run."""
        env = dict(os.environ, LINETOSS_MEMORY=memory, TMPDIR=tmpdir)
        process = support.start_tool(*args, cwd=folder, env=env)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + support.TIMEOUT
        while not output_opened(process.pid, folder):
            if process.poll() is not None or time.monotonic() > deadline:
                self.fail("the run ended before its output was opened: %r" % (process.communicate(),))
            time.sleep(0.0005)
        return process

    def test_sigint_during_the_scatter(self):
        folder = self.scratch()
        tmpdir = self.scratch()
        put(os.path.join(folder, "in"), mixed_input(150000, 5))
        original = Snapshot(os.path.join(folder, "in"))
        process = self.start_and_wait_for_output(folder, "in", "in", memory="2M", tmpdir=tmpdir)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=support.TIMEOUT)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertUnchanged(original)
        self.assertNoTemporary(folder)
        self.assertEqual(os.listdir(tmpdir), [])

    def test_input_truncated_between_the_passes(self):
        folder = self.scratch()
        path = os.path.join(folder, "in")
        put(path, mixed_input(150000, 6))
        put(os.path.join(folder, "out"), b"old\n")
        old = Snapshot(os.path.join(folder, "out"))
        process = self.start_and_wait_for_output(folder, "in", "out", memory="2M",
                                                 tmpdir=self.scratch())
        process.send_signal(signal.SIGSTOP)
        os.truncate(path, 1000)
        process.send_signal(signal.SIGCONT)
        _, err = process.communicate(timeout=support.TIMEOUT)
        self.assertEqual((process.returncode, err),
                         (2, BANNER + support.read_error("in", SHRANK) + b"\n"))
        self.assertUnchanged(old)
        self.assertNoTemporary(folder)


    def test_input_overwritten_while_large_lines_are_still_to_be_copied(self):
        """Lines too large for a window are copied from the input only when
        their place comes: overwriting the input then (same size, other
        bytes) must end the run with the read error, and the output must
        be left as it was."""
        data = mixed_input(30000, 8, large=12)
        for attempt in range(4):
            folder = self.scratch()
            tmpdir = self.scratch()
            path = put(os.path.join(folder, "in"), data)
            put(os.path.join(folder, "out"), b"old\n")
            old = Snapshot(os.path.join(folder, "out"))
            env = dict(os.environ, LINETOSS_MEMORY=SMALL, TMPDIR=tmpdir)
            process = support.start_tool("in", "out", cwd=folder, env=env,
                                         preexec_fn=one_processor)
            self.addCleanup(process.kill)
            # The scatter writes the small lines only: past half the input
            # the gather is under way.
            stopped = support.stop_once_written(process, len(data) // 2)
            if stopped:
                support.overwrite(path, 0, b"z" * (len(data) - 1) + b"\n")
                process.send_signal(signal.SIGCONT)
            _, err = process.communicate(timeout=support.TIMEOUT)
            if not stopped:
                self.assertEqual((process.returncode, err), (0, BANNER))
                continue
            self.assertEqual((process.returncode, err),
                             (2, BANNER + support.read_error("in", support.CHANGED) + b"\n"))
            self.assertUnchanged(old)
            self.assertNoTemporary(folder)
            self.assertEqual(os.listdir(tmpdir), [])
            return
        self.skipTest("never stopped the program while it was writing")


def one_processor():
    """Child setup: default signals, and one processor, so that the run is
    slow enough to be stopped part of the way."""
    support.default_signals()
    os.sched_setaffinity(0, [sorted(os.sched_getaffinity(0))[0]])


def output_opened(pid, folder):
    """True once the run `pid` holds a temporary output in `folder`: a named
    one, or an unnamed one (O_TMPFILE), seen only among its descriptors."""
    if any(n.startswith(TEMP_PREFIX) for n in os.listdir(folder)):
        return True
    fds = "/proc/%d/fd" % pid
    try:
        targets = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
    except OSError:
        return False
    return any(t.startswith(folder + "/") and t.endswith(" (deleted)") for t in targets)


def own_memory_group():
    """The folder of this process's cgroup v1 memory group, or None."""
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                if "memory" in controllers.split(","):
                    folder = "/sys/fs/cgroup/memory" + path.rstrip("/")
                    return folder if os.path.isdir(folder) else None
    except OSError:
        return None
    return None


class RealCgroupTest(ExternalCase):
    @support.needs_root
    @support.needs_plain_build
    def test_bigger_than_a_memory_cgroup(self):
        parent = own_memory_group()
        if parent is None:
            self.skipTest("no cgroup v1 memory hierarchy holds this process")
        group = os.path.join(parent, "linetoss-test-%d" % os.getpid())
        try:
            os.mkdir(group)
        except OSError as error:
            self.skipTest("cannot make a memory cgroup: %s" % error.strerror)
        self.addCleanup(os.rmdir, group)
        limit = 24 * MIB
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))
        data = mixed_input(200000, 7)  # about 16 MB: beyond the budget this limit gives
        self.assertGreater(len(data), limit * 3 // 4 - 8 * MIB)
        expected = self.in_memory_output(data)
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)

        def enter():
            support.default_signals()
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

        for how, args in [("file", ["in", "out"]), ("in place", ["in", "in"])]:
            with self.subTest(how):
                put(os.path.join(folder, "in"), data)
                result = self.run_in(folder, *args, preexec_fn=enter)
                self.assertEnded(result, 0)
                self.assertTrue(read(os.path.join(folder, args[1])) == expected)
        with open(os.path.join(group, "memory.max_usage_in_bytes")) as f:
            self.assertLessEqual(int(f.read()), limit)


if __name__ == "__main__":
    support.main()
