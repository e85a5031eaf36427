#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_folder.h"

namespace {

using FileIoTest = TestFolder;

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// While it lives, SIGURG interrupts the system calls of the thread it is
// sent to (no SA_RESTART), and SIGPIPE is ignored; both are put back after.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction action = {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGURG, &action, &savedUrg_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &savedPipe_);
    interruptions.store(0);
  }
  ~Interrupter() {
    sigaction(SIGURG, &savedUrg_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  // Signals `thread` a few times while it waits in a system call.
  static void interrupt(pthread_t thread) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(thread, SIGURG);
    }
  }

 private:
  struct sigaction savedUrg_;
  struct sigaction savedPipe_;
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  return bytes;
}

TEST_F(FileIoTest, ReadsAPipeWholeThroughPiecesAndSignals) {
  Interrupter interrupter;
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const std::string bytes = pattern(300000);
  std::string got(bytes.size() + 10, '\0');
  ssize_t read = 0;
  std::thread reader([&] { read = readFull(pipes[0], got.data(), got.size()); });
  // The reader waits on the empty pipe meanwhile.
  Interrupter::interrupt(reader.native_handle());
  bool written = true;
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size() && written; at += 4099) {
      const std::string_view piece = std::string_view(bytes).substr(at, 4099);
      written = write(pipes[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    }
    close(pipes[1]);
  });
  reader.join();
  // A reader that gave up early leaves the writer nobody to write to.
  close(pipes[0]);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_GT(interruptions.load(), 0);
  // Short only at the end of the pipe.
  ASSERT_EQ(read, static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(got.substr(0, bytes.size()), bytes);
}

TEST_F(FileIoTest, WritesAPipeWholeThroughPiecesAndSignals) {
  Interrupter interrupter;
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // More than the pipe holds, in more parts than one call takes, some of
  // them empty.
  const std::string bytes = pattern(1 << 20);
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < bytes.size(); at += 60000) {
    parts.push_back(std::string_view(bytes).substr(at, 60000));
    parts.push_back({});
  }
  int error = -1;
  std::thread writer([&] {
    error = writeFull(pipes[1], parts);
    close(pipes[1]);
  });
  // The writer waits on the full pipe meanwhile.
  Interrupter::interrupt(writer.native_handle());
  std::string got(bytes.size(), '\0');
  // A writer that gave up early ends the pipe.
  EXPECT_EQ(readFull(pipes[0], got.data(), got.size()), static_cast<ssize_t>(bytes.size()));
  writer.join();
  close(pipes[0]);
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, bytes);
}

TEST_F(FileIoTest, TransfersAtAnOffsetLeavingThePositionAlone) {
  const std::string path = put("file", "0123456789");
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string_view parts[] = {"ab", "", "cd"};
  EXPECT_EQ(writeFull(fd, parts, 3), 0);
  EXPECT_EQ(writeFull(fd, "XY", 12), 0);  // past the end: a hole of zeros
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  char got[20] = {};
  EXPECT_EQ(readFull(fd, got, 4, 1), 4);
  EXPECT_EQ(std::string(got, 4), "12ab");
  // Fewer than asked for only where the file ends.
  EXPECT_EQ(readFull(fd, got, sizeof got, 0), 14);
  EXPECT_EQ(std::string(got, 14), std::string("012abcd789\0\0XY", 14));
  EXPECT_EQ(readFull(fd, got, sizeof got, 100), 0);
  // At the position, the position moves.
  EXPECT_EQ(readFull(fd, got, 3), 3);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  close(fd);
}

TEST_F(FileIoTest, ReportsWhatFailed) {
  Interrupter interrupter;
  char buffer[8];
  errno = 0;
  EXPECT_EQ(readFull(-1, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(writeFull(-1, "x"), EBADF);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  close(pipes[0]);
  EXPECT_EQ(writeFull(pipes[1], "nobody reads this"), EPIPE);
  close(pipes[1]);
  // Nothing to write is no write at all.
  EXPECT_EQ(writeFull(-1, std::span<const std::string_view>()), 0);
}

}  // namespace
