#!/usr/bin/env python3
"""Fault tests of the linetoss binary: full and read-only file systems,
file-size and memory limits, signals, an input that shrinks while it is
read, broken or closed standard streams, modes, owners and links.

Each case runs in its own scratch folder and checks the exit status (or the
signal that ended the process), standard error, and the bytes of every file
involved: a target that must survive is compared byte for byte, and no
temporary ".linetoss-*" file may be left behind.

Several cases mount file systems, change owners or run as "nobody"; they
are skipped when not run as root.

Usage: fault_test.py PATH_TO_LINETOSS
"""
import errno
import os
import resource
import signal
import stat
import subprocess
import sys
import threading
import time

import support
from support import (BANNER, MIB, OUT_OF_MEMORY, SHRANK, TIMEOUT, IS_ROOT,
                     Snapshot, default_signals, limit, line_counts, needs_plain_build,
                     needs_root, numbered_lines, put, read, read_error, reason,
                     repeated_counts, start_tool, stdout_error, write_error, write_repeated)


class FaultCase(support.ToolCase):
    SCRATCH_PREFIX = "linetoss-fault-"


@needs_root
class FullFileSystemTest(FaultCase):
    def test_no_space_left(self):
        small = numbered_lines(25000)       # 600 KB: fits, but its copy does not
        large = numbered_lines(90000)       # 2 MB: more than the file system holds
        # (label, input, where the output goes)
        rows = [
            ("in place", "mounted", "same"),
            ("new file", "outside", "new"),
            ("existing file", "outside", "existing"),
        ]
        for label, source, target in rows:
            with self.subTest(label):
                root = self.scratch()
                mnt = self.folder(root, "small")
                self.mount_tmpfs(mnt, "1m")
                if source == "mounted":
                    put(os.path.join(mnt, "data"), small)
                    args = ["data", "data"]
                    name = "data"
                else:
                    put(os.path.join(root, "data"), large)
                    name = os.path.join(mnt, "out")
                    args = [os.path.join(root, "data"), name]
                    if target == "existing":
                        put(name, b"the old contents\n", 0o640)
                watched = [Snapshot(p) for p in (os.path.join(mnt, "data"), os.path.join(
                    root, "data"), os.path.join(mnt, "out")) if os.path.exists(p)]

                result = self.run_tool(*args, cwd=mnt)

                self.assertEnded(result, 3, write_error(name, errno.ENOSPC))
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(*watched)
                self.assertNoTemporary(mnt)
                if target == "new":
                    self.assertFalse(os.path.exists(name), "a failed run created the output")
                self.assertEqual(sorted(os.listdir(mnt)), sorted(
                    os.path.basename(s.path) for s in watched if s.path.startswith(mnt)))


class FileSizeLimitTest(FaultCase):
    def test_write_beyond_the_limit(self):
        data = numbered_lines(10000)        # 240 KB, written before the limit applies
        cap = 64 * 1024
        # (label, output argument, standard output redirected to a file)
        rows = [
            ("in place", "data", False),
            ("new file", "new", False),
            ("existing file", "old", False),
            ("standard output to a file", None, True),
        ]
        for label, target, to_file in rows:
            with self.subTest(label):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                put(os.path.join(root, "old"), b"old\n", 0o600)
                watched = [Snapshot(os.path.join(root, n)) for n in ("data", "old")]
                args = ["data"] + ([target] if target else [])
                with open(os.path.join(root, "stdout"), "wb") as sink:
                    result = self.run_tool(*args, cwd=root, preexec_fn=limit(
                        resource.RLIMIT_FSIZE, cap), stdout=sink if to_file else subprocess.PIPE)

                if to_file:
                    self.assertEnded(result, 3, stdout_error(errno.EFBIG))
                    self.assertLessEqual(os.path.getsize(os.path.join(root, "stdout")), cap)
                else:
                    self.assertEnded(result, 3, write_error(target, errno.EFBIG))
                    self.assertEqual(result.stdout, b"")
                self.assertUnchanged(*watched)
                self.assertNoTemporary(root)
                self.assertFalse(os.path.exists(os.path.join(root, "new")))


class SignalTest(FaultCase):
    # The signals that end the run, by a user, a timer or a CPU limit.
    SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
               signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGUSR1,
               signal.SIGUSR2]

    def test_signal_while_reading(self):
        """Held reading a pipe that stays open: the process dies by the
        signal and the existing output is untouched."""
        for sig in self.SIGNALS:
            with self.subTest(signal.Signals(sig).name):
                root = self.scratch()
                target = put(os.path.join(root, "out"), b"keep me\n", 0o640)
                before = Snapshot(target)
                proc = start_tool("/dev/stdin", "out", cwd=root, stdin=subprocess.PIPE,
                                  preexec_fn=limit(resource.RLIMIT_CORE, 0))
                try:
                    proc.stdin.write(numbered_lines(1000))
                    proc.stdin.flush()
                    banner = b""
                    while len(banner) < len(BANNER):
                        chunk = os.read(proc.stderr.fileno(), len(BANNER) - len(banner))
                        if not chunk:
                            break
                        banner += chunk
                    self.assertEqual(banner, BANNER)
                    time.sleep(0.05)
                    self.assertIsNone(proc.poll(), "finished without the end of its input")
                    proc.send_signal(sig)
                    proc.wait(timeout=TIMEOUT)
                    rest = proc.stderr.read()
                finally:
                    proc.kill()
                    proc.wait()
                    for pipe in (proc.stdin, proc.stdout, proc.stderr):
                        pipe.close()

                self.assertEqual((proc.returncode, rest), (-sig, b""))
                self.assertUnchanged(before)
                self.assertNoTemporary(root)

    def test_signal_while_writing(self):
        """The signal arrives once the temporary file exists: a file made
        without a name goes with the process, even by SIGKILL, and the
        process dies by the signal."""
        root = self.scratch()
        signals = list(self.SIGNALS)
        if anonymous_files(root):
            signals.append(signal.SIGKILL)
        else:
            print("the scratch file system makes no file without a name (O_TMPFILE): "
                  "SIGKILL not tried", file=sys.stderr)
        self.check_signals_while_writing(root, [(sig, False) for sig in signals], named=False)

    @needs_root
    def test_signal_while_writing_a_named_file(self):
        """Where the temporary file must have a name (no O_TMPFILE, or no
        /proc to name it through later: its folder of descriptors is hidden
        here), the handler removes it before the process dies by the
        signal. A signal that the caller ignores stays ignored: the run
        then completes."""
        support.mount_namespace_or_skip()
        trial = subprocess.run(named_temporary_command("true"), capture_output=True,
                               timeout=TIMEOUT)
        if trial.returncode != 0:
            self.skipTest("cannot hide /proc/PID/fd in a mount namespace: %s"
                          % trial.stderr.decode().strip())
        rows = [(sig, False) for sig in self.SIGNALS]
        rows += [(signal.SIGHUP, True), (signal.SIGUSR1, True)]
        self.check_signals_while_writing(self.scratch(), rows, named=True)

    def check_signals_while_writing(self, root, rows, named):
        """Runs the binary on 64 MiB once for each (signal, ignored by the
        caller) row, sending the signal as soon as it writes into the
        output's folder, through a named temporary file when `named`."""
        block = numbered_lines(65536, width=16)
        data = os.path.join(root, "data")
        copies = write_repeated(data, block, 64 * MIB)
        for sig, ignored in rows:
            name = signal.Signals(sig).name + (" ignored" if ignored else "")
            with self.subTest(name):
                caught = False
                for attempt in range(4):
                    folder = self.folder(root, "%s-%d" % (name.replace(" ", "-"), attempt))
                    target = put(os.path.join(folder, "out"), b"keep me\n", 0o640)
                    before = Snapshot(target)
                    command = [support.binary, data, target]
                    if named:
                        command = named_temporary_command(*command)
                    # No core dump from SIGQUIT or SIGXCPU.
                    proc = start_tool(*command[1:], program=command[0],
                                      preexec_fn=child_setup(ignored=[sig] if ignored else []))
                    sent = False
                    # The file without a name that the binary tries first,
                    # and drops at once where /proc cannot name it, may be
                    # seen on its own for an instant: the named one must
                    # follow it.
                    unnamed = None
                    deadline = time.monotonic() + TIMEOUT
                    while proc.poll() is None and time.monotonic() < deadline:
                        held = support.held_files(proc.pid, folder)
                        if held:
                            if named and not any(n.startswith(support.TEMP_PREFIX)
                                                 for n in held):
                                unnamed = held
                                time.sleep(0.0005)
                                continue
                            proc.send_signal(sig)
                            sent = True
                            break
                        time.sleep(0.0005)
                    out, err = proc.communicate(timeout=TIMEOUT)
                    if named and not sent:
                        self.assertIsNone(unnamed,
                                          "the temporary file has no name: %s" % unnamed)

                    self.assertEqual(out, b"")
                    self.assertNoTemporary(folder)
                    if ignored:
                        if not sent:
                            continue
                        self.assertEqual((proc.returncode, err), (0, BANNER))
                        self.assertEqual(line_counts(read(target)),
                                         repeated_counts(block, copies))
                        caught = True
                        break
                    if sent and proc.returncode == -sig and not before.changes():
                        self.assertEqual(err, BANNER)
                        caught = True
                        break
                    # Missed the window: the run must then have ended as a
                    # complete run, or died only after the rename.
                    self.assertIn(proc.returncode, (0, -sig), err)
                    self.assertEqual(line_counts(read(target)),
                                     repeated_counts(block, copies))
                if not caught:
                    self.skipTest("never caught the program while it was writing")


def named_temporary_command(*command):
    """`command` in a mount namespace of its own where the folder of its
    descriptors in /proc is hidden under an empty tmpfs, so that a file
    made without a name could never be given one: the binary then makes
    its temporary file with a name. The process keeps its id."""
    return support.in_mount_namespace(
        'mount -t tmpfs -o size=4k,mode=0500 linetoss-test /proc/$$/fd && exec "$@"', *command)


def child_setup(ignored=()):
    """Child setup: default signals, no core dump, and the signals
    `ignored` set to be ignored, as nohup does."""
    def apply():
        limit(resource.RLIMIT_CORE, 0)()
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)
    return apply


def anonymous_files(folder):
    """Whether the file system of `folder` makes files without a name."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


class ShrinkingInputTest(FaultCase):
    def test_input_truncated_while_read(self):
        """The input is cut to half its size as soon as the program has it
        mapped, and at later moments: either the run completes with every
        original line, or it fails with the read error and writes nothing
        of the damaged block."""
        root = self.scratch()
        block = numbered_lines(16384, width=64)
        # (delay after the input is mapped, output to standard output)
        rows = [(0.0, False), (0.0, True), (0.03, False), (0.1, True), (0.2, False)]
        outcomes = []
        for delay, to_stdout in rows:
            with self.subTest(delay=delay, to_stdout=to_stdout):
                folder = self.folder(root, "run-%d" % len(outcomes))
                data = os.path.join(folder, "data")
                copies = write_repeated(data, block, 128 * MIB)
                size = os.path.getsize(data)
                target = put(os.path.join(folder, "out"), b"keep me\n")
                before = Snapshot(target)
                sink_path = os.path.join(folder, "stdout")
                args = [data] if to_stdout else [data, target]
                with open(sink_path, "wb") as sink:
                    proc = start_tool(*args, stdout=sink)
                    mapped = self.wait_for_mapping(proc, os.path.realpath(data))
                    if mapped:
                        time.sleep(delay)
                        os.truncate(data, size // 2 + 7)
                    err = proc.communicate(timeout=TIMEOUT)[1]
                outcomes.append(proc.returncode)
                written = read(sink_path)

                self.assertIn(proc.returncode, (0, 2), err)
                self.assertNoTemporary(folder)
                if proc.returncode == 0:
                    self.assertEqual(err, BANNER)
                    result = written if to_stdout else read(target)
                    self.assertEqual(line_counts(result), repeated_counts(block, copies))
                    continue
                self.assertEqual(err, BANNER + read_error(data, SHRANK) + b"\n")
                self.assertUnchanged(before)
                if to_stdout:
                    # What went out before the damage was seen is whole
                    # input lines: never the zeros read past the new end.
                    known = set(line_counts(block))
                    pieces = written.split(b"\n")
                    if pieces[-1] == b"":
                        pieces.pop()
                    self.assertNotIn(b"\0", written)
                    self.assertEqual([p for p in pieces if p not in known], [])
                else:
                    self.assertEqual(written, b"")
        self.assertIn(2, outcomes, "no run saw its input shrink: the test did not test")

    @staticmethod
    def wait_for_mapping(proc, path):
        maps = "/proc/%d/maps" % proc.pid
        while proc.poll() is None:
            try:
                with open(maps) as f:
                    if path in f.read():
                        return True
            except OSError:
                return False
            time.sleep(0.0002)
        return False


class ChangedInputTest(FaultCase):
    def test_input_overwritten_while_the_output_is_written(self):
        """The run is stopped once some of its output is out, the middle of
        the input is overwritten in place (same size, other lines), and the
        run goes on: it must end with the read error, not with lines that
        are neither the old ones nor the new, and a named output must be
        left as it was."""
        root = self.scratch()
        block = numbered_lines(16384, width=64)
        # (label, output argument or None for standard output)
        rows = [("into a file", "out"), ("to standard output", None)]
        for label, target in rows:
            with self.subTest(label):
                for attempt in range(4):
                    folder = self.folder(root, "%s-%d" % (label.replace(" ", "-"), attempt))
                    data = os.path.join(folder, "data")
                    write_repeated(data, block, 64 * MIB)
                    size = os.path.getsize(data)
                    out = put(os.path.join(folder, "out"), b"keep me\n")
                    before = Snapshot(out)
                    args = [data] + ([out] if target else [])
                    with open(os.path.join(folder, "stdout"), "wb") as sink:
                        proc = start_tool(*args, stdout=sink, preexec_fn=on_one_processor)
                    stopped = support.stop_once_written(proc, 4 * MIB)
                    if stopped:
                        support.overwrite(data, size // 4, b"another line\n" * (size // 2 // 13))
                        proc.send_signal(signal.SIGCONT)
                    err = proc.communicate(timeout=TIMEOUT)[1]
                    if not stopped:
                        self.assertEqual((proc.returncode, err), (0, BANNER))
                        continue
                    self.assertEqual((proc.returncode, err),
                                     (2, BANNER + read_error(data, support.CHANGED) + b"\n"))
                    self.assertUnchanged(before)
                    self.assertNoTemporary(folder)
                    break
                else:
                    self.skipTest("never stopped the program while it was writing")


def on_one_processor():
    """Child setup: default signals, and one processor, so that the run
    writes slowly enough to be stopped part of the way."""
    default_signals()
    os.sched_setaffinity(0, [sorted(os.sched_getaffinity(0))[0]])


class StandardOutputTest(FaultCase):
    def test_unwritable_standard_output(self):
        def closed_stdout():
            default_signals()
            os.close(1)

        root = self.scratch()
        put(os.path.join(root, "data"), numbered_lines(100))
        before = Snapshot(os.path.join(root, "data"))
        with open("/dev/full", "wb") as full:
            # (label, stdout, child setup, error)
            rows = [
                ("closed", None, closed_stdout, errno.EBADF),
                ("/dev/full", full, default_signals, errno.ENOSPC),
            ]
            for label, sink, setup, code in rows:
                with self.subTest(label):
                    result = self.run_tool("data", cwd=root, stdout=sink, preexec_fn=setup)
                    self.assertEnded(result, 3, stdout_error(code))
                    self.assertUnchanged(before)
                    self.assertEqual(sorted(os.listdir(root)), ["data"])

    def test_broken_pipe(self):
        """The reader goes away, before the start or part-way: the process
        ends by SIGPIPE (or reports the broken pipe) and never hangs."""
        root = self.scratch()
        put(os.path.join(root, "data"), numbered_lines(400000))   # 9.6 MB
        for reader_reads in (0, 65536):
            with self.subTest(reader_reads=reader_reads):
                read_end, write_end = os.pipe()
                if reader_reads == 0:
                    os.close(read_end)
                proc = start_tool("data", cwd=root, stdout=write_end)
                os.close(write_end)
                if reader_reads:
                    got = b""
                    while len(got) < reader_reads:
                        chunk = os.read(read_end, reader_reads - len(got))
                        self.assertNotEqual(chunk, b"", "output ended early")
                        got += chunk
                    os.close(read_end)
                try:
                    err = proc.communicate(timeout=30)[1]
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    self.fail("still running after its reader went away")
                if proc.returncode == 3:
                    self.assertEqual(err, BANNER + stdout_error(errno.EPIPE) + b"\n")
                else:
                    self.assertEqual((proc.returncode, err), (-signal.SIGPIPE, BANNER))
                self.assertEqual(sorted(os.listdir(root)), ["data"])


class ClosedDescriptorsTest(FaultCase):
    def test_started_without_standard_descriptors(self):
        """Started with 0, 1 and 2 closed: the files the program opens must
        not take their places, or the banner would land in them."""
        data = numbered_lines(5000)
        # (label, output argument, output existed)
        rows = [("new output", "out", False), ("existing output", "out", True),
                ("in place", "data", True)]
        for label, target, existed in rows:
            with self.subTest(label):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                if existed and target != "data":
                    put(os.path.join(root, target), b"old\n")
                before = Snapshot(os.path.join(root, "data"))
                result = subprocess.run(
                    ["sh", "-c", 'exec "$0" "$@" 0<&- 1>&- 2>&-',
                     *support.command("data", target)],
                    cwd=root, timeout=TIMEOUT, capture_output=True, preexec_fn=default_signals)

                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"", b""))
                output = read(os.path.join(root, target))
                self.assertNotIn(b"LINETOSS", output)
                self.assertSameLines(output, data)
                if target != "data":
                    self.assertUnchanged(before)
                self.assertNoTemporary(root)


@needs_root
class ReadOnlyTargetTest(FaultCase):
    def test_target_that_may_not_be_written(self):
        """As nobody, in a folder nobody may write: a target whose mode
        forbids writing is neither replaced nor written."""
        data = numbered_lines(1000)
        for target in ("data", "other"):
            with self.subTest(target):
                folder = self.nobody_folder("open")
                put(os.path.join(folder, "data"), data, 0o444)
                put(os.path.join(folder, "other"), b"old\n", 0o444)
                self.give_to_nobody(folder)
                snaps = [Snapshot(os.path.join(folder, n)) for n in ("data", "other")]
                result = self.run_as_nobody("data", target, cwd=folder)
                self.assertEnded(result, 3, write_error(target, errno.EACCES))
                self.assertUnchanged(*snaps)
                self.assertNoTemporary(folder)


@needs_root
class ReadOnlyDirectoryTest(FaultCase):
    def test_directory_forbids_a_temporary_file(self):
        """As nobody, in a folder of nobody's that nobody may not write: a
        writable target is written directly."""
        data = numbered_lines(120000)       # 2.9 MB: many pages to lose
        # (label, output argument, error)
        rows = [("in place", "data", None), ("other existing file", "other", None),
                ("new file", "new", errno.EACCES)]
        for label, target, code in rows:
            with self.subTest(label):
                folder = self.nobody_folder("locked")
                for name, contents in (("data", data), ("other", b"old\n")):
                    put(os.path.join(folder, name), contents, 0o644)
                self.give_to_nobody(folder, 0o555)
                snaps = {n: Snapshot(os.path.join(folder, n)) for n in ("data", "other")}

                result = self.run_as_nobody("data", target, cwd=folder)

                self.assertNoTemporary(folder)
                if code is not None:
                    self.assertEnded(result, 3, write_error(target, code))
                    self.assertUnchanged(*snaps.values())
                    self.assertEqual(sorted(os.listdir(folder)), ["data", "other"])
                    continue
                self.assertEnded(result, 0)
                self.assertEqual(result.stdout, b"")
                self.assertSameLines(read(os.path.join(folder, target)), data)
                now = os.stat(os.path.join(folder, target))
                old = snaps[target].meta
                self.assertEqual((stat.S_IMODE(now.st_mode), now.st_uid, now.st_gid, now.st_ino),
                                 (old[1], old[2], old[3], old[4]))
                if target != "data":
                    self.assertUnchanged(snaps["data"])

    @needs_plain_build
    def test_in_place_beyond_memory_copies_to_scratch(self):
        """In place in such a folder the input must first be copied; when it
        does not fit in memory, it is copied to a scratch file instead, and
        the file ends up shuffled. With descriptor 2 closed at the start,
        nothing may land in the file, which would otherwise be opened where
        standard error was."""
        folder = self.nobody_folder("locked")
        block = numbered_lines(64, width=1024)
        copies = write_repeated(os.path.join(folder, "data"), block, 120 * MIB)
        self.give_to_nobody(folder, 0o555)
        for closed in ((), (2,), (0, 1, 2)):
            def setup():
                limit(resource.RLIMIT_AS, 200 * MIB)()
                for fd in closed:
                    os.close(fd)

            with self.subTest(closed=closed):
                result = self.run_as_nobody("data", "data", cwd=folder, preexec_fn=setup)
                self.assertEqual((result.returncode, result.stderr),
                                 (0, b"" if 2 in closed else BANNER))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(line_counts(read(os.path.join(folder, "data"))),
                                 repeated_counts(block, copies))
                self.assertEqual(os.listdir(folder), ["data"])

    def test_in_place_beyond_memory_put_back_when_the_run_fails(self):
        """Written in place, the target is truncated before the output goes
        in: a run that then fails (here by a signal halfway through the
        output, where the handlers end it) puts back what the file held,
        from the copy it shuffles, and leaves no scratch."""
        folder = self.nobody_folder("locked")
        path = os.path.join(folder, "data")
        write_repeated(path, numbered_lines(64, width=1024), 48 * MIB)
        original = read(path)
        self.give_to_nobody(folder, 0o555)
        who = support.nobody()

        def one_processor():
            # Slow enough to be caught halfway.
            support.default_signals()
            os.sched_setaffinity(0, [sorted(os.sched_getaffinity(0))[0]])

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = support.start_tool("data", "data", cwd=folder, program=who.program,
                                          user=who.uid, group=who.gid, extra_groups=[],
                                          env=dict(os.environ, LINETOSS_MEMORY="16M"),
                                          preexec_fn=one_processor, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                # Caught once the output is going in: the target shorter than
                # it was, but not empty.
                deadline = time.monotonic() + support.TIMEOUT
                caught = False
                while proc.poll() is None and time.monotonic() < deadline:
                    if 0 < os.stat(path).st_size < len(original):
                        proc.send_signal(sig)
                        caught = True
                        break
                    time.sleep(0.0005)
                proc.wait(timeout=support.TIMEOUT)
                if not caught:
                    self.skipTest("the run ended before its output was halfway in")
                self.assertEqual(proc.returncode, -sig)
                self.assertTrue(read(path) == original, "the target was not put back")
                self.assertEqual(os.listdir(folder), ["data"])

    def test_read_only_mount(self):
        """Neither a temporary file nor the target itself can be written."""
        root = self.scratch()
        mnt = self.folder(root, "ro")
        self.mount_tmpfs(mnt, "4m")
        put(os.path.join(mnt, "data"), numbered_lines(1000))
        remount = subprocess.run(["mount", "-o", "remount,ro", mnt], capture_output=True)
        self.assertEqual(remount.returncode, 0, remount.stderr)
        before = Snapshot(os.path.join(mnt, "data"))
        for label, target in (("in place", "data"), ("new file", "new")):
            with self.subTest(label):
                result = self.run_tool("data", target, cwd=mnt)
                self.assertEnded(result, 3, write_error(target, errno.EROFS))
                self.assertUnchanged(before)
                self.assertEqual(os.listdir(mnt), ["data"])


class MemoryLimitTest(FaultCase):
    LIMIT = 200 * MIB

    @needs_plain_build
    def test_out_of_memory(self):
        root = self.scratch()
        write_repeated(os.path.join(root, "huge"), b"a\n" * 65536, 300 * MIB)
        write_repeated(os.path.join(root, "many"), b"a\n" * 65536, 128 * MIB)
        # (label, input, output argument, refused)
        rows = [
            ("input larger than the limit", "huge", "out", True),
            # Far more lines than the table, or their places, can hold: the
            # places are made a few bits of each at a time.
            ("more lines than the table can hold", "many", "out", False),
        ]
        for label, source, target, refused in rows:
            with self.subTest(label):
                out = put(os.path.join(root, "out"), b"keep me\n", 0o640)
                watched = [Snapshot(out), Snapshot(os.path.join(root, source))]
                result = self.run_tool(source, target, cwd=root,
                                       preexec_fn=limit(resource.RLIMIT_AS, self.LIMIT))
                if refused:
                    self.assertEnded(result, 255, OUT_OF_MEMORY)
                    self.assertUnchanged(*watched)
                else:
                    self.assertEnded(result, 0)
                    # Every line is the same: whatever the order, the bytes.
                    self.assertEqual(read(out), read(os.path.join(root, source)))
                self.assertEqual(result.stdout, b"")
                self.assertNoTemporary(root)

    @needs_root
    def test_endless_input_fills_the_scratch_folder(self):
        """Past the budget an input goes to scratch files; one without end
        fills their folder, which is reported, and nothing is written."""
        root = self.scratch()
        tmpdir = self.folder(root, "scratch")
        self.mount_tmpfs(tmpdir, "4m")
        for label, target in (("to a file", "out"), ("to standard output", None)):
            with self.subTest(label):
                out = put(os.path.join(root, "out"), b"keep me\n", 0o640)
                watched = Snapshot(out)
                args = ["/dev/zero"] + ([target] if target else [])
                result = self.run_tool(*args, cwd=root,
                                       env=dict(os.environ, TMPDIR=tmpdir, LINETOSS_MEMORY="4M"))
                self.assertEnded(result, 3, write_error(tmpdir, errno.ENOSPC))
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(watched)
                self.assertNoTemporary(root)
                self.assertEqual(os.listdir(tmpdir), [])


class ModesAndLinksTest(FaultCase):
    def test_new_file_mode_follows_umask(self):
        data = numbered_lines(300)
        for mask in (0o002, 0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                result = self.run_tool("data", "new", cwd=root, umask=mask)
                self.assertEnded(result, 0)
                new = os.path.join(root, "new")
                self.assertEqual(oct(stat.S_IMODE(os.stat(new).st_mode)), oct(0o664 & ~mask))
                self.assertSameLines(read(new), data)
                self.assertNoTemporary(root)

    def test_replaced_file_keeps_mode_and_owner(self):
        data = numbered_lines(300)
        owner = support.nobody_ids()
        # Only root may replace a file that its mode keeps from writing.
        for mode in (0o600, 0o640, 0o755) + ((0o444,) if IS_ROOT else ()):
            with self.subTest(mode=oct(mode)):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                old = put(os.path.join(root, "old"), b"old\n", mode)
                if IS_ROOT:
                    os.chown(old, *owner)
                before = os.stat(old)
                result = self.run_tool("data", "old", cwd=root, umask=0o077)
                self.assertEnded(result, 0)
                now = os.stat(old)
                self.assertEqual((oct(stat.S_IMODE(now.st_mode)), now.st_uid, now.st_gid),
                                 (oct(mode), before.st_uid, before.st_gid))
                self.assertSameLines(read(old), data)
                self.assertNoTemporary(root)

    def test_symbolic_link_target(self):
        """The file a link leads to is replaced; the link stays a link."""
        data = numbered_lines(300)
        # (label, links from the named path on: each is the text of a link)
        rows = [
            ("relative link to another folder", ["../real/file"]),
            ("absolute link", ["<root>/real/file"]),
            ("chain of two links", ["second", "../real/file"]),
        ]
        for label, chain in rows:
            with self.subTest(label):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                real = self.folder(root, "real")
                links = self.folder(root, "links")
                file = put(os.path.join(real, "file"), b"old\n", 0o640)
                names = ["link"] + [c for c in chain[:-1]]
                texts = [c.replace("<root>", root) for c in chain]
                for name, text in zip(names, texts):
                    os.symlink(text, os.path.join(links, name))

                result = self.run_tool("data", "links/link", cwd=root)

                self.assertEnded(result, 0)
                for name, text in zip(names, texts):
                    self.assertEqual(os.readlink(os.path.join(links, name)), text)
                self.assertEqual(oct(stat.S_IMODE(os.stat(file).st_mode)), oct(0o640))
                self.assertSameLines(read(file), data)
                self.assertEqual(sorted(os.listdir(links)), sorted(names))
                self.assertEqual(os.listdir(real), ["file"])

    def test_special_file_targets(self):
        """Non-regular targets are written as they are, never replaced."""
        data = numbered_lines(3000)
        root = self.scratch()
        put(os.path.join(root, "data"), data)
        null_before = os.stat("/dev/null")
        try:
            result = self.run_tool("data", "/dev/null", cwd=root)
            self.assertEnded(result, 0)
            self.assertEqual(result.stdout, b"")
        finally:
            now = os.lstat("/dev/null")
            if not stat.S_ISCHR(now.st_mode) or now.st_rdev != null_before.st_rdev:
                os.unlink("/dev/null")
                os.mknod("/dev/null", 0o666 | stat.S_IFCHR, null_before.st_rdev)
                os.chmod("/dev/null", 0o666)
                self.fail("/dev/null was replaced by a regular file")
        self.assertNoTemporary("/dev")

        with self.subTest("/dev/stdout"):
            result = self.run_tool("data", "/dev/stdout", cwd=root)
            self.assertEnded(result, 0)
            self.assertSameLines(result.stdout, data)

        with self.subTest("named pipe"):
            fifo = os.path.join(root, "fifo")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(read(fifo)))
            reader.start()
            try:
                result = self.run_tool("data", "fifo", cwd=root)
            finally:
                reader.join(5)
                if reader.is_alive():
                    # Unblocks a reader still waiting for a writer.
                    try:
                        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    except OSError:
                        pass
                    reader.join(TIMEOUT)
            self.assertEnded(result, 0)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            self.assertSameLines(got[0], data)
        self.assertNoTemporary(root)


class BadPathTest(FaultCase):
    def test_paths_that_cannot_be_used(self):
        data = numbered_lines(100)
        # (label, input, output, status, message)
        rows = [
            ("output is a directory", "data", "folder", 3, write_error("folder", errno.EISDIR)),
            ("output in a missing directory", "data", "missing/out", 3,
             write_error("missing/out", errno.ENOENT)),
            ("input is a directory", "folder", "out", 2,
             read_error("folder", reason(errno.EISDIR))),
        ]
        for label, source, target, status, message in rows:
            with self.subTest(label):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                put(os.path.join(root, "out"), b"keep me\n")
                self.folder(root, "folder")
                before = [Snapshot(os.path.join(root, n)) for n in ("data", "out")]

                result = self.run_tool(source, target, cwd=root)

                self.assertEnded(result, status, message)
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(*before)
                self.assertEqual(sorted(os.listdir(root)), ["data", "folder", "out"])
                self.assertEqual(os.listdir(os.path.join(root, "folder")), [])


if __name__ == "__main__":
    support.main()
