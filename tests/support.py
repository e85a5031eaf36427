"""What the end-to-end tests of the linetoss binary share: the program's own
texts, running the binary, scratch folders, snapshots of files, the checks
made after a run, mount namespaces, and running as "nobody" in a folder of
nobody's.

A test file imports this module, defines its cases on `ToolCase`, and ends
with `support.main()`, which takes the binary's path from the command line:

    some_test.py PATH_TO_LINETOSS [unittest options]

The run ends with one line that counts the cases passed, failed and
skipped, with the reasons for the skips; when SUMMARY_FOLDER names a folder
in the environment, the line goes to a file there too, and

    support.py --report FOLDER

prints the lines gathered there (ctest runs it after the tests; see
CMakeLists.txt). A run whose every case was skipped exits with
SKIPPED_STATUS, which ctest shows as skipped rather than passed.
"""
import atexit
import collections
import glob
import grp
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import typing
import unittest

BANNER = b"LINETOSS v0.4b by the linetoss developers\n"
USAGE = b"Usage: LINETOSS filename [outfile]\n"
OUT_OF_MEMORY = b"Virtual memory exceeded in `new'"
SHRANK = b"the file shrank while it was read"
CHANGED = b"the file changed while it was read"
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

# The binary under test, an absolute path; main() sets it.
binary = None

# The exit status of a run in which every case was skipped.
SKIPPED_STATUS = 77
# The environment variable naming the folder for the closing lines.
SUMMARY_FOLDER = "LINETOSS_TEST_SUMMARIES"


def main():
    """Takes the binary's path from the command line, then runs the
    calling script's tests with the rest of it, and ends with the line
    of closing_line(). Exits with 1 when a case failed, with
    SKIPPED_STATUS when every case was skipped, and with 0 otherwise."""
    global binary
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_LINETOSS [unittest options]" % os.path.basename(sys.argv[0]))
    binary = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(module="__main__", exit=False).result
    suite = os.path.basename(sys.argv[0]).removesuffix(".py").removesuffix("_test")
    passed, failed, skipped = outcomes(result)
    line = "%s: %s" % (suite, closing_line(passed, failed, skipped))
    print(line, file=sys.stderr)
    folder = os.environ.get(SUMMARY_FOLDER)
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, suite + ".txt"), "w") as summary:
            print(line, file=summary)
    if failed or not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED_STATUS if skipped and not passed else 0)


def outcomes(result):
    """The cases of a finished unittest run by outcome: the number passed,
    the number failed, and the reasons of those skipped, one a case. A
    case is a test method; one with a failed subtest failed, and one with
    a skipped subtest and none failed counts as skipped, with the first
    reason given."""
    def case_of(test):
        return getattr(test, "test_case", test).id()
    failed = {case_of(test) for test, _ in result.failures + result.errors}
    failed |= {case_of(test) for test in result.unexpectedSuccesses}
    skipped = {}
    for test, why in result.skipped:
        if case_of(test) not in failed:
            skipped.setdefault(case_of(test), why)
    passed = result.testsRun - len(failed) - len(skipped) - len(result.expectedFailures)
    return max(passed, 0), len(failed), list(skipped.values())


def closing_line(passed, failed, skipped):
    """"N passed, F failed, K skipped", followed, when K is not 0, by each
    reason for a skip with the number of cases it skipped, the commonest
    first: "...: needs root (15); no group named users (1)"."""
    line = "%d passed, %d failed, %d skipped" % (passed, failed, len(skipped))
    if skipped:
        # A reason may quote a command's output over several lines.
        reasons = collections.Counter(" ".join(why.split()) for why in skipped).most_common()
        line += ": " + "; ".join("%s (%d)" % (why, count) for why, count in reasons)
    return line


def report(folder):
    """Prints the closing lines of the suites found in `folder`, sorted by
    suite, under a heading; prints nothing when there are none."""
    try:
        names = sorted(name for name in os.listdir(folder) if name.endswith(".txt"))
    except FileNotFoundError:
        names = []
    if not names:
        return
    print("End-to-end cases, by suite:")
    for name in names:
        with open(os.path.join(folder, name)) as summary:
            print("  " + summary.read().strip())


# The program's messages.

def reason(code):
    """The system's text for the error number `code`."""
    return os.strerror(code).encode()


def write_error(name, code):
    return b'Error writing file "%s": %s' % (name.encode(), reason(code))


def stdout_error(code):
    return b"Error writing standard output: " + reason(code)


def read_error(name, why):
    return b'Error reading file "%s": %s' % (name.encode(), why)


# Files.

def put(path, data, mode=0o644):
    """Writes `data` to `path` and gives it `mode`; returns `path`."""
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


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
    """The line_counts of `block` written `copies` times."""
    return collections.Counter({line: copies for line in line_counts(block)})


class Snapshot:
    """Everything about a file that a failed run must leave as it was."""

    def __init__(self, path):
        self.path = path
        st = os.lstat(path)
        self.meta = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                     st.st_gid, st.st_ino, st.st_size)
        self.data = read(path)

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


# Running the binary.

def default_signals():
    """Child setup: the signals under test take their default action even
    when the test runner was started with some of them ignored."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGQUIT,
                signal.SIGALRM, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
                signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(sig, signal.SIG_DFL)


def limit(kind, value):
    """Child setup: default_signals, then the resource limit `kind` (soft
    and hard) at `value`."""
    def apply():
        default_signals()
        resource.setrlimit(kind, (value, value))
    return apply


def _find_libfaketime():
    for pattern in ["/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                    "/usr/local/lib/faketime/libfaketime.so.1"]:
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


# libfaketime is preloaded directly where it can be found, rather than
# through the faketime wrapper: the wrapper names a semaphore after its
# process id, and one left behind by a run that was killed makes a later
# wrapper that gets the same id fail ("sem_open: File exists").
LIBFAKETIME = _find_libfaketime()


def command(*args, clock=None, program=None):
    """The command line that runs the binary (or `program`) with `args`;
    with a clock ("YYYY-MM-DD hh:mm:ss"), under faketime, so that the
    clock stands still at that time for the whole run (see _options)."""
    line = [program or binary, *args]
    return ["faketime", "-f", clock] + line if clock and not LIBFAKETIME else line


def _options(clock, kwargs):
    """The Popen options shared by run_tool and start_tool: standard input
    empty, output and error captured, default signals, unless given."""
    if "input" not in kwargs:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("preexec_fn", default_signals)
    if clock:
        # libfaketime is preloaded; the sanitizers must not insist on
        # coming first.
        env = dict(kwargs.get("env") or os.environ)
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
        if LIBFAKETIME:
            env["LD_PRELOAD"] = " ".join(filter(None, [LIBFAKETIME, env.get("LD_PRELOAD")]))
            env["FAKETIME"] = clock
        kwargs["env"] = env
    return kwargs


def run_tool(*args, clock=None, program=None, timeout=TIMEOUT, **kwargs):
    """Runs the binary with `args` to its end (see command); other keywords
    go to subprocess.run. Returns the CompletedProcess."""
    return subprocess.run(command(*args, clock=clock, program=program), timeout=timeout,
                          **_options(clock, kwargs))


def start_tool(*args, clock=None, program=None, **kwargs):
    """Starts the binary as run_tool would, without waiting; returns the
    Popen."""
    return subprocess.Popen(command(*args, clock=clock, program=program),
                            **_options(clock, kwargs))


def written_bytes(pid):
    """The bytes process `pid` has written so far, by any write call
    (/proc/PID/io's wchar), or None once it is gone."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def stop_once_written(proc, count):
    """Stops `proc` (SIGSTOP) as soon as it has written `count` bytes or
    more; returns True then, or False if it ended first. The caller sends
    SIGCONT."""
    while proc.poll() is None:
        done = written_bytes(proc.pid)
        if done is not None and done >= count:
            proc.send_signal(signal.SIGSTOP)
            return proc.poll() is None
    return False


def overwrite(path, offset, data):
    """Writes `data` over the bytes of `path` at `offset`, in place, as
    `dd conv=notrunc` does."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


def held_files(pid, folder):
    """The names of the files in `folder` that process `pid` holds open, as
    its descriptors show them: empty once it holds none (a file made with
    O_TMPFILE shows as "#INODE (deleted)")."""
    fds = "/proc/%d/fd" % pid
    prefix = os.path.realpath(folder) + "/"
    held = []
    try:
        names = os.listdir(fds)
    except OSError:
        return held
    for name in names:
        try:
            path = os.readlink(os.path.join(fds, name))
        except OSError:
            continue
        if path.startswith(prefix):
            held.append(path[len(prefix):])
    return held


# Running as nobody.

class Nobody(typing.NamedTuple):
    uid: int
    gid: int
    base: str       # a folder nobody may enter, for the copy and the folders
    program: str    # a copy of the binary that nobody may run


_nobody = None


def nobody():
    """The user nobody and the group nogroup, with a copy of the binary and
    a place for folders that nobody can reach, made on first use and
    removed at exit. The build may lie where nobody cannot go (a clone in
    a folder of mode 0700), so the copy is what runs. Raises
    unittest.SkipTest, with the reason also printed, when it cannot be
    done."""
    global _nobody
    if isinstance(_nobody, unittest.SkipTest):
        raise _nobody
    if _nobody is None:
        try:
            _nobody = _make_nobody()
        except unittest.SkipTest as why:
            print("skipping the cases run as nobody: %s" % why, file=sys.stderr)
            _nobody = why
            raise
    return _nobody


def nobody_ids():
    """The uid of the user nobody and the gid of the group nogroup; raises
    unittest.SkipTest when either is missing."""
    try:
        return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    except KeyError as missing:
        raise unittest.SkipTest("no such user or group: %s" % missing)


def _make_nobody():
    uid, gid = nobody_ids()
    tried = []
    for place in dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp"]):
        try:
            base = tempfile.mkdtemp(prefix="linetoss-nobody-", dir=place)
        except OSError as error:
            tried.append("%s: %s" % (place, error.strerror))
            continue
        atexit.register(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        program = os.path.join(base, "linetoss")
        shutil.copyfile(binary, program)
        os.chmod(program, 0o755)
        # The one sure test of the whole path, mount options and all: run
        # the copy as nobody (with no argument it prints its usage).
        try:
            subprocess.run([program], user=uid, group=gid, extra_groups=[], cwd="/",
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        except OSError as error:
            tried.append("%s: %s" % (place, error.strerror))
            shutil.rmtree(base, True)
            continue
        return Nobody(uid, gid, base, program)
    raise unittest.SkipTest("nobody cannot run a copy of the binary in any of: %s"
                            % "; ".join(tried))


# Mount namespaces.

def in_mount_namespace(script, *args):
    """The command line that runs the shell `script`, with `args` as $1,
    $2 and so on, in a mount namespace of its own whose mounts are private:
    what it mounts reaches no other process, and goes when it ends."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *args]


_mount_namespace = None


def mount_namespace_or_skip():
    """Raises unittest.SkipTest, with the reason, unless in_mount_namespace
    works here: a tmpfs mounted in a namespace of its own. It needs root
    and unshare, and a root folder that is a mount point: in a chroot to a
    plain folder, unshare "cannot change root filesystem propagation". Tried
    once a run; the reason is printed the first time."""
    global _mount_namespace
    if _mount_namespace is None:
        _mount_namespace = _try_mount_namespace()
        if _mount_namespace:
            print("skipping the cases in a mount namespace: %s" % _mount_namespace,
                  file=sys.stderr)
    if _mount_namespace:
        raise unittest.SkipTest(_mount_namespace)


def _try_mount_namespace():
    """Empty when a mount namespace can be made here; else why not."""
    if not IS_ROOT:
        return "needs root to make a mount namespace"
    if shutil.which("unshare") is None:
        return "unshare is missing (tools/deps.sh test installs it)"
    where = tempfile.mkdtemp(prefix="linetoss-namespace-")
    try:
        trial = subprocess.run(in_mount_namespace('mount -t tmpfs -o size=4k tmpfs "$1"', where),
                               capture_output=True, timeout=TIMEOUT)
    finally:
        os.rmdir(where)
    if trial.returncode != 0:
        return "cannot make a mount namespace here: %s" % " ".join(
            trial.stderr.decode(errors="replace").split())
    return ""


class Case(typing.NamedTuple):
    """One run in a fresh folder, and what it must leave: a row of a table
    that ToolCase.check_cases runs."""
    name: str
    args: list
    status: int
    message: bytes = b""        # standard error after the banner
    stdout: bytes = b""
    before: dict = {}           # the files in the folder: name -> bytes
    after: dict = None          # the files after the run; None: as before


class ToolCase(unittest.TestCase):
    """A test of the binary, with scratch folders removed after the test
    (after anything mounted on them: cleanups run last in, first out)."""

    SCRATCH_PREFIX = "linetoss-test-"

    def scratch(self, parent=None):
        """A fresh folder, in `parent` or the system's temporary folder."""
        holder = tempfile.TemporaryDirectory(prefix=self.SCRATCH_PREFIX, dir=parent)
        self.addCleanup(holder.cleanup)
        return holder.name

    def folder(self, parent, name):
        path = os.path.join(parent, name)
        os.mkdir(path)
        return path

    def mount_tmpfs(self, where, size):
        """Mounts a tmpfs of `size` ("1m") on `where` until the test ends;
        skips the test where that cannot be done."""
        if shutil.which("mount") is None:
            self.skipTest("mount is missing (tools/deps.sh test installs it)")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size,
                                 "tmpfs", where], capture_output=True)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % result.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", where], capture_output=True)

    def run_tool(self, *args, **kwargs):
        return run_tool(*args, **kwargs)

    # As nobody, in a folder of nobody's.

    def nobody_folder(self, name):
        """A fresh empty folder `name`, still root's, in a folder that anyone
        may enter; give_to_nobody hands it over once it is filled."""
        root = self.scratch(parent=nobody().base)
        os.chmod(root, 0o755)
        return self.folder(root, name)

    def give_to_nobody(self, folder, mode=None):
        """Makes `folder` and everything directly in it nobody:nogroup's,
        then gives the folder `mode`, if any."""
        who = nobody()
        for name in os.listdir(folder):
            os.lchown(os.path.join(folder, name), who.uid, who.gid)
        os.chown(folder, who.uid, who.gid)
        if mode is not None:
            os.chmod(folder, mode)

    def run_as_nobody(self, *args, **kwargs):
        """run_tool as nobody:nogroup, with no other group, running the copy
        of the binary that nobody can reach."""
        who = nobody()
        return self.run_tool(*args, program=who.program, user=who.uid, group=who.gid,
                             extra_groups=[], **kwargs)

    # Checks after a run.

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

    def check_cases(self, cases, **run_options):
        """Runs each of `cases` (Case rows) with self.run_tool(*case.args,
        cwd=its own fresh folder, **run_options), in a subtest named after
        it, and checks the status, standard output, the whole of standard
        error and every file in the folder."""
        for case in cases:
            with self.subTest(case.name):
                folder = self.scratch()
                for name, data in case.before.items():
                    put(os.path.join(folder, name), data)
                result = self.run_tool(*case.args, cwd=folder, **run_options)
                self.assertEqual(result.returncode, case.status)
                self.assertEqual(result.stdout, case.stdout)
                self.assertEqual(result.stderr, BANNER + case.message)
                after = case.before if case.after is None else case.after
                self.assertEqual(sorted(os.listdir(folder)), sorted(after))
                for name, data in after.items():
                    self.assertEqual(read(os.path.join(folder, name)), data, name)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--report":
        sys.exit("usage: %s --report FOLDER" % os.path.basename(sys.argv[0]))
    report(sys.argv[2])
