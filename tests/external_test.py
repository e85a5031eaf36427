#!/usr/bin/env python3
"""End-to-end tests of runs larger than the memory budget: LINETOSS_MEMORY
forced small on inputs of a few MB, so that the lines pass through many
scratch windows. Each output must be byte for byte the output of the
in-memory run under the same frozen clock. Then the faults: a full scratch
folder, SIGINT during the scatter, an input truncated between the passes,
a malformed budget, and runs under real limits where the machine allows
them: memory cgroups (one that other processes already fill, one that
runs started together share, one whose scratch folder is in memory), a
/tmp in memory, address-space and data limits.

Usage: external_test.py PATH_TO_LINETOSS
"""
import decimal
import os
import random
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import BANNER, OUT_OF_MEMORY, SHRANK, TEMP_PREFIX, Snapshot, put, read

CLOCK = "2026-01-01 00:00:00"
KIB = 1 << 10
MIB = 1 << 20
# Far below the inputs below, and above what their order needs.
# A budget set outright holds the program itself too: its own pages, its
# threads and their stacks, a few MiB; under the sanitizers, their
# runtime's pages too, some 10 MiB more. The small budgets below are those
# of the plan's buffers, beside it. (The program takes some 4.5 MiB at
# start, 14.3 under the sanitizers, its code paged in later counted.)
SANITIZED = os.environ.get("LINETOSS_SANITIZED") == "1"
PROGRAM_KIB = (16 if SANITIZED else 6) * 1024


def beside(kib):
    """A LINETOSS_MEMORY of `kib` KiB for the buffers, beside the program."""
    return "%dK" % (PROGRAM_KIB + kib)


SMALL = beside(600)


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


def readable(size, up):
    """`size` as the program shows it: three significant figures in
    decimal units, rounded up or down, no trailing zeros after the point;
    bytes below 1000."""
    if size < 1000:
        return b"%d byte%s" % (size, b"" if size == 1 else b"s")
    step = 1
    while size // step >= 1000:
        step *= 10
    rounded = -(-size // step) * step if up else size // step * step
    scale, unit = 1000, 0
    while rounded // scale >= 1000:
        scale, unit = scale * 1000, unit + 1
    figures = format(decimal.Decimal(rounded) / decimal.Decimal(scale), "f")
    if "." in figures:
        figures = figures.rstrip("0").rstrip(".")
    return b"%s %s" % (figures.encode(), [b"kB", b"MB", b"GB", b"TB", b"PB", b"EB"][unit])


def shown_bytes(text):
    """The bytes a size shown as readable() shows stands for."""
    figures, unit = text.split(b" ")
    scale = {b"byte": 1, b"bytes": 1, b"kB": 10**3, b"MB": 10**6, b"GB": 10**9, b"TB": 10**12}[unit]
    return int(decimal.Decimal(figures.decode()) * scale)


SHORTFALL = re.compile(rb'Error writing file "(.*)": needs (\S+ \S+) of scratch space, and it has'
                       rb' (\S+ \S+) free; set TMPDIR to a folder with more room')


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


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
            # Long lines make the windows uneven. Near its least budget this
            # run ended now and then with 255 in a fresh Debian root, whose
            # libraries, just written and all in the page cache, map some
            # 256 KiB more of the program's pages at start: the budget leaves
            # room for them. (The windows scattered again when a bucket is
            # too large after all are window_writer_test's.)
            ("windows scattered again", mixed_input(6000, 3, longest=2000), beside(640)),
            # Lines longer than a bucket's buffer, yet short of a window.
            ("lines longer than a bucket", mixed_input(1000, 13, longest=12000), SMALL),
            ("one line", b"x" * (2 * MIB), beside(320)),
            ("empty input", b"", "0"),
            # A pipe held whole whose line table the budget cannot hold.
            ("many short lines", b"".join(b"%d\n" % i for i in range(400000)), beside(4096)),
            # Room for the places of the lines, 4 bytes each, and little else.
            ("many short lines, a budget for their places", b"".join(b"%d\n" % i for i in range(400000)),
             beside(2048)),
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


class PeakMemoryTest(ExternalCase):
    @unittest.skipIf(SANITIZED, "the sanitizers' shadow memory, redzones and quarantine are"
                     " no part of a budget")
    def test_the_peak_stays_within_a_budget_set_outright(self):
        """A million lines of 8 bytes, under budgets from the least up to
        past the in-memory plan's: each run gives the in-memory run's bytes,
        or ends at once with 255 and the message, and its peak resident
        memory (the child's own, as the kernel counts it) stays within the
        budget: the program's pages, the threads, the count's and the
        order's buffers and the writer's batches included."""
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("no GNU time to measure the run's peak (tools/deps.sh test installs it)")
        data = b"".join(b"%07d\n" % (i * 7919 % 10000000) for i in range(1000000))
        expected = self.in_memory_output(data)
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        for mib in [8, 12, 16, 20, 24, 32]:
            with self.subTest(budget=mib):
                env = dict(os.environ, TZ="UTC", LINETOSS_MEMORY="%dM" % mib, TMPDIR=self.scratch())
                # GNU time forks a small process of its own for the run: a
                # child forked from this test would start at its peak.
                peaks = os.path.join(self.scratch(), "peak")
                result = self.run_tool("/usr/bin/time", "-f", "%M", "-o", peaks, support.binary, "in",
                                       "out", clock=CLOCK, cwd=folder, env=env, program="/usr/bin/time")
                returncode, err = result.returncode, result.stderr
                peak = int(read(peaks).split()[-1]) * 1024
                self.assertIn(returncode, (0, 255), err)
                if returncode == 0:
                    self.assertTrue(read(os.path.join(folder, "out")) == expected,
                                    "the bytes differ from the in-memory run's")
                else:
                    # GNU time adds a line of its own about the status.
                    self.assertEqual(err.split(b"Command exited")[0], BANNER + OUT_OF_MEMORY + b"\n")
                self.assertLessEqual(peak, mib * MIB, "peak %.1f MiB" % (peak / MIB))


class StreamedPlacesTest(ExternalCase):
    def test_more_lines_than_the_budget_holds_places_for(self):
        """5 million lines need 20 MB for their places: under a budget of
        18 MiB in all (12 MiB beside the program) the places are made
        through scratch files a block at a time, beside the scatter, and the
        output is still byte for byte the in-memory run's."""
        data = b"\n".join(b"%d" % i for i in range(5000000)) + b"\n"
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        reference = self.run_in(folder, "in")
        self.assertEnded(reference, 0)
        expected = reference.stdout
        self.assertEqual(len(expected), len(data))
        # (how, arguments, piped, the file the output lands in)
        ways = [("file", ["in"], False, None), ("pipe", ["/dev/stdin"], True, None),
                ("in place", ["in", "in"], False, "in")]
        for how, args, piped, target in ways:
            with self.subTest(how):
                folder = self.scratch()
                tmpdir = self.scratch()
                put(os.path.join(folder, "in"), data)
                result = self.run_in(folder, *args, memory=beside(12 * 1024), tmpdir=tmpdir,
                                     **({"input": data} if piped else {}))
                self.assertEnded(result, 0)
                out = read(os.path.join(folder, target)) if target else result.stdout
                self.assertTrue(out == expected, "%d bytes differ from the in-memory run's %d"
                                % (len(out), len(expected)))
                self.assertEqual(os.listdir(tmpdir), [])


class FaultTest(ExternalCase):
    @support.needs_root
    def test_full_scratch_folder(self):
        """A file's scratch is weighed against the folder before any is
        written; a pipe's copy, whose size is not known before it is made,
        fills the folder."""
        data = mixed_input(100000, 4)
        tmpdir = self.scratch()
        # Room for what a pipe's run reads before its copy, 7/8 of what
        # the program leaves of SMALL, but not for the copy.
        self.mount_tmpfs(tmpdir, "5m")
        # (how, arguments, standard input, weighed first)
        for how, args, stdin, weighed in [("file", ["in", "out"], None, True),
                                          ("pipe", ["/dev/stdin", "out"], "in", False),
                                          ("in place", ["in", "in"], None, True)]:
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
                if weighed:
                    self.assertEqual(result.returncode, 3)
                    self.assertRegex(result.stderr, b"^" + re.escape(BANNER) + SHORTFALL.pattern + b"\n$")
                else:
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
        process = self.start_and_wait_for_output(folder, "in", "in", memory=beside(2048), tmpdir=tmpdir)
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
        process = self.start_and_wait_for_output(folder, "in", "out", memory=beside(2048),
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


class ScratchSpaceTest(ExternalCase):
    # 400000 lines of 2.7 MB under a budget that holds their places, and
    # 3 million lines of 23 MB whose places are made through scratch too.
    SHORT = b"".join(b"%d\n" % i for i in range(400000))
    MANY = b"".join(b"%d\n" % i for i in range(3000000))
    BLOCK = 4096  # a tmpfs's unit of space

    def run_way(self, how, data, memory, tmpdir):
        """Runs `data` through scratch in `tmpdir`: from a file into a named
        output, in place (standard output opened on the input itself, which
        must then be copied first), or from a pipe. Returns the run, the
        output's bytes, and the snapshots of the files that a refused run
        must leave as they were."""
        folder = self.scratch()
        path = put(os.path.join(folder, "in"), data)
        out = put(os.path.join(folder, "out"), b"the old output\n")
        kept = [Snapshot(path), Snapshot(out)]
        if how == "in place":
            shared = os.open(path, os.O_RDWR)
            self.addCleanup(os.close, shared)
            result = self.run_in(folder, "in", memory=memory, tmpdir=tmpdir, stdout=shared)
            written = read(path)
        else:
            args = ["in", "out"] if how == "file" else ["/dev/stdin", "out"]
            result = self.run_in(folder, *args, memory=memory, tmpdir=tmpdir,
                                 **({"input": data} if how == "pipe" else {}))
            written = read(out)
        self.assertNoTemporary(folder)
        return result, written, kept

    def assertEmpty(self, tmpdir):
        self.assertEqual(os.listdir(tmpdir), [])
        usage = os.statvfs(tmpdir)
        self.assertEqual(usage.f_bfree, usage.f_blocks, "scratch space still in use")

    @support.needs_root
    def test_scratch_weighed_before_it_is_written(self):
        """Where the scratch a run needs is known and does not fit its
        folder, the run ends at once with status 3, what it needs and what
        the folder has, and leaves the output and the folder as they were;
        given a folder of just the size it names, the same run goes
        through with the bytes of the in-memory run."""
        short, many = self.SHORT, self.MANY
        n_short, n_many = short.count(b"\n"), many.count(b"\n")
        block = self.BLOCK
        # Budgets of 2 and 10 MiB beside the program: the plans have that
        # much at least, and PROGRAM_KIB more at most, the program's own
        # pages being fewer than it allows for.
        small, large = beside(2048), beside(10240)
        small_most = (2048 + PROGRAM_KIB) * KIB
        # The buckets (every line and a newline, one byte over the input at
        # most), 4 bytes a line of offsets, the last block of each file in
        # part empty, and a copy of the input for an output over it or from
        # a pipe. A bucket takes 4 KiB at least of what the scatter has
        # beside the places: so many files at most.
        held = len(short) + 1 + 4 * n_short + block
        buckets = (max(2, (small_most - 4 * n_short) // block) + 1) * block
        # The places of MANY, made beside the scatter, take their own bits
        # a line through scratch at least (a plane of each few bits).
        place_bits = (n_many - 1).bit_length()
        streamed = len(many) + 1 + 4 * n_many + block + n_many * place_bits // 8
        # (name, how, input, budget, tmpfs refused, least need, most need,
        # fits a folder of the size shown)
        rows = [
            ("file", "file", short, small, "1m", held, held + buckets, True),
            ("in place", "in place", short, small, "1m", held + len(short) + block,
             held + len(short) + block + buckets, True),
            # Copied first, what the buckets then take is weighed: they go
            # over the copy, in its file.
            ("pipe", "pipe", short, small, "3m", held + block, held + block, True),
            # What was read before the copy, 7/8 of the budget, does not fit:
            # an input far larger than any budget the plans may have here.
            ("pipe, too large for what was read", "pipe", many, small, "1m", 2 * MIB // 8 * 7,
             small_most // 8 * 7, False),
            ("places through scratch", "file", many, large, "30m", streamed,
             streamed + 40 * n_many, True),
            ("places through scratch, pipe", "pipe", many, large, "30m", streamed + block,
             streamed + block + 40 * n_many, True),
        ]
        expected = {id(data): self.in_memory_output(data) for data in (short, many)}
        for name, how, data, memory, size, least, most, fits in rows:
            with self.subTest(name):
                tmpdir = self.scratch()
                self.mount_tmpfs(tmpdir, size)
                usage = os.statvfs(tmpdir)
                free = usage.f_bavail * usage.f_frsize
                cpu = children_cpu_seconds()
                result, _, kept = self.run_way(how, data, memory, tmpdir)
                refused_cpu = children_cpu_seconds() - cpu
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertTrue(result.stderr.startswith(BANNER) and result.stderr.endswith(b"\n"))
                shown = SHORTFALL.fullmatch(result.stderr[len(BANNER):-1])
                self.assertIsNotNone(shown, result.stderr)
                self.assertEqual(shown.group(1), tmpdir.encode())
                # The folder's free space, with the copy the run made there
                # freed again, rounded down; the need rounded up.
                self.assertEqual(shown.group(3), readable(free, up=False))
                need = shown_bytes(shown.group(2))
                self.assertGreaterEqual(need, shown_bytes(readable(least, up=True)))
                self.assertLessEqual(need, shown_bytes(readable(most, up=True)))
                self.assertUnchanged(*kept)
                self.assertEmpty(tmpdir)
                if not fits:
                    continue
                # A twentieth more than the need shown: the plan, and so its
                # need, moves a little with the program's own pages, which a
                # budget set outright leaves out, and a plan whose buffers
                # change by a page can need a few hundredths more or less
                # (3M lines at 16 MiB: 71.4 MB, and 73.6 MB with 64 KiB more
                # or less). Those pages differ by a few pages from one run
                # to the next on a busy machine (73.6 MB once in 12 runs
                # beside 14 busy processors), and under the sanitizers by
                # some 100 KiB, with the addresses their runtime is given: a
                # quarter more there.
                room = self.scratch()
                self.mount_tmpfs(room, str(need + need // (4 if SANITIZED else 20)))
                cpu = children_cpu_seconds()
                result, written, _ = self.run_way(how, data, memory, room)
                run_cpu = children_cpu_seconds() - cpu
                self.assertEnded(result, 0)
                self.assertTrue(written == expected[id(data)],
                                "%d bytes differ from the in-memory run's" % len(written))
                self.assertEmpty(room)
                # Ended before the work: the count of a file or the copy of
                # a pipe, and no more.
                self.assertLess(refused_cpu, run_cpu / 2,
                                "the refused run took %.3f s, the whole run %.3f s" % (refused_cpu, run_cpu))


class ProgressLineTest(ExternalCase):
    def test_progress_line_on_a_terminal_only(self):
        """A run that takes more than a second (its piped input stalls for
        two) shows its step on a terminal, rewritten in place and erased
        at the end, so that the terminal keeps the banner alone; off a
        terminal, standard error is the banner and nothing else."""
        if shutil.which("script") is None:
            self.skipTest("no script(1) to give the run a terminal")
        data = mixed_input(80000, 12)
        half = len(data) // 2
        for name, on_terminal in [("on a terminal", True), ("not a terminal", False)]:
            with self.subTest(name):
                folder = self.scratch()
                put(os.path.join(folder, "in"), data)
                run = ("(head -c %d in; sleep 2; tail -c +%d in) | LINETOSS_MEMORY=%s TMPDIR=%s"
                       " \"$0\" /dev/stdin > out" % (half, half + 1, SMALL, self.scratch()))
                command = ["sh", "-c", run, support.binary]
                if on_terminal:
                    command = ["script", "-qfec", " ".join(shlex.quote(c) for c in command),
                               "/dev/null"]
                result = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=support.TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertSameLines(read(os.path.join(folder, "out")), data + b"\n")
                if not on_terminal:
                    self.assertEqual(result.stderr, BANNER)
                    continue
                # The terminal ends each line with CR LF.
                shown = result.stdout.replace(b"\r\n", b"\n")
                self.assertTrue(shown.startswith(BANNER), shown)
                self.assertIn(b"\rreading the input into scratch\x1b[K", shown)
                self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-80:])

    def test_progress_line_erased_when_a_signal_ends_the_run(self):
        """A run held mid-way with its progress line on a terminal (stderr
        on a pseudo-terminal), then ended by a signal, dies by the signal
        and leaves the terminal with the banner alone. Two holds: output
        into a pipe nobody reads (the run waits while writing the lines,
        its share shown), and a piped input that stops half-way while the
        output goes to a named file, which must be left as it was: past
        what the budget holds, so that it is being read into scratch."""
        data = mixed_input(80000, 13)
        signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1]
        # (name, arguments, output left unread, half the input piped)
        holds = [("output unread", ["in"], True, False),
                 ("input stalled", ["/dev/stdin", "out"], False, True)]
        for sig in signals:
            for hold, args, unread, piped in holds:
                with self.subTest(signal=signal.Signals(sig).name, hold=hold):
                    folder = self.scratch()
                    tmpdir = self.scratch()
                    put(os.path.join(folder, "in"), data)
                    old = Snapshot(put(os.path.join(folder, "out"), b"old\n"))
                    screen, status = self.signal_on_terminal(
                        folder, args, sig, tmpdir, data[:len(data) // 2] if piped else None,
                        stdout=subprocess.PIPE if unread else subprocess.DEVNULL)
                    self.assertEqual(status, -sig, screen)
                    self.assertEqual(terminal_lines(screen), [BANNER[:-1], b""], screen)
                    self.assertUnchanged(old)
                    self.assertNoTemporary(folder)
                    self.assertEqual(os.listdir(tmpdir), [])

    def signal_on_terminal(self, folder, args, sig, tmpdir, piped, stdout):
        """Runs the binary with `args` and standard error on a new
        pseudo-terminal, `piped` written to its standard input (left open)
        if given, and sends `sig` once the progress line shows. Returns
        what the terminal received, and the exit status."""
        master, slave = os.openpty()
        env = dict(os.environ, LINETOSS_MEMORY=SMALL, TMPDIR=tmpdir)
        try:
            process = support.start_tool(
                *args, cwd=folder, env=env, stderr=slave, stdout=stdout,
                stdin=subprocess.PIPE if piped is not None else subprocess.DEVNULL,
                preexec_fn=support.limit(resource.RLIMIT_CORE, 0))
        finally:
            os.close(slave)
        self.addCleanup(process.kill)
        self.addCleanup(os.close, master)
        if piped is not None:
            process.stdin.write(piped)
            process.stdin.flush()
        received = b""
        sent = False
        deadline = time.monotonic() + support.TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's other end is closed
                chunk = b""
            if not chunk:
                break
            received += chunk
            if not sent and re.search(rb"\r[a-z ]+(: \d+%)?\x1b\[K", received):
                process.send_signal(sig)
                sent = True
        self.assertTrue(sent, "no progress line shown: %r" % received)
        if process.stdin:
            process.stdin.close()
        status = process.wait(timeout=support.TIMEOUT)
        if process.stdout:
            process.stdout.close()
        return received, status


def terminal_lines(received):
    """The lines a terminal shows once it has received `received`, as far
    as a progress line goes: CR back to the line's start, ESC [ K clears
    from there, other bytes are written over what is there."""
    lines = [b""]
    column = 0
    for piece in re.split(rb"(\r\n|\n|\r|\x1b\[K)", received):
        if piece in (b"\r\n", b"\n"):
            lines.append(b"")
            column = 0
        elif piece == b"\r":
            column = 0
        elif piece == b"\x1b[K":
            lines[-1] = lines[-1][:column]
        elif piece:
            line = lines[-1]
            lines[-1] = line[:column] + piece + line[column + len(piece):]
            column += len(piece)
    return lines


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


def file_system_type(folder):
    """The type of the file system `folder` is on ("tmpfs", "ext2/ext3"),
    as stat -f names it."""
    return subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True,
                          check=True).stdout.decode().strip()


def drop_cached_pages(path):
    """Drops the cached pages of the file `path` (once written back), so that
    the next run reads it from disk and its pages are charged to the run's
    own memory cgroup."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def folder_on_disk():
    """A writable folder on disk for the files of runs in a memory cgroup:
    the system's temporary folder, else /var/tmp, else the build's folder.
    A file in memory (tmpfs) is charged to the group that wrote it and is
    never written out, and the program refuses scratch files there under a
    limit. Raises unittest.SkipTest when none of them will do."""
    for folder in dict.fromkeys([tempfile.gettempdir(), "/var/tmp",
                                 os.path.dirname(support.binary)]):
        if (os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK)
                and file_system_type(folder) not in ("tmpfs", "ramfs")):
            return folder
    raise unittest.SkipTest("no writable folder on disk for the runs in a memory cgroup")


class GroupCase(ExternalCase):
    def scratch(self, parent=None):
        """A fresh folder, in `parent` or else on disk (see folder_on_disk)."""
        return super().scratch(parent or folder_on_disk())

    def fresh_group(self, limit):
        """A new child of this process's cgroup v1 memory group, limited to
        `limit` bytes and removed when the test ends; returns a child setup
        that moves a process into it, whose `group` is the group's folder.
        Skips where that cannot be done."""
        if not support.IS_ROOT:
            self.skipTest("needs root to make a memory cgroup")
        parent = own_memory_group()
        if parent is None:
            self.skipTest("no cgroup v1 memory hierarchy holds this process")
        group = os.path.join(parent, "linetoss-test-%d-%d" % (os.getpid(), len(self._cleanups)))
        try:
            os.mkdir(group)
        except OSError as error:
            self.skipTest("cannot make a memory cgroup: %s" % error.strerror)
        self.addCleanup(os.rmdir, group)
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))

        def enter():
            support.default_signals()
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        enter.group = group
        return enter

    def hold_memory(self, enter, size):
        """Starts a process in the group of `enter` that holds `size` bytes
        of memory of its own until the test ends; returns once it does."""
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys; held = b'h' * %d; print(flush=True); sys.stdin.read()"
             % size], stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=enter)

        def stop():
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(holder.stdout.readline(), b"\n", "the holder did not start")


class RealCgroupTest(GroupCase):
    @support.needs_root
    @support.needs_plain_build
    def test_bigger_than_a_memory_cgroup(self):
        limit = 24 * MIB
        # (name, input): both beyond the budget this limit gives, about
        # 10 MB; the short lines' places (8 MB) fit it only at 4 bytes a
        # line.
        inputs = [("mixed lines", mixed_input(200000, 7)),
                  ("many short lines", b"\n".join(b"%d" % i for i in range(2000000)) + b"\n")]
        for name, data in inputs:
            self.assertGreater(len(data), limit * 3 // 4 - 8 * MIB)
            folder = self.scratch()
            put(os.path.join(folder, "in"), data)
            reference = self.run_in(folder, "in")
            self.assertEnded(reference, 0)
            for how, args in [("file", ["in", "out"]), ("in place", ["in", "in"])]:
                with self.subTest(input=name, how=how):
                    # A group of its own: what a run before left charged to
                    # a group would not count.
                    enter = self.fresh_group(limit)
                    put(os.path.join(folder, "in"), data)
                    result = self.run_in(folder, *args, preexec_fn=enter)
                    self.assertEnded(result, 0)
                    self.assertTrue(read(os.path.join(folder, args[1])) == reference.stdout)
                    with open(os.path.join(enter.group, "memory.max_usage_in_bytes")) as f:
                        self.assertLessEqual(int(f.read()), limit)


    @support.needs_root
    @support.needs_plain_build
    def test_an_input_larger_than_its_group_leaves_the_cache(self):
        """What a run in a group smaller than its input reads of it is
        dropped from the page cache at once: left there, it would only be
        pushed out by reclaim, on which every allocation of the group then
        waits. An input that fits the group's room stays cached."""
        if shutil.which("fincore") is None:
            self.skipTest("fincore (util-linux) is missing")
        limit = 16 * MIB
        folder = self.scratch()
        path = os.path.join(folder, "in")

        def numbers(count):
            return b"\n".join(b"%d" % i for i in range(count)) + b"\n"

        def cached():
            result = subprocess.run(["fincore", "-b", "-n", "-o", "RES", path],
                                    stdout=subprocess.PIPE, check=True)
            return int(result.stdout)

        # (name, input, whether it stays cached)
        cases = [("larger than the group", numbers(3000000), False),
                 ("beyond the budget, within the group", numbers(1500000), True)]
        for name, data, stays in cases:
            with self.subTest(name):
                put(path, data)
                reference = self.run_in(folder, "in")
                self.assertEnded(reference, 0)
                # Cached by this process, outside the run's group: only the
                # run can drop it.
                read(path)
                self.assertGreater(cached(), len(data) * 9 // 10)
                enter = self.fresh_group(limit)
                result = self.run_in(folder, "in", "out", preexec_fn=enter)
                self.assertEnded(result, 0)
                self.assertTrue(read(os.path.join(folder, "out")) == reference.stdout)
                if stays:
                    self.assertGreater(cached(), len(data) * 9 // 10)
                else:
                    self.assertLess(cached(), len(data) // 10)


class SharedGroupTest(GroupCase):
    @support.needs_plain_build
    def test_a_group_that_other_processes_fill(self):
        """The group's limit is shared with what its other processes hold,
        as in a container: the budget is what is left. Planned with the
        whole limit, the input is held in memory, which does not fit beside
        the holder: the run thrashes for minutes or is killed."""
        data = mixed_input(500000, 8)  # about 40 MB
        expected = self.in_memory_output(data)
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        # (how, arguments, standard input)
        ways = [("file", ["in", "out"], None), ("pipe", ["/dev/stdin", "out"], "in")]
        for how, args, stdin in ways:
            with self.subTest(how):
                enter = self.fresh_group(96 * MIB)
                self.hold_memory(enter, 56 * MIB)
                drop_cached_pages(os.path.join(folder, "in"))
                with open(os.path.join(folder, "in"), "rb") as source:
                    result = self.run_in(folder, *args, preexec_fn=enter,
                                         stdin=source if stdin else subprocess.DEVNULL)
                self.assertEnded(result, 0)
                self.assertTrue(read(os.path.join(folder, "out")) == expected)
                self.assertNoTemporary(folder)

    @support.needs_plain_build
    def test_runs_started_together(self):
        """Runs started in the same instant in one group, as xargs -P or
        parallel start them, each see the whole room free before any has
        taken its share. Each planned with it, together they would hold
        several times the limit, and the kernel would kill all but one or
        two of them. Each must end with the bytes of the run alone, or with
        the memory message and nothing written."""
        lines = 2000000  # of 8 bytes: 16 MB, beyond the budget alone in 32 MiB
        data = b"".join(b"%07d\n" % i for i in range(lines))
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        reference = self.run_in(folder, "in")
        self.assertEnded(reference, 0)
        expected = reference.stdout
        self.assertEqual(len(expected), len(data))
        for count in (4, 8):
            with self.subTest(runs=count):
                enter = self.fresh_group(32 * MIB)
                outputs = ["out%d" % i for i in range(count)]
                for name in outputs:
                    if os.path.exists(os.path.join(folder, name)):
                        os.remove(os.path.join(folder, name))
                # Each waits in a shell, already in the group, until the
                # pipe is closed, and then becomes the run.
                gate, release = os.pipe()
                env = dict(os.environ, TZ="UTC", TMPDIR=self.scratch())
                env.pop("LINETOSS_MEMORY", None)
                runs = []
                try:
                    for name in outputs:
                        runs.append(support.start_tool(
                            "-c", 'read _ <&%d; exec "$0" "$@"' % gate, support.binary, "in", name,
                            program="sh", clock=CLOCK, cwd=folder, env=env, preexec_fn=enter,
                            pass_fds=(gate,)))
                finally:
                    os.close(gate)
                    os.close(release)
                statuses = []
                for run, name in zip(runs, outputs):
                    _, stderr = run.communicate(timeout=support.TIMEOUT)
                    statuses.append(run.returncode)
                    path = os.path.join(folder, name)
                    if run.returncode == 0:
                        self.assertEqual(stderr, BANNER)
                        self.assertTrue(read(path) == expected, "%s differs from the run alone" % name)
                    elif run.returncode == 255:
                        self.assertEqual(stderr, BANNER + OUT_OF_MEMORY + b"\n")
                        self.assertFalse(os.path.exists(path), "%s written by a run that failed" % name)
                self.assertTrue(all(status in (0, 255) for status in statuses), statuses)
                self.assertIn(0, statuses)
                self.assertNoTemporary(folder)


class ScratchInMemoryTest(GroupCase):
    @support.needs_root
    def test_tmp_in_memory_sends_scratch_to_var_tmp(self):
        """With TMPDIR unset and /tmp a tmpfs, scratch goes to /var/tmp on
        disk. Each run is in a mount namespace of its own, with a 1 MiB
        tmpfs on /tmp, far too small for the scratch files, and a folder
        on disk (or a tmpfs) on /var/tmp."""
        support.mount_namespace_or_skip()
        disk = self.scratch(parent=os.path.dirname(support.binary))
        if file_system_type(disk) in ("tmpfs", "ramfs"):
            self.skipTest("the build folder is in memory")
        data = mixed_input(40000, 9)
        expected = self.in_memory_output(data)
        mount_tmp = "mount -t tmpfs -o size=1m tmpfs /tmp"
        # (name, TMPDIR, what goes on /var/tmp, status, refused for its room
        # in /tmp)
        rows = [
            ("/var/tmp on disk", None, "mount --bind \"$1\" /var/tmp", 0, False),
            ("TMPDIR set to /tmp", "/tmp", "mount --bind \"$1\" /var/tmp", 3, True),
            ("/var/tmp in memory too", None, "mount -t tmpfs tmpfs /var/tmp", 3, True),
        ]
        # The build may lie under /tmp, which the tmpfs hides: a copy of
        # the binary is run by a path relative to the folder the run starts
        # in, which stays reachable below the new mount.
        bindir = self.scratch(parent=disk)
        program = os.path.join(bindir, "linetoss")
        shutil.copy2(support.binary, program)
        for name, tmpdir, var_tmp, status, refused in rows:
            with self.subTest(name):
                folder = self.scratch(parent=disk)
                vartmp = self.scratch(parent=disk)
                put(os.path.join(folder, "in"), data)
                env = dict(os.environ, TZ="UTC", LINETOSS_MEMORY=SMALL)
                env.pop("TMPDIR", None)
                if tmpdir:
                    env["TMPDIR"] = tmpdir
                script = "%s && %s && exec \"$2\" in out" % (var_tmp, mount_tmp)
                command = support.in_mount_namespace(script, vartmp,
                                                     os.path.relpath(program, folder))
                result = self.run_tool(*command[1:], program=command[0], clock=CLOCK,
                                       cwd=folder, env=env)
                if refused:
                    self.assertEqual(result.returncode, status)
                    shown = SHORTFALL.fullmatch(result.stderr[len(BANNER):-1])
                    self.assertIsNotNone(shown, result.stderr)
                    self.assertEqual((shown.group(1), shown.group(3)), (b"/tmp", readable(MIB, up=False)))
                else:
                    self.assertEnded(result, status)
                if status == 0:
                    self.assertTrue(read(os.path.join(folder, "out")) == expected)
                else:
                    self.assertEqual(sorted(os.listdir(folder)), ["in"])
                self.assertEqual(os.listdir(vartmp), [])

    @support.needs_plain_build
    def test_scratch_in_memory_under_a_memory_cgroup(self):
        """A tmpfs's pages are charged to the group and cannot be written
        out: scratch files there as large as the input would fill the
        limit and the kernel would kill the run. It ends at once instead,
        before anything is written, LINETOSS_MEMORY or not; an input that
        fits in memory needs no scratch and runs."""
        tmpdir = self.scratch()
        self.mount_tmpfs(tmpdir, "256m")
        big = mixed_input(500000, 10)  # about 40 MB
        small = mixed_input(2000, 11)
        folder = self.scratch()
        put(os.path.join(folder, "big"), big)
        put(os.path.join(folder, "small"), small)
        refused = support.write_error(tmpdir, 0).rsplit(b": ", 1)[0] + (
            b": the folder is in memory under a memory limit; set TMPDIR to a folder on disk")
        # (name, input, from a pipe, LINETOSS_MEMORY, status)
        rows = [("file", "big", False, None, 3),
                ("pipe", "big", True, None, 3),
                ("budget set outright", "big", False, "16M", 3),
                ("fits in memory", "small", False, None, 0)]
        for name, source, piped, memory, status in rows:
            with self.subTest(name):
                enter = self.fresh_group(24 * MIB)
                put(os.path.join(folder, "out"), b"old\n")
                before = Snapshot(os.path.join(folder, "out"))
                args = ["/dev/stdin" if piped else source, "out"]
                with open(os.path.join(folder, source), "rb") as stdin:
                    result = self.run_in(folder, *args, memory=memory, tmpdir=tmpdir,
                                         stdin=stdin if piped else subprocess.DEVNULL,
                                         preexec_fn=enter)
                if status == 0:
                    self.assertEnded(result, 0)
                    self.assertTrue(read(os.path.join(folder, "out")) == self.in_memory_output(small))
                else:
                    self.assertEnded(result, status, refused)
                    self.assertUnchanged(before)
                self.assertNoTemporary(folder)
                self.assertEqual(os.listdir(tmpdir), [])


class AddressLimitTest(ExternalCase):
    @support.needs_plain_build
    def test_limits_that_shuf_fits_under(self):
        """Address-space and data limits count what is mapped: the input's
        mapping, the stacks of the threads. A limit that shuf runs under
        gives the bytes of the unlimited run, through fewer threads or the
        external plan."""
        data = mixed_input(250000, 12)  # about 20 MB
        expected = self.in_memory_output(data)
        folder = self.scratch()
        put(os.path.join(folder, "in"), data)
        # (name, limit, bytes)
        rows = [("address space, a little above the input", resource.RLIMIT_AS, 64 * MIB),
                ("address space, room for the input twice", resource.RLIMIT_AS, 96 * MIB),
                ("data, a little above the input", resource.RLIMIT_DATA, 48 * MIB)]
        for name, kind, size in rows:
            with self.subTest(name):
                shuf = subprocess.run(["shuf", "in"], cwd=folder, capture_output=True,
                                      preexec_fn=support.limit(kind, size))
                self.assertEqual(shuf.returncode, 0, "shuf does not fit either: %r" % shuf.stderr)
                for how, args in [("to a file", ["in", "out"]), ("in place", ["in", "in"])]:
                    put(os.path.join(folder, "in"), data)
                    result = self.run_in(folder, *args, preexec_fn=support.limit(kind, size))
                    self.assertEnded(result, 0)
                    self.assertTrue(read(os.path.join(folder, args[1])) == expected, how)
                    self.assertNoTemporary(folder)


if __name__ == "__main__":
    support.main()
