#include "process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "testing/test_folder.h"

namespace {

TEST(CurrentUmaskTest, ReadsTheMaskWithoutChangingIt) {
  const mode_t saved = umask(022);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0777}}) {
    umask(mask);
    EXPECT_EQ(currentUmask(), mask) << std::oct << mask;
    EXPECT_EQ(umask(mask), mask) << std::oct << mask;
  }
  umask(saved);
}

using PendingOutputTest = TestFolder;

TEST_F(PendingOutputTest, OnlyAHeldFileIsRemoved) {
  struct Case {
    const char* label;
    bool forget;
    bool removed;
  } cases[] = {
      {"held", false, true},
      {"forgotten", true, false},
  };
  for (const Case& c : cases) {
    const std::string path = put("pending", "partial output\n");
    int dir = open(dir_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    {
      PendingOutput pending;
      PendingOutput::Guard guard;
      pending.hold(dir, "pending");
      if (c.forget) pending.forget();
      removePendingOutput();
    }
    EXPECT_EQ(access(path.c_str(), F_OK) != 0, c.removed) << c.label;
    // Once its owner is gone, nothing is pending.
    put("pending", "kept\n");
    removePendingOutput();
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << c.label;
    close(dir);
  }
}

constexpr char kErase[] = "<erase>";

// What a forked child running `child` wrote into the pipe it was handed,
// and how it ended (a wait status); `beforeReading`, if given, is called
// with the child's id before the pipe is read. A child still running after
// ten seconds is killed (SIGKILL), and counts as hung.
struct ChildEnd {
  std::string written;
  int status = 0;
  bool hung = false;
};

ChildEnd runChild(const std::function<void(int)>& child,
                  const std::function<void(pid_t)>& beforeReading = nullptr) {
  ChildEnd end;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "no pipe";
    return end;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    child(pipeFds[1]);
    _exit(0);
  }
  close(pipeFds[1]);
  if (beforeReading) beforeReading(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {pipeFds[0], POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      end.hung = true;
      kill(pid, SIGKILL);
    }
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    end.written.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  EXPECT_EQ(waitpid(pid, &end.status, 0), pid);
  return end;
}

bool killedByTerm(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM; }

void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

using ScreenLineTest = TestFolder;

TEST_F(ScreenLineTest, ASignalErasesTheLineOnlyWhileItShows) {
  struct Case {
    const char* label;
    bool shown;
    bool erasedByOwner;
    std::string written;
  } cases[] = {
      {"shown", true, false, std::string("line") + kErase},
      {"erased by its owner", true, true, std::string("line") + kErase},
      {"never shown", false, false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = put("pending", "partial output\n");
    ChildEnd end = runChild([&](int fd) {
      // The pending file has the handlers caught even when no line shows.
      int dir = open(dir_.c_str(), O_PATH | O_DIRECTORY);
      PendingOutput pending;
      {
        PendingOutput::Guard guard;
        pending.hold(dir, "pending");
      }
      ScreenLine line(fd, kErase);
      if (c.shown && line.claim()) {
        writeAll(fd, "line");
        line.release();
      }
      if (c.erasedByOwner) {
        writeAll(fd, kErase);
        line.erased();
      }
      raise(SIGTERM);
    });
    EXPECT_TRUE(killedByTerm(end.status)) << c.label << ": status " << end.status;
    EXPECT_EQ(end.written, c.written) << c.label;
    // The data first: the pending file is gone too.
    EXPECT_NE(access(path.c_str(), F_OK), 0) << c.label;
  }
}

TEST(ScreenLineRaceTest, NothingIsWrittenAfterTheErase) {
  // (label, how long each write is held between claim and write, runs)
  struct Case {
    const char* label;
    std::chrono::milliseconds held;
    int runs;
  } cases[] = {
      // The handler must wait for the write that was claimed before it.
      {"a write under way", std::chrono::milliseconds(50), 1},
      // The writer claims again at once: it must be refused. A claim let
      // through lands before the process ends only now and then.
      {"writes back to back", std::chrono::milliseconds(0), 20},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      ChildEnd end = runChild([&](int fd) {
        ScreenLine line(fd, kErase);
        std::atomic<int> writes{0};
        std::thread writer([&] {
          while (line.claim()) {
            writes.fetch_add(1);
            std::this_thread::sleep_for(c.held);
            writeAll(fd, "line");
            line.release();
          }
        });
        while (writes.load() < (c.held.count() > 0 ? 1 : 100)) std::this_thread::yield();
        raise(SIGTERM);
        writer.join();
      });
      EXPECT_TRUE(killedByTerm(end.status)) << c.label << ": status " << end.status;
      // Whole lines, then the erase, and nothing after it.
      const std::string erase = kErase;
      const size_t lines =
          end.written.size() > erase.size() ? (end.written.size() - erase.size()) / 4 : 0;
      std::string expected;
      for (size_t i = 0; i < lines; ++i) expected += "line";
      EXPECT_GE(lines, 1u) << c.label;
      EXPECT_EQ(end.written, expected + erase) << c.label;
    }
  }
}

// The status of the thread `tid` of `pid`, as /proc shows it; empty once
// the thread is gone.
std::string threadStatus(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Whether the status line `field` ("SigBlk", "SigPnd": a mask in hex)
// holds the signal `sig`.
bool signalIn(const std::string& status, const std::string& field, int sig) {
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return false;
  return (std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16) >> (sig - 1)) & 1;
}

// Waits up to ten seconds for `ready` to hold of the status of the thread
// `tid` of `pid`; false if it never did, or the thread is gone.
bool waitForThread(pid_t pid, pid_t tid, const std::function<bool(const std::string&)>& ready) {
  for (int tries = 0; tries < 10000; ++tries) {
    const std::string status = threadStatus(pid, tid);
    if (status.empty() || status.find("\nState:\tZ") != std::string::npos) return false;
    if (ready(status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The id of a thread of `pid` other than its first, or 0.
pid_t otherThread(pid_t pid) {
  for (int tries = 0; tries < 10000; ++tries) {
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
      if (tid > 0 && tid != pid) found = tid;
    }
    closedir(tasks);
    if (found != 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

TEST(ScreenLineSignalsTest, ASecondSignalWaitsForTheFirstHandler) {
  // The first handler is held in its erase, into a full pipe, when a
  // second signal comes: on its own thread, it must not run a handler that
  // waits for ever; on another, it must not end the process before the
  // erase. Either way the process ends by a signal once the pipe is read.
  struct Case {
    const char* label;
    bool sameThread;
  } cases[] = {{"on the same thread", true}, {"on another thread", false}};
  for (const Case& c : cases) {
    ChildEnd end = runChild(
        [&](int fd) {
          ScreenLine line(fd, kErase);
          if (!line.claim()) return;
          writeAll(fd, "line");
          line.release();
          std::thread([] {
            for (;;) pause();
          }).detach();
          fcntl(fd, F_SETFL, O_NONBLOCK);
          while (write(fd, ".", 1) == 1) {
          }
          fcntl(fd, F_SETFL, 0);
          raise(SIGTERM);
        },
        [&](pid_t pid) {
          const pid_t other = otherThread(pid);
          ASSERT_NE(other, 0) << c.label;
          // A handler blocks the others while it runs; the first sleeps
          // in its erase, the second in its wait.
          auto inHandler = [](const std::string& status) {
            return signalIn(status, "SigBlk", SIGINT) && signalIn(status, "SigBlk", SIGTERM) &&
                   status.find("\nState:\tS") != std::string::npos;
          };
          ASSERT_TRUE(waitForThread(pid, pid, inHandler))
              << c.label << ": the first handler never ran";
          if (c.sameThread) {
            syscall(SYS_tgkill, pid, pid, SIGINT);
            auto heldBack = [](const std::string& status) {
              return signalIn(status, "SigPnd", SIGINT);
            };
            ASSERT_TRUE(waitForThread(pid, pid, heldBack))
                << c.label << ": the second signal is not held back";
          } else {
            kill(pid, SIGINT);
            ASSERT_TRUE(waitForThread(pid, other, inHandler))
                << c.label << ": the second handler did not wait";
          }
        });
    EXPECT_FALSE(end.hung) << c.label;
    const int sig = WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0;
    EXPECT_TRUE(sig == SIGTERM || sig == SIGINT) << c.label << ": status " << end.status;
    // The line, the bytes that filled the pipe, and the erase last.
    const std::string erase = kErase;
    const size_t filled =
        end.written.size() > 4 + erase.size() ? end.written.size() - 4 - erase.size() : 0;
    EXPECT_EQ(end.written, "line" + std::string(filled, '.') + erase) << c.label;
  }
}

}  // namespace
