// A test fixture with a fresh directory for the files a test makes,
// removed with everything in it when the test ends.
#ifndef LINETOSS_TESTING_TEST_FOLDER_H_
#define LINETOSS_TESTING_TEST_FOLDER_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/linetoss-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    ASSERT_FALSE(error) << "removing " << dir_ << ": " << error.message();
  }

  // Writes `bytes` to the file `name` in the directory; returns its path.
  std::string put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The permission bits of the file at `path`.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // How many of the pages of the file at `path` the page cache holds.
  static size_t cachedPages(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    std::vector<bool> resident = residentPages(fd);
    close(fd);
    return static_cast<size_t>(std::count(resident.begin(), resident.end(), true));
  }

  // For each page of the open file `fd`, whether the page cache holds it.
  static std::vector<bool> residentPages(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
    std::vector<bool> cached(pages);
    if (pages > 0) {
      void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      EXPECT_NE(map, MAP_FAILED);
      std::vector<unsigned char> resident(pages);
      EXPECT_EQ(mincore(map, static_cast<size_t>(st.st_size), resident.data()), 0);
      for (size_t i = 0; i < pages; ++i) cached[i] = resident[i] & 1;
      munmap(map, static_cast<size_t>(st.st_size));
    }
    return cached;
  }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = opendir(dir_.c_str());
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string dir_;
};

#endif  // LINETOSS_TESTING_TEST_FOLDER_H_
