#!/usr/bin/env python3
"""End-to-end tests of where the linetoss binary's output goes and what a
replaced file keeps: destinations that are the input itself (its file or
its pipe), names of the process's own descriptors however they are
spelled, attributes, ACLs, owner and group of a replaced file, targets
that cannot be renamed over or could not keep their owner, hard links, an
ignored SIGPIPE, and an input on a disk block that cannot be read.

Several cases change owners, mount file systems or run as "nobody"; they
are skipped, with the reason, when that cannot be done.

Usage: output_test.py PATH_TO_LINETOSS
"""
import errno
import grp
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading

import support
from support import (BANNER, IS_ROOT, TIMEOUT, Snapshot, default_signals, line_counts,
                     needs_root, numbered_lines, put, read, read_error, reason, stdout_error,
                     write_error)

SAME_PIPE = b"it is the pipe the input is read from"


def counted_lines(count):
    """The lines 1 to `count`, as seq writes them."""
    return b"".join(b"%d\n" % i for i in range(1, count + 1))


def same_pipe_error(name):
    return b'Error writing file "%s": %s' % (name.encode(), SAME_PIPE)


def skip_with_reason(case, why):
    print("skipping %s: %s" % (case.id(), why), file=sys.stderr)
    case.skipTest(why)


def unusable(case, *command):
    """Skips `case`, with the reason, unless `command` (a tool and a trial
    run of it) can run here."""
    if tool(command[0]) is None:
        skip_with_reason(case, "%s is missing (tools/deps.sh test installs it)" % command[0])
    trial = subprocess.run(command, capture_output=True, timeout=TIMEOUT)
    if trial.returncode != 0:
        skip_with_reason(case, "%s cannot run here: %s" % (
            command[0], trial.stderr.decode().strip()))


def run_with_faults(faults, *args, cwd):
    """Runs the binary with `args` under strace, which makes the system
    calls that `faults` (strace -e options) name fail."""
    env = dict(os.environ)
    # LeakSanitizer cannot work under ptrace.
    env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    return subprocess.run(["strace", "-f", "-o", "/dev/null", *faults, support.binary, *args],
                          cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT,
                          preexec_fn=default_signals)


def attributes(path):
    """Every extended attribute of `path` that this process may read."""
    return {name: os.getxattr(path, name, follow_symlinks=False)
            for name in sorted(os.listxattr(path, follow_symlinks=False))}


def tool(name):
    """The path of the program `name`, or None."""
    return shutil.which(name)


class OutputCase(support.ToolCase):
    SCRATCH_PREFIX = "linetoss-output-"


class SameFileTest(OutputCase):
    def test_direct_destination_is_the_input(self):
        """Standard output or a descriptor name opened on the input's own
        file: the input is read whole first, so the file ends up holding its
        own lines, each once."""
        data = counted_lines(200000)
        # (label, output argument: None for standard output, "N" for the
        # descriptor opened on the file)
        rows = [
            ("standard output", None),
            ("/dev/stdout", "/dev/stdout"),
            ("/dev/fd/N", "/dev/fd/N"),
        ]
        for label, target in rows:
            with self.subTest(label):
                root = self.scratch()
                path = put(os.path.join(root, "in"), data)
                inode = os.stat(path).st_ino
                shared = os.open(path, os.O_RDWR)
                self.addCleanup(os.close, shared)
                args = ["in"] + ([target.replace("N", str(shared))] if target else [])
                if target is None or target == "/dev/stdout":
                    result = self.run_tool(*args, cwd=root, stdout=shared)
                else:
                    result = self.run_tool(*args, cwd=root, pass_fds=(shared,))
                self.assertEnded(result, 0)
                self.assertSameLines(read(path), data)
                self.assertEqual(os.stat(path).st_ino, inode)
                self.assertEqual(os.listdir(root), ["in"])


class DescriptorSpellingTest(OutputCase):
    def test_spellings_of_standard_output(self):
        """`{ echo h; linetoss in NAME; echo t; } >> log`: however the name of
        standard output is spelled, the log keeps h and t and gets the lines
        between them."""
        data = numbered_lines(3000)
        spellings = ["/dev/stdout", "//dev/stdout", "/dev/./stdout", "/dev/../dev/stdout",
                     "/dev/fd/1", "/dev//fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1",
                     "link-to-stdout"]
        for spelling in spellings:
            with self.subTest(spelling):
                root = self.scratch()
                put(os.path.join(root, "in"), data)
                os.symlink("/dev/stdout", os.path.join(root, "link-to-stdout"))
                log = put(os.path.join(root, "log"), b"h\n")
                inode = os.stat(log).st_ino
                with open(log, "ab") as sink:
                    result = self.run_tool("in", spelling, cwd=root, stdout=sink)
                    sink.write(b"t\n")
                self.assertEnded(result, 0)
                got = read(log)
                self.assertEqual((got[:2], got[-2:]), (b"h\n", b"t\n"))
                self.assertSameLines(got[2:-2], data)
                self.assertEqual(os.stat(log).st_ino, inode, "the log was replaced")
                self.assertEqual(sorted(os.listdir(root)), ["in", "link-to-stdout", "log"])


class SamePipeTest(OutputCase):
    def test_output_into_the_input_pipe(self):
        """`seq 100000 | linetoss /dev/stdin /dev/stdin` and the like: status
        3 at once, before the input is read, nothing written anywhere."""
        data = counted_lines(100000)
        # (input argument, output argument), input from a pipe on stdin
        rows = [("/dev/stdin", "/dev/stdin"), ("/dev/stdin", "/dev/fd/0"),
                ("/dev/fd/0", "//dev/stdin"), ("/proc/self/fd/0", "/dev/stdin")]
        for source, target in rows:
            with self.subTest(source=source, target=target):
                root = self.scratch()
                feeder = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                writer = threading.Thread(target=self.feed, args=(feeder.stdin, data))
                writer.start()
                try:
                    result = self.run_tool(source, target, cwd=root, stdin=feeder.stdout,
                                           timeout=30)
                finally:
                    feeder.stdout.close()
                    writer.join(TIMEOUT)
                    feeder.kill()
                    feeder.wait()
                self.assertEnded(result, 3, same_pipe_error(target))
                self.assertEqual((result.stdout, os.listdir(root)), (b"", []))

        with self.subTest("endless input"):
            # Refused before the input is read: it would never end.
            root = self.scratch()
            feeder = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
            try:
                result = self.run_tool("/dev/stdin", "/dev/stdin", cwd=root,
                                       stdin=feeder.stdout, timeout=30)
            finally:
                feeder.kill()
                feeder.wait()
                feeder.stdout.close()
            self.assertEnded(result, 3, same_pipe_error("/dev/stdin"))
            self.assertEqual(os.listdir(root), [])

        with self.subTest("named FIFO"):
            root = self.scratch()
            fifo = os.path.join(root, "fifo")
            os.mkfifo(fifo)
            writer = threading.Thread(target=lambda: self.feed(open(fifo, "wb"), data))
            writer.start()
            try:
                result = self.run_tool("fifo", "fifo", cwd=root, timeout=30)
            finally:
                writer.join(TIMEOUT)
            self.assertEnded(result, 3, same_pipe_error("fifo"))
            self.assertEqual(os.listdir(root), ["fifo"])

    @staticmethod
    def feed(pipe, data):
        try:
            pipe.write(data)
        except BrokenPipeError:
            pass
        finally:
            try:
                pipe.close()
            except BrokenPipeError:
                pass


@needs_root
class AttributeTest(OutputCase):
    """A replaced file keeps its extended attributes and its ACL."""

    def setUp(self):
        for name in ("setfacl", "getfacl"):
            if tool(name) is None:
                skip_with_reason(self, "%s is missing (tools/deps.sh test installs it)" % name)
        probe = put(os.path.join(self.scratch(), "probe"), b"")
        try:
            os.setxattr(probe, "user.probe", b"1")
            subprocess.run(["setfacl", "-m", "u:nobody:r", probe], check=True,
                           capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            skip_with_reason(self, "the scratch file system keeps no user attributes or "
                             "ACLs: %s" % error)

    def make_target(self, folder, owner=None):
        """A target whose ACL denies its group writing though the mode would
        allow it, with user, trusted and security attributes."""
        target = put(os.path.join(folder, "out"), b"old\n", 0o664)
        if owner is not None:
            os.chown(target, *owner)
        subprocess.run(["setfacl", "-m", "u:daemon:rw-,g::r--,m::rw-", target], check=True)
        os.setxattr(target, "user.origin", b"the old file")
        os.setxattr(target, "trusted.mark", b"\x00\x01")
        # Set last: a change of owner clears it.
        os.setxattr(target, "security.capability",
                    bytes.fromhex("0100000200200000000000000000000000000000"))
        return target

    def test_attributes_and_acl_are_kept(self):
        data = numbered_lines(2000)
        # (label, run as nobody, attributes the run cannot keep)
        rows = [("as root", False, []),
                ("as nobody", True, ["security.capability", "trusted.mark"])]
        for label, as_nobody, dropped in rows:
            with self.subTest(label):
                if as_nobody:
                    folder = self.nobody_folder("shared")
                    who = support.nobody()
                    owner = (who.uid, who.gid)
                else:
                    folder = self.scratch()
                    owner = None
                put(os.path.join(folder, "data"), data)
                if as_nobody:
                    self.give_to_nobody(folder)
                target = self.make_target(folder, owner)
                before = attributes(target)
                acl = subprocess.run(["getfacl", "-cp", target], capture_output=True).stdout

                run = self.run_as_nobody if as_nobody else self.run_tool
                result = run("data", "out", cwd=folder)

                self.assertEnded(result, 0)
                self.assertSameLines(read(target), data)
                expected = {n: v for n, v in before.items() if n not in dropped}
                self.assertEqual(attributes(target), expected)
                self.assertEqual(subprocess.run(["getfacl", "-cp", target],
                                                capture_output=True).stdout, acl)
                self.assertNoTemporary(folder)

    def test_no_acl_from_the_folder(self):
        """A folder's default ACL would give the new file an ACL that the
        replaced one did not have."""
        root = self.scratch()
        data = put(os.path.join(root, "data"), numbered_lines(500))
        target = put(os.path.join(root, "out"), b"old\n", 0o640)
        subprocess.run(["setfacl", "-d", "-m", "u:daemon:rwx,o::rw", root], check=True)
        result = self.run_tool(data, target)
        self.assertEnded(result, 0)
        self.assertSameLines(read(target), read(data))
        self.assertEqual(attributes(target), {})
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertNoTemporary(root)

    def test_acl_that_cannot_be_copied(self):
        """Every attempt to set an attribute fails: the ACL cannot be kept,
        so the target is not replaced, rather than widen access."""
        unusable(self, "strace", "-f", "-o", "/dev/null", "true")
        root = self.scratch()
        put(os.path.join(root, "data"), numbered_lines(2000))
        target = self.make_target(root)
        before = (Snapshot(target), attributes(target))
        result = run_with_faults(["-e", "trace=fsetxattr", "-e", "inject=fsetxattr:error=EPERM"],
                                 "data", "out", cwd=root)
        self.assertEnded(result, 3, write_error("out", errno.EPERM))
        self.assertUnchanged(before[0])
        self.assertEqual(attributes(target), before[1])
        self.assertEqual(sorted(os.listdir(root)), ["data", "out"])


@needs_root
class OwnerTest(OutputCase):
    """A target whose owner or group a file made in its place could not
    have is written in place, keeping both, rather than handed to the user
    or to a group that had no access to it; where both can be kept, it is
    replaced."""

    def test_owner_and_group_are_kept(self):
        try:
            users = grp.getgrnam("users").gr_gid
        except KeyError:
            skip_with_reason(self, "no group named users")
        who = support.nobody()
        data = numbered_lines(3000)
        # (label, runs as: "nobody", "nobody in users", "root" or "root
        # without CAP_CHOWN", folder owner, group and mode, target owner,
        # group and mode, ACL entry given to nobody, written in place)
        rows = [
            ("another user's file of mode 0666", "nobody",
             (who.uid, who.gid, 0o755), (0, 0, 0o666), None, True),
            ("another user's file, nobody in its ACL", "nobody",
             (who.uid, who.gid, 0o755), (0, 0, 0o640), "u:nobody:rw", True),
            ("another user's file in its group, nobody a member", "nobody in users",
             (0, users, 0o775), (0, users, 0o664), None, True),
            ("own file in a set-group-id folder, a group nobody is not in", "nobody",
             (who.uid, who.gid, 0o2775), (who.uid, users, 0o664), None, True),
            ("own file in the set-group-id folder's group, nobody not in it", "nobody",
             (who.uid, users, 0o2775), (who.uid, users, 0o664), None, False),
            ("own file in a group nobody is a member of", "nobody in users",
             (who.uid, who.gid, 0o755), (who.uid, users, 0o664), None, False),
            ("own file in own group", "nobody",
             (who.uid, who.gid, 0o755), (who.uid, who.gid, 0o640), None, False),
            ("root, another user's file", "root",
             (0, 0, 0o755), (who.uid, users, 0o644), None, False),
            ("root without CAP_CHOWN, another user's file", "root without CAP_CHOWN",
             (0, 0, 0o755), (who.uid, users, 0o644), None, True),
        ]
        for label, runner, folder_ids, target_ids, acl, in_place in rows:
            with self.subTest(label):
                if acl and tool("setfacl") is None:
                    skip_with_reason(self, "setfacl is missing (tools/deps.sh test installs it)")
                if runner == "root without CAP_CHOWN":
                    unusable(self, "setpriv", "--bounding-set=-chown", "true")
                folder = self.nobody_folder("shared")
                put(os.path.join(folder, "data"), data, 0o644)
                target = put(os.path.join(folder, "out"), b"old\n")
                os.chown(target, target_ids[0], target_ids[1])
                os.chmod(target, target_ids[2])
                if acl:
                    subprocess.run(["setfacl", "-m", acl, target], check=True)
                os.chown(folder, folder_ids[0], folder_ids[1])
                os.chmod(folder, folder_ids[2])
                before = os.stat(target)
                acl_before = attributes(target)

                if runner.startswith("nobody"):
                    extra = [users] if runner == "nobody in users" else []
                    result = self.run_tool("data", "out", cwd=folder, program=who.program,
                                           user=who.uid, group=who.gid, extra_groups=extra)
                elif runner == "root":
                    result = self.run_tool("data", "out", cwd=folder)
                else:
                    result = subprocess.run(["setpriv", "--bounding-set=-chown", support.binary,
                                             "data", "out"], cwd=folder, capture_output=True,
                                            timeout=TIMEOUT, preexec_fn=default_signals)

                self.assertEnded(result, 0)
                self.assertSameLines(read(target), data)
                after = os.stat(target)
                self.assertEqual((after.st_uid, after.st_gid, after.st_mode),
                                 (before.st_uid, before.st_gid, before.st_mode),
                                 "the owner, group or mode changed")
                self.assertEqual(after.st_ino == before.st_ino, in_place,
                                 "written in place" if not in_place else "replaced")
                self.assertEqual(attributes(target), acl_before)
                self.assertEqual(sorted(os.listdir(folder)), ["data", "out"])


@needs_root
class RenameRefusedTest(OutputCase):
    """Targets that can be written but not renamed over are written in
    place, as where the folder allows no new file."""

    def check_in_place(self, result, folder, target, data, inode, names):
        self.assertEnded(result, 0)
        self.assertSameLines(read(target), data)
        self.assertEqual(os.stat(target).st_ino, inode, "replaced, not written in place")
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))

    def test_sticky_folder(self):
        """A shared sticky folder, a file of root's that nobody may write."""
        data = numbered_lines(3000)
        for target_name in ("out", "data"):
            with self.subTest(target=target_name):
                folder = self.nobody_folder("shared")
                put(os.path.join(folder, "data"), data, 0o666)
                target = put(os.path.join(folder, "out"), b"old\n", 0o666)
                os.chmod(folder, 0o1777)
                path = os.path.join(folder, target_name)
                inode = os.stat(path).st_ino
                result = self.run_as_nobody("data", target_name, cwd=folder)
                self.check_in_place(result, folder, path, data, inode, ["data", "out"])
                if target_name == "out":
                    self.assertEqual(read(os.path.join(folder, "data")), data)

    def test_sticky_folder_without_the_privilege(self):
        """Root without CAP_FOWNER, in a sticky folder of nobody's, on a
        file of nobody's: it is the privilege, not the user, that allows
        replacing."""
        unusable(self, "setpriv", "--bounding-set=-fowner", "true")
        who = support.nobody()
        root = self.scratch()
        data = put(os.path.join(root, "data"), numbered_lines(3000))
        folder = self.folder(root, "shared")
        target = put(os.path.join(folder, "out"), b"old\n", 0o666)
        os.chown(target, who.uid, who.gid)
        os.chown(folder, who.uid, who.gid)
        os.chmod(folder, 0o1777)
        inode = os.stat(target).st_ino
        result = subprocess.run(["setpriv", "--bounding-set=-fowner", support.binary, data,
                                 target], capture_output=True, timeout=TIMEOUT,
                                preexec_fn=default_signals)
        self.check_in_place(result, folder, target, read(data), inode, ["out"])

    def test_refused_only_at_the_rename(self):
        """The rename fails though nothing told beforehand (made to fail
        here with strace): the complete output is then copied into the
        target; if that fails too, it is kept and the message names it."""
        unusable(self, "strace", "-f", "-o", "/dev/null", "true")
        data = numbered_lines(3000)
        # (label, rename error, further faults injected, status)
        rows = [("EPERM", "EPERM", [], 0), ("EBUSY", "EBUSY", [], 0),
                ("EPERM, then no space", "EPERM", ["-e", "inject=pwrite64:error=ENOSPC"], 3)]
        for label, code, more, status in rows:
            with self.subTest(label):
                root = self.scratch()
                put(os.path.join(root, "data"), data)
                target = put(os.path.join(root, "out"), b"old\n", 0o640)
                before = Snapshot(target)
                result = run_with_faults(
                    ["-e", "trace=renameat,renameat2,pwrite64",
                     "-e", "inject=renameat,renameat2:error=" + code, *more],
                    "data", "out", cwd=root)
                left = [n for n in os.listdir(root) if n.startswith(support.TEMP_PREFIX)]
                if status == 0:
                    self.check_in_place(result, root, target, data, before.meta[4],
                                        ["data", "out"])
                    self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
                    continue
                self.assertEqual(len(left), 1, "the complete output is not kept")
                kept = os.path.join(os.path.realpath(root), left[0])
                self.assertEnded(result, 3, write_error("out", errno.ENOSPC) +
                                 b'; the whole output is in "%s"' % kept.encode())
                self.assertSameLines(read(kept), data)
                self.assertUnchanged(before)

    def test_bind_mounted_file(self):
        root = self.scratch()
        data = put(os.path.join(root, "data"), numbered_lines(3000))
        source = put(os.path.join(root, "source"), b"old\n")
        folder = self.folder(root, "folder")
        target = put(os.path.join(folder, "out"), b"")
        mounted = subprocess.run(["mount", "--bind", source, target], capture_output=True)
        if mounted.returncode != 0:
            skip_with_reason(self, "cannot bind-mount a file: %s" % mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", target], capture_output=True)
        inode = os.stat(target).st_ino
        result = self.run_tool(data, target)
        self.check_in_place(result, folder, target, read(data), inode, ["out"])
        self.assertSameLines(read(source), read(data))


class HardLinkTest(OutputCase):
    def test_replacing_gives_the_name_a_new_inode(self):
        """The name written gets a new file; other links to the old one keep
        the old content."""
        data = numbered_lines(1000)
        # (label, output argument, the link made to the input)
        rows = [("output is a link of the input", "in2", "in2"),
                ("in place, input has another link", "in", "other")]
        for label, target, link in rows:
            with self.subTest(label):
                root = self.scratch()
                source = put(os.path.join(root, "in"), data)
                os.link(source, os.path.join(root, link))
                inode = os.stat(source).st_ino
                result = self.run_tool("in", target, cwd=root)
                self.assertEnded(result, 0)
                written = os.path.join(root, target)
                kept = os.path.join(root, "in" if target != "in" else link)
                self.assertSameLines(read(written), data)
                self.assertNotEqual(os.stat(written).st_ino, inode)
                self.assertEqual((read(kept), os.stat(kept).st_ino), (data, inode))
                self.assertEqual(os.stat(kept).st_nlink, 1)


class IgnoredSigpipeTest(OutputCase):
    def test_broken_pipe_with_sigpipe_ignored(self):
        """With SIGPIPE ignored, the caller asked for the error: status 3
        and EPIPE; with its default action, the run ends by the signal."""
        root = self.scratch()
        put(os.path.join(root, "data"), numbered_lines(200000))

        def ignore_sigpipe():
            default_signals()
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        # (label, child setup, status, message)
        rows = [("ignored", ignore_sigpipe, 3, stdout_error(errno.EPIPE)),
                ("default", default_signals, -signal.SIGPIPE, None)]
        for label, setup, status, message in rows:
            with self.subTest(label):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    result = self.run_tool("data", cwd=root, stdout=write_end, preexec_fn=setup)
                finally:
                    os.close(write_end)
                self.assertEnded(result, status, message)
                self.assertEqual(os.listdir(root), ["data"])


@needs_root
class BadBlockTest(OutputCase):
    """An input with a block the disk cannot read: a device-mapper table
    puts an error target under one block of the file."""

    def run_quiet(self, *command):
        return subprocess.run(command, capture_output=True, timeout=TIMEOUT)

    def test_unreadable_block_is_an_input_output_error(self):
        for name in ("dmsetup", "losetup", "mkfs.ext4", "debugfs"):
            if tool(name) is None:
                skip_with_reason(self, "%s is missing (tools/deps.sh test installs it)" % name)
        probe = self.run_quiet("dmsetup", "targets")
        if probe.returncode != 0 or b"error" not in probe.stdout:
            skip_with_reason(self, "no device mapper with an error target here: %s" %
                             (probe.stderr.decode().strip() or probe.stdout.decode().strip()))
        root = self.scratch()
        image = os.path.join(root, "image")
        with open(image, "wb") as f:
            f.truncate(16 * support.MIB)
        made = self.run_quiet("mkfs.ext4", "-q", "-F", "-b", "4096", image)
        self.assertEqual(made.returncode, 0, made.stderr)
        mnt = self.folder(root, "mnt")
        data = numbered_lines(40000)        # 960 KB: 240 blocks
        mounted = self.run_quiet("mount", "-o", "loop", image, mnt)
        if mounted.returncode != 0:
            skip_with_reason(self, "cannot loop-mount an image: %s" % mounted.stderr.decode())
        put(os.path.join(mnt, "data"), data)
        self.assertEqual(self.run_quiet("umount", mnt).returncode, 0)

        # The disk block that holds the file's block 100.
        found = self.run_quiet("debugfs", "-R", "bmap /data 100", image)
        block = int(found.stdout.split()[-1])
        loop = self.run_quiet("losetup", "-f", "--show", image)
        self.assertEqual(loop.returncode, 0, loop.stderr)
        device = loop.stdout.decode().strip()
        self.addCleanup(self.run_quiet, "losetup", "-d", device)
        sectors = os.path.getsize(image) // 512
        bad = block * 8
        table = "0 %d linear %s 0\n%d 8 error\n%d %d linear %s %d\n" % (
            bad, device, bad, bad + 8, sectors - bad - 8, device, bad + 8)
        name = "linetoss-bad-%d" % os.getpid()
        created = subprocess.run(["dmsetup", "create", name], input=table.encode(),
                                 capture_output=True, timeout=TIMEOUT)
        if created.returncode != 0:
            skip_with_reason(self, "dmsetup cannot create a device: %s" %
                             created.stderr.decode().strip())
        self.addCleanup(self.run_quiet, "dmsetup", "remove", name)
        mounted = self.run_quiet("mount", "-o", "ro", "/dev/mapper/" + name, mnt)
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        self.addCleanup(self.run_quiet, "umount", mnt)
        out = put(os.path.join(root, "out"), b"keep me\n")
        before = Snapshot(out)

        result = self.run_tool(os.path.join(mnt, "data"), out)

        self.assertEnded(result, 2, read_error(os.path.join(mnt, "data"), reason(errno.EIO)))
        self.assertUnchanged(before)
        self.assertEqual(sorted(os.listdir(root)), ["image", "mnt", "out"])


if __name__ == "__main__":
    support.main()
