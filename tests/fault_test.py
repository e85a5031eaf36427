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
import collections
import errno
import os
import pwd
import grp
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
BANNER = b"LINETOSS v0.4b by the linetoss developers\n"
OUT_OF_MEMORY = b"Virtual memory exceeded in `new'"
SHRANK = b"the file shrank while it was read"
TEMP_PREFIX = ".linetoss-"
TIMEOUT = 60
MIB = 1 << 20

IS_ROOT = os.geteuid() == 0
needs_root = unittest.skipUnless(
    IS_ROOT, "needs root: mounts file systems, changes owners or drops to nobody")
# A sanitizer build reserves far more address space than any limit that
# would show the program's own handling of memory exhaustion.
needs_plain_build = unittest.skipIf(
    os.environ.get("LINETOSS_SANITIZED") == "1",
    "address-space limits cannot be tested under the sanitizers")


def reason(code):
    return os.strerror(code).encode()


def write_error(name, code):
    return b'Error writing file "%s": %s' % (name.encode(), reason(code))


def stdout_error(code):
    return b"Error writing standard output: " + reason(code)


def read_error(name, why):
    return b'Error reading file "%s": %s' % (name.encode(), why)


def numbered_lines(count, width=24, tag=b"line"):
    """`count` distinct lines of `width` bytes each, newline included."""
    return b"".join(b"%s %0*d\n" % (tag, width - len(tag) - 2, i) for i in range(count))


def line_counts(data):
    """The lines of `data` as a multiset; shuffled output always ends every
    line with a newline, so `data` must too."""
    if not data:
        return collections.Counter()
    assert data.endswith(b"\n"), "output does not end with a newline: %r" % data[-40:]
    return collections.Counter(data[:-1].split(b"\n"))


def write_repeated(path, block, size):
    """Writes `block` over and over until the file holds at least `size`
    bytes; returns how many copies were written."""
    copies = -(-size // len(block))
    with open(path, "wb") as f:
        for _ in range(copies):
            f.write(block)
    return copies


def repeated_counts(block, copies):
    return collections.Counter({line: copies for line in line_counts(block)})


def default_signals():
    """Child setup: the signals under test take their default action even
    when the test runner was started with some of them ignored."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


def limit(kind, value):
    def apply():
        default_signals()
        resource.setrlimit(kind, (value, value))
    return apply


class Snapshot:
    """Everything about a file that a failed run must leave as it was."""

    def __init__(self, path):
        self.path = path
        st = os.lstat(path)
        self.meta = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                     st.st_gid, st.st_ino, st.st_size)
        with open(path, "rb") as f:
            self.data = f.read()

    def changes(self):
        """Empty when the file is as it was; otherwise what differs."""
        try:
            now = Snapshot(self.path)
        except FileNotFoundError:
            return "%s is gone" % self.path
        if now.meta != self.meta:
            return "%s: (type, mode, uid, gid, inode, size) was %r, is %r" % (
                self.path, self.meta, now.meta)
        if now.data != self.data:
            return "%s: same size, different bytes" % self.path
        return ""


class FaultCase(unittest.TestCase):
    def scratch(self):
        """A fresh folder, removed after the test (after anything mounted on
        it, as cleanups run last in, first out)."""
        holder = tempfile.TemporaryDirectory(prefix="linetoss-fault-")
        self.addCleanup(holder.cleanup)
        return holder.name

    def folder(self, parent, name):
        path = os.path.join(parent, name)
        os.mkdir(path)
        return path

    def put(self, path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def mount_tmpfs(self, where, size):
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size,
                                 "tmpfs", where], capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % result.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", where], capture_output=True)

    def run_tool(self, *args, timeout=TIMEOUT, preexec_fn=default_signals, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([BINARY, *args], timeout=timeout, preexec_fn=preexec_fn, **kwargs)

    def assertEnded(self, result, status, message=None):
        """The exit status and the whole of standard error: the banner, then
        `message` as its one line, if any."""
        expected = BANNER + (message + b"\n" if message is not None else b"")
        self.assertEqual((result.returncode, result.stderr), (status, expected))

    def assertUnchanged(self, *snapshots):
        for snap in snapshots:
            self.assertEqual(snap.changes(), "")

    def assertNoTemporary(self, *folders):
        for folder in folders:
            left = [n for n in os.listdir(folder) if n.startswith(TEMP_PREFIX)]
            self.assertEqual(left, [], "temporary files left in %s" % folder)

    def assertSameLines(self, output, original):
        self.assertEqual(line_counts(output), line_counts(original),
                         "the output does not hold exactly the input's lines")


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
                    self.put(os.path.join(mnt, "data"), small)
                    args = ["data", "data"]
                    name = "data"
                else:
                    self.put(os.path.join(root, "data"), large)
                    name = os.path.join(mnt, "out")
                    args = [os.path.join(root, "data"), name]
                    if target == "existing":
                        self.put(name, b"the old contents\n", 0o640)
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
                self.put(os.path.join(root, "data"), data)
                self.put(os.path.join(root, "old"), b"old\n", 0o600)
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
    SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]

    def test_signal_while_reading(self):
        """Held reading a pipe that stays open: the process dies by the
        signal and the existing output is untouched."""
        for sig in self.SIGNALS:
            with self.subTest(signal.Signals(sig).name):
                root = self.scratch()
                target = self.put(os.path.join(root, "out"), b"keep me\n", 0o640)
                before = Snapshot(target)
                proc = subprocess.Popen([BINARY, "/dev/stdin", "out"], cwd=root,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=default_signals)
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
        """The signal arrives once the temporary file exists: the handler
        removes it and the process still dies by the signal."""
        root = self.scratch()
        block = numbered_lines(65536, width=16)
        data = os.path.join(root, "data")
        copies = write_repeated(data, block, 64 * MIB)
        for sig in self.SIGNALS:
            with self.subTest(signal.Signals(sig).name):
                caught = False
                for attempt in range(4):
                    folder = self.folder(root, "%s-%d" % (signal.Signals(sig).name, attempt))
                    target = self.put(os.path.join(folder, "out"), b"keep me\n", 0o640)
                    before = Snapshot(target)
                    proc = subprocess.Popen([BINARY, data, target], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, preexec_fn=default_signals)
                    sent = False
                    deadline = time.monotonic() + TIMEOUT
                    while proc.poll() is None and time.monotonic() < deadline:
                        if any(n.startswith(TEMP_PREFIX) for n in os.listdir(folder)):
                            proc.send_signal(sig)
                            sent = True
                            break
                        time.sleep(0.0005)
                    out, err = proc.communicate(timeout=TIMEOUT)

                    self.assertEqual(out, b"")
                    self.assertNoTemporary(folder)
                    if sent and proc.returncode == -sig and not before.changes():
                        self.assertEqual(err, BANNER)
                        caught = True
                        break
                    # Missed the window: the run must then have ended as a
                    # complete run, or died only after the rename.
                    self.assertIn(proc.returncode, (0, -sig), err)
                    self.assertEqual(line_counts(self.read(target)),
                                     repeated_counts(block, copies))
                if not caught:
                    self.skipTest("never caught the program while it was writing")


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
                target = self.put(os.path.join(folder, "out"), b"keep me\n")
                before = Snapshot(target)
                sink_path = os.path.join(folder, "stdout")
                args = [data] if to_stdout else [data, target]
                with open(sink_path, "wb") as sink:
                    proc = subprocess.Popen([BINARY, *args], stdout=sink,
                                            stderr=subprocess.PIPE, preexec_fn=default_signals)
                    mapped = self.wait_for_mapping(proc, os.path.realpath(data))
                    if mapped:
                        time.sleep(delay)
                        os.truncate(data, size // 2 + 7)
                    err = proc.communicate(timeout=TIMEOUT)[1]
                outcomes.append(proc.returncode)
                written = self.read(sink_path)

                self.assertIn(proc.returncode, (0, 2), err)
                self.assertNoTemporary(folder)
                if proc.returncode == 0:
                    self.assertEqual(err, BANNER)
                    result = written if to_stdout else self.read(target)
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


class StandardOutputTest(FaultCase):
    def test_unwritable_standard_output(self):
        def closed_stdout():
            default_signals()
            os.close(1)

        root = self.scratch()
        self.put(os.path.join(root, "data"), numbered_lines(100))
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
        self.put(os.path.join(root, "data"), numbered_lines(400000))   # 9.6 MB
        for reader_reads in (0, 65536):
            with self.subTest(reader_reads=reader_reads):
                read_end, write_end = os.pipe()
                if reader_reads == 0:
                    os.close(read_end)
                proc = subprocess.Popen([BINARY, "data"], cwd=root, stdin=subprocess.DEVNULL,
                                        stdout=write_end, stderr=subprocess.PIPE,
                                        preexec_fn=default_signals)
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
                self.put(os.path.join(root, "data"), data)
                if existed and target != "data":
                    self.put(os.path.join(root, target), b"old\n")
                before = Snapshot(os.path.join(root, "data"))
                result = subprocess.run(
                    ["sh", "-c", 'exec "$0" "$@" 0<&- 1>&- 2>&-', BINARY, "data", target],
                    cwd=root, timeout=TIMEOUT, capture_output=True, preexec_fn=default_signals)

                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, b"", b""))
                output = self.read(os.path.join(root, target))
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
        nobody = pwd.getpwnam("nobody").pw_uid
        nogroup = grp.getgrnam("nogroup").gr_gid
        data = numbered_lines(1000)
        for target in ("data", "other"):
            with self.subTest(target):
                root = self.scratch()
                os.chmod(root, 0o755)
                folder = self.folder(root, "open")
                self.put(os.path.join(folder, "data"), data, 0o444)
                self.put(os.path.join(folder, "other"), b"old\n", 0o444)
                for name in ("", "data", "other"):
                    os.chown(os.path.join(folder, name), nobody, nogroup)
                snaps = [Snapshot(os.path.join(folder, n)) for n in ("data", "other")]
                result = self.run_tool("data", target, cwd=folder, user=nobody, group=nogroup,
                                       extra_groups=[])
                self.assertEnded(result, 3, write_error(target, errno.EACCES))
                self.assertUnchanged(*snaps)
                self.assertNoTemporary(folder)


@needs_root
class ReadOnlyDirectoryTest(FaultCase):
    def test_directory_forbids_a_temporary_file(self):
        """As nobody, in a folder of nobody's that nobody may not write: a
        writable target is written directly."""
        nobody = pwd.getpwnam("nobody").pw_uid
        nogroup = grp.getgrnam("nogroup").gr_gid
        data = numbered_lines(120000)       # 2.9 MB: many pages to lose
        # (label, output argument, error)
        rows = [("in place", "data", None), ("other existing file", "other", None),
                ("new file", "new", errno.EACCES)]
        for label, target, code in rows:
            with self.subTest(label):
                root = self.scratch()
                os.chmod(root, 0o755)
                folder = self.folder(root, "locked")
                for name, contents in (("data", data), ("other", b"old\n")):
                    self.put(os.path.join(folder, name), contents, 0o644)
                    os.chown(os.path.join(folder, name), nobody, nogroup)
                os.chown(folder, nobody, nogroup)
                os.chmod(folder, 0o555)
                snaps = {n: Snapshot(os.path.join(folder, n)) for n in ("data", "other")}

                result = self.run_tool("data", target, cwd=folder, user=nobody, group=nogroup,
                                       extra_groups=[])

                self.assertNoTemporary(folder)
                if code is not None:
                    self.assertEnded(result, 3, write_error(target, code))
                    self.assertUnchanged(*snaps.values())
                    self.assertEqual(sorted(os.listdir(folder)), ["data", "other"])
                    continue
                self.assertEnded(result, 0)
                self.assertEqual(result.stdout, b"")
                self.assertSameLines(self.read(os.path.join(folder, target)), data)
                now = os.stat(os.path.join(folder, target))
                old = snaps[target].meta
                self.assertEqual((stat.S_IMODE(now.st_mode), now.st_uid, now.st_gid, now.st_ino),
                                 (old[1], old[2], old[3], old[4]))
                if target != "data":
                    self.assertUnchanged(snaps["data"])

    @needs_plain_build
    def test_in_place_copy_out_of_memory(self):
        """In place in such a folder the input must first be copied into
        memory; when the copy does not fit, the file stays as it was. With
        descriptor 2 closed at the start, the message must not land in the
        file, which would otherwise be opened where standard error was."""
        nobody = pwd.getpwnam("nobody").pw_uid
        nogroup = grp.getgrnam("nogroup").gr_gid
        root = self.scratch()
        os.chmod(root, 0o755)
        folder = self.folder(root, "locked")
        write_repeated(os.path.join(folder, "data"), numbered_lines(64, width=1024), 120 * MIB)
        os.chown(os.path.join(folder, "data"), nobody, nogroup)
        os.chown(folder, nobody, nogroup)
        os.chmod(folder, 0o555)
        before = Snapshot(os.path.join(folder, "data"))
        for closed in ((), (2,), (0, 1, 2)):
            def setup():
                limit(resource.RLIMIT_AS, 200 * MIB)()
                for fd in closed:
                    os.close(fd)

            with self.subTest(closed=closed):
                result = self.run_tool("data", "data", cwd=folder, user=nobody, group=nogroup,
                                       extra_groups=[], preexec_fn=setup)
                if 2 in closed:
                    self.assertEqual((result.returncode, result.stderr), (255, b""))
                else:
                    self.assertEnded(result, 255, OUT_OF_MEMORY)
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(before)
                self.assertEqual(os.listdir(folder), ["data"])

    def test_read_only_mount(self):
        """Neither a temporary file nor the target itself can be written."""
        root = self.scratch()
        mnt = self.folder(root, "ro")
        self.mount_tmpfs(mnt, "4m")
        self.put(os.path.join(mnt, "data"), numbered_lines(1000))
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
        write_repeated(os.path.join(root, "many"), b"a\n" * 65536, 64 * MIB)
        # (label, input, output argument)
        rows = [
            ("input larger than the limit", "huge", "out"),
            ("more lines than the table can hold", "many", "out"),
            ("endless input", "/dev/zero", "out"),
            ("endless input to standard output", "/dev/zero", None),
        ]
        for label, source, target in rows:
            with self.subTest(label):
                out = self.put(os.path.join(root, "out"), b"keep me\n", 0o640)
                watched = [Snapshot(out)] + [Snapshot(os.path.join(root, n))
                                             for n in ("huge", "many") if n == source]
                args = [source] + ([target] if target else [])
                result = self.run_tool(*args, cwd=root,
                                       preexec_fn=limit(resource.RLIMIT_AS, self.LIMIT))
                self.assertEnded(result, 255, OUT_OF_MEMORY)
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(*watched)
                self.assertNoTemporary(root)


class ModesAndLinksTest(FaultCase):
    def test_new_file_mode_follows_umask(self):
        data = numbered_lines(300)
        for mask in (0o002, 0o022, 0o077):
            with self.subTest(umask=oct(mask)):
                root = self.scratch()
                self.put(os.path.join(root, "data"), data)
                result = self.run_tool("data", "new", cwd=root, umask=mask)
                self.assertEnded(result, 0)
                new = os.path.join(root, "new")
                self.assertEqual(oct(stat.S_IMODE(os.stat(new).st_mode)), oct(0o664 & ~mask))
                self.assertSameLines(self.read(new), data)
                self.assertNoTemporary(root)

    def test_replaced_file_keeps_mode_and_owner(self):
        data = numbered_lines(300)
        owner = (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        # Only root may replace a file that its mode keeps from writing.
        for mode in (0o600, 0o640, 0o755) + ((0o444,) if IS_ROOT else ()):
            with self.subTest(mode=oct(mode)):
                root = self.scratch()
                self.put(os.path.join(root, "data"), data)
                old = self.put(os.path.join(root, "old"), b"old\n", mode)
                if IS_ROOT:
                    os.chown(old, *owner)
                before = os.stat(old)
                result = self.run_tool("data", "old", cwd=root, umask=0o077)
                self.assertEnded(result, 0)
                now = os.stat(old)
                self.assertEqual((oct(stat.S_IMODE(now.st_mode)), now.st_uid, now.st_gid),
                                 (oct(mode), before.st_uid, before.st_gid))
                self.assertSameLines(self.read(old), data)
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
                self.put(os.path.join(root, "data"), data)
                real = self.folder(root, "real")
                links = self.folder(root, "links")
                file = self.put(os.path.join(real, "file"), b"old\n", 0o640)
                names = ["link"] + [c for c in chain[:-1]]
                texts = [c.replace("<root>", root) for c in chain]
                for name, text in zip(names, texts):
                    os.symlink(text, os.path.join(links, name))

                result = self.run_tool("data", "links/link", cwd=root)

                self.assertEnded(result, 0)
                for name, text in zip(names, texts):
                    self.assertEqual(os.readlink(os.path.join(links, name)), text)
                self.assertEqual(oct(stat.S_IMODE(os.stat(file).st_mode)), oct(0o640))
                self.assertSameLines(self.read(file), data)
                self.assertEqual(sorted(os.listdir(links)), sorted(names))
                self.assertEqual(os.listdir(real), ["file"])

    def test_special_file_targets(self):
        """Non-regular targets are written as they are, never replaced."""
        data = numbered_lines(3000)
        root = self.scratch()
        self.put(os.path.join(root, "data"), data)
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
            reader = threading.Thread(target=lambda: got.append(self.read(fifo)))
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
                self.put(os.path.join(root, "data"), data)
                self.put(os.path.join(root, "out"), b"keep me\n")
                self.folder(root, "folder")
                before = [Snapshot(os.path.join(root, n)) for n in ("data", "out")]

                result = self.run_tool(source, target, cwd=root)

                self.assertEnded(result, status, message)
                self.assertEqual(result.stdout, b"")
                self.assertUnchanged(*before)
                self.assertEqual(sorted(os.listdir(root)), ["data", "folder", "out"])
                self.assertEqual(os.listdir(os.path.join(root, "folder")), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: fault_test.py PATH_TO_LINETOSS [unittest options]")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
