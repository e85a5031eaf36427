/*
 * Checks the path from raw text to budget: sizes and meminfo fields are parsed, cgroup files are
 * turned into limits and room, and hand-built limits into budgets and thread counts. Most tests
 * walk a table of named rows, so a failure prints the row it came from. The FakeRootTest cases
 * write small /proc and /sys trees below a scratch directory and pass that directory as `root`, so
 * the readers see those files instead of the machine's own. The RealSystemTest cases read the
 * running system, and one of them puts a forked child into a cgroup it makes for the purpose.
 */
#include "memory_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_folder.h"

namespace {

// These are 64-bit so that products such as 20 * kGiB in the tables are not worked out in int.
constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Turning both sides into text compares presence and value at once: "none" can't equal a row of
// digits. A plain uint64_t converts to the optional, so expected numbers can be passed as they
// are.
std::string shown(std::optional<uint64_t> value) { return value ? std::to_string(*value) : "none"; }

// The last two rows sit at the top of the range. 17179869183 is 2^34 - 1, so with G it gives 2^64
// - 2^30, which is UINT64_MAX - kGiB + 1 and still fits.
TEST(ParseMemorySizeTest, AcceptsBytesAndBinarySuffixes) {
  struct Row {
    const char* text;
    uint64_t bytes;
  } rows[] = {
      {"0", 0},
      {"1", 1},
      {"4096", 4096},
      {"007", 7},
      {"1K", kKiB},
      {"1k", kKiB},
      {"3M", 3 * kMiB},
      {"3m", 3 * kMiB},
      {"2G", 2 * kGiB},
      {"2g", 2 * kGiB},
      {"0G", 0},
      {"18446744073709551615", UINT64_MAX},
      {"17179869183G", UINT64_MAX - kGiB + 1},
  };
  for (const Row& row : rows) {
    std::optional<uint64_t> got = parseMemorySize(row.text);
    EXPECT_EQ(shown(got), shown(row.bytes)) << "\"" << row.text << "\"";
  }
}

// The big rows fail at different steps. 18446744073709551616 is 2^64 and is refused digit by digit
// in parseDigits, while 17179869184G and 18014398509481984K have counts that fit (2^34 and 2^54)
// and are refused because the scaled size would be 2^64. "1KK" loses one suffix and leaves "1K",
// which is not digits alone.
TEST(ParseMemorySizeTest, RejectsMalformedSizes) {
  const char* rows[] = {
      "",
      "K",
      "G",
      "-1",
      "+1",
      " 1",
      "1 ",
      "1\n",
      "1KB",
      "1KiB",
      "1T",
      "1B",
      "1b",
      "1.5G",
      "0x10",
      "1KK",
      "K1",
      "1 K",
      "1e3",
      "one",
      "18446744073709551616",
      "17179869184G",
      "99999999999999999999999",
      "18014398509481984K",
  };
  for (const char* text : rows) {
    // The quotes make the blank in rows such as " 1" and "1 " visible in a failure.
    EXPECT_EQ(shown(parseMemorySize(text)), "none") << "\"" << text << "\"";
  }
}

TEST(MeminfoValueTest, ReadsKilobyteFields) {
  // "Huge" is also the start of "HugePages_Total", which comes first, so finding it means passing
  // over a line where the name is not followed by a colon. Its value, 2^54 kB, is 2^64 bytes and
  // one too many for 64 bits.
  const std::string meminfo =
      "MemTotal:       24680648 kB\n"
      "MemFree:        24301896 kB\n"
      "MemAvailable:   24307732 kB\n"
      "HugePages_Total:       0\n"
      "Broken:         12x kB\n"
      "Huge:           18014398509481984 kB\n";
  struct Row {
    std::string text;
    const char* field;
    std::optional<uint64_t> bytes;
  } rows[] = {
      {meminfo, "MemAvailable", uint64_t{24307732} * kKiB},
      {meminfo, "MemTotal", uint64_t{24680648} * kKiB},
      // A field name is matched whole, not as a prefix of another.
      {meminfo, "Mem", std::nullopt},
      {meminfo, "MemAvail", std::nullopt},
      {meminfo, "Cached", std::nullopt},
      // No unit, a value that is not a number, one past 64 bits in bytes.
      {meminfo, "HugePages_Total", std::nullopt},
      {meminfo, "Broken", std::nullopt},
      {meminfo, "Huge", std::nullopt},
      {"MemAvailable: 5 kB", "MemAvailable", 5 * kKiB},
      {"MemAvailable:", "MemAvailable", std::nullopt},
      {"", "MemAvailable", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shown(meminfoValue(row.text, row.field)), shown(row.bytes))
        << row.field << " in \"" << row.text << "\"";
  }
}

// Fake file system trees standing for "/".
class FakeRootTest : public TestFolder {
 protected:
  // Writes `text` to `path` below the scratch directory, making the
  // directories on the way.
  void write(const std::string& path, const std::string& text) {
    // `path` must begin with a slash, since it is joined to dir_ as it stands.
    std::string at = dir_;
    size_t from = 1;
    // The search starts past the leading slash, so dir_ itself is not made again. For
    // "/proc/self/cgroup" the loop makes dir_/proc, then dir_/proc/self, and stops before the file
    // name.
    for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
      at = dir_ + path.substr(0, slash);
      // Files of one tree share folders, so a folder that exists already is fine. A failed ASSERT
      // leaves this function but not the test that called it.
      ASSERT_TRUE(mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) << at;
    }
    std::ofstream out(dir_ + path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  using Files = std::map<std::string, std::string>;

  // A tree of its own for each row of a table: holds `files`, by their
  // paths below it; returns its root.
  std::string tree(const Files& files) {
    // write() works below dir_, so dir_ points at the new tree while the files are written and is
    // put back afterwards. Without that, the next tree would be nested in this one.
    std::string saved = dir_;
    dir_ = saved + "/" + std::to_string(trees_++);
    // An ASSERT can't be used here, because it returns without a value and this function returns a
    // string.
    EXPECT_EQ(mkdir(dir_.c_str(), 0755), 0) << dir_;
    for (const auto& [path, text] : files) write(path, text);
    std::string root = dir_;
    dir_ = saved;
    return root;
  }

 private:
  // Names the next tree's folder. Rows must not share one: a limit file left by an earlier row
  // would be found by a later one that expects none.
  int trees_ = 0;
};

// The readers take the fourth field as the mount's root, the fifth as its mount point, and the
// type and options from after the lone "-". These lines have no optional fields, so the "-" is at
// index 6, the least that cgroupMounts accepts. A search for "memory" picks the third line, and a
// search for v2 the last.
const char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The optional field "shared:4" moves the "-" to index 7, so the type has to be found from the
// dash rather than at a fixed position.
const char kV2Mounts[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// This is above 2^62, from where readLimitFile takes a number as no limit.
const char kNone[] = "9223372036854771712\n";

// The walk goes from the group up to the top of the mount and keeps the least number. With 512 MiB
// on /jobs/one, 128 MiB on /jobs and no limit at the top, the answer is 128 MiB. Levels whose file
// is missing or unreadable are passed over and do not end the walk.
TEST_F(FakeRootTest, CgroupLimitFromTheGroupAndItsParents) {
  struct Row {
    const char* name;
    // Some rows hold a decoy that gives a wrong answer if the wrong path is read. With the
    // controller mounted at /cg/cpu,memory, the 5 under the usual place must be ignored. In the
    // container row the mount's root equals the group, so the mount point itself is read (200 MiB)
    // and not the 1 below docker/c1.
    Files files;
    // nullopt stands both for "no limit set" and for "nothing readable". The malformed row gets
    // there line by line: no colon, one colon, and a path that does not start with a slash are
    // skipped.
    std::optional<uint64_t> limit;
  } rows[] = {
      {"v1 limit on the group",
       {{"/proc/self/cgroup", "5:devices:/\n4:memory:/jobs/one\n0::/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "268435456\n"}},
       256 * kMiB},
      {"v1 parent tighter than the group",
       {{"/proc/self/cgroup", "4:memory:/jobs/one\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "134217728\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "536870912\n"}},
       128 * kMiB},
      {"v1 no limit anywhere",
       {{"/proc/self/cgroup", "4:memory:/jobs/one\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "9223372036854710272\n"}},
       std::nullopt},
      {"v1 controller in a list, mounted elsewhere",
       {{"/proc/self/cgroup", "4:cpu,memory:/x\n"},
        {"/proc/self/mountinfo", "50 1 0:40 / /cg/cpu,memory rw - cgroup cgroup rw,cpu,memory\n"},
        {"/cg/cpu,memory/x/memory.limit_in_bytes", "1000000\n"},
        {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "5\n"}},
       1000000},
      {"v1 only the memory controller counts",
       {{"/proc/self/cgroup", "3:memoryx:/x\n1:name=memory:/x\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1000000\n"}},
       std::nullopt},
      {"v1 without mountinfo, at the usual place",
       {{"/proc/self/cgroup", "4:memory:/jobs/one\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "1048576\n"}},
       kMiB},
      {"v1 mount rooted at the group, as in a container",
       {{"/proc/self/cgroup", "4:memory:/docker/c1\n"},
        {"/proc/self/mountinfo",
         "36 32 0:33 /docker/c1 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "209715200\n"},
        {"/sys/fs/cgroup/memory/docker/c1/memory.limit_in_bytes", "1\n"}},
       200 * kMiB},
      {"v1 garbage and missing files tell nothing",
       {{"/proc/self/cgroup", "4:memory:/jobs/one/two\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "lots\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "-1\n"}},
       std::nullopt},
      {"v2 max on the group, a number above it",
       {{"/proc/self/cgroup", "0::/user.slice/app\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "300000000\n"},
        {"/sys/fs/cgroup/user.slice/app/memory.max", "max\n"}},
       300000000},
      {"v2 max everywhere",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/app/memory.max", "max\n"}},
       std::nullopt},
      {"v2 garbage tells nothing",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/app/memory.max", "12 34\n"}},
       std::nullopt},
      {"v2 without mountinfo, unified at the top",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"},
        {"/sys/fs/cgroup/app/memory.max", "4096\n"}},
       4096},
      {"v2 without mountinfo, unified below the v1 mounts",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/unified/app/memory.max", "8192\n"}},
       8192},
      {"v1 and v2 both present: the least",
       {{"/proc/self/cgroup", "4:memory:/a\n0::/b\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "900000\n"},
        {"/sys/fs/cgroup/unified/b/memory.max", "700000\n"}},
       700000},
      {"the group at the root",
       {{"/proc/self/cgroup", "4:memory:/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "123456\n"}},
       123456},
      {"no limit files at all",
       {{"/proc/self/cgroup", "4:memory:/jobs/one\n0::/\n"}, {"/proc/self/mountinfo", kV1Mounts}},
       std::nullopt},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV1Mounts}}, std::nullopt},
      {"a malformed /proc/self/cgroup",
       {{"/proc/self/cgroup", "memory\n4:memory\n4:memory:relative\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "123456\n"}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shown(readCgroupLimit(tree(row.files))), shown(row.limit)) << row.name;
  }
}

// In the first row the use is 12 MiB and the cache 1 + 3 MiB, so 8 MiB is held and 24 of the 32
// MiB are left. The plain active_file and inactive_file there are 1 and 2 bytes, so reading them
// instead of the total_ keys would leave about 20 MiB and fail the row.
TEST_F(FakeRootTest, CgroupRoomIsTheLimitLessWhatTheGroupsHold) {
  struct Row {
    const char* name;
    Files files;
    // 0 and nullopt differ: 0 means a limit with nothing left under it, nullopt that no limit was
    // found, however much is in use. A cache larger than the use counts as holding nothing, so the
    // last row gets its whole limit.
    std::optional<uint64_t> room;
  } rows[] = {
      {"v1: the shell beside the run holds memory",
       {{"/proc/self/cgroup", "4:memory:/box\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/box/memory.limit_in_bytes", "33554432\n"},
        {"/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "12582912\n"},
        {"/sys/fs/cgroup/memory/box/memory.stat",
         "cache 4194304\nactive_file 1\ninactive_file 2\n"
         "total_active_file 1048576\ntotal_inactive_file 3145728\n"}},
       32 * kMiB - 8 * kMiB},
      {"v1: a parent with less room than the group",
       {{"/proc/self/cgroup", "4:memory:/jobs/one\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "314572800\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "402653184\n"},
        {"/sys/fs/cgroup/memory/jobs/one/memory.usage_in_bytes", "1048576\n"}},
       512 * kMiB - 300 * kMiB},
      {"v1: a group over its limit has no room",
       {{"/proc/self/cgroup", "4:memory:/box\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/box/memory.limit_in_bytes", "1048576\n"},
        {"/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "2097152\n"}},
       0},
      {"v1: an unreadable use counts as none",
       {{"/proc/self/cgroup", "4:memory:/box\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/box/memory.limit_in_bytes", "1048576\n"},
        {"/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "many\n"}},
       kMiB},
      {"v1: use without a limit tells nothing",
       {{"/proc/self/cgroup", "4:memory:/box\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/box/memory.limit_in_bytes", kNone},
        {"/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "2097152\n"}},
       std::nullopt},
      {"v2: current less file cache",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/app/memory.max", "536870912\n"},
        {"/sys/fs/cgroup/app/memory.current", "419430400\n"},
        {"/sys/fs/cgroup/app/memory.stat",
         "anon 209715200\nfile 209715200\nactive_file 104857600\ninactive_file 52428800\n"
         "shmem 52428800\n"}},
       512 * kMiB - 250 * kMiB},
      {"v2: a cache larger than the use",
       {{"/proc/self/cgroup", "0::/app\n"},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/app/memory.max", "1048576\n"},
        {"/sys/fs/cgroup/app/memory.current", "4096\n"},
        {"/sys/fs/cgroup/app/memory.stat", "active_file 8192\n"}},
       kMiB},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(shown(readCgroupRoom(tree(row.files))), shown(row.room)) << row.name;
  }
}

// The key of the folder at `path`.
CgroupKey keyAt(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // These are the same two fields that keyOf reads, so the keys compare equal to those the code
  // under test finds.
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

TEST_F(FakeRootTest, ClaimsOfOtherRunsAreTakenFromTheRoomOfTheirGroups) {
  // A v1 parent of 512 MiB that holds 100 MiB, and its child of 256 MiB
  // that holds 40 MiB; a v2 group of 300 MiB besides.
  write("/proc/self/cgroup", "4:memory:/jobs/one\n0::/app\n");
  write("/proc/self/mountinfo", kV1Mounts);
  // The top group exists but has no limit, so it must be missing from the list of limited groups
  // below.
  write("/sys/fs/cgroup/memory/memory.limit_in_bytes", kNone);
  write("/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "536870912\n");
  write("/sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "104857600\n");
  write("/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", "268435456\n");
  write("/sys/fs/cgroup/memory/jobs/one/memory.usage_in_bytes", "41943040\n");
  // No memory.current is written, so the use counts as none and the whole 300 MiB is room.
  write("/sys/fs/cgroup/unified/app/memory.max", "314572800\n");
  // The keys come from stat, so the folders must have been made by the writes above.
  const CgroupKey parent = keyAt(dir_ + "/sys/fs/cgroup/memory/jobs");
  const CgroupKey child = keyAt(dir_ + "/sys/fs/cgroup/memory/jobs/one");
  const CgroupKey unified = keyAt(dir_ + "/sys/fs/cgroup/unified/app");

  std::vector<CgroupKey> limited = readLimitedCgroups(dir_);
  // The groups are found from the child upwards and then in the v2 hierarchy. Both lists are
  // sorted so that the comparison does not hang on that order; the folders share one scratch
  // directory, so the inode is enough to tell them apart.
  std::sort(limited.begin(), limited.end(),
            [](const CgroupKey& a, const CgroupKey& b) { return a.inode < b.inode; });
  std::vector<CgroupKey> expected = {parent, child, unified};
  std::sort(expected.begin(), expected.end(),
            [](const CgroupKey& a, const CgroupKey& b) { return a.inode < b.inode; });
  EXPECT_TRUE(limited == expected) << limited.size() << " groups found";

  struct Row {
    const char* name;
    // Without claims the parent has 412 MiB, the child 216 and the v2 group 300. Claiming 300 in
    // the parent leaves it 112, now less than the child's 216. Claiming 200 in the parent and 50
    // in the child leaves 212 and 166, so 166 is the answer: a claim lowers the room of its own
    // group and the least is taken afterwards.
    std::map<uint64_t, uint64_t> claimed;  // by inode
    uint64_t room;
  } rows[] = {
      {"no claims: the child's room", {}, 216 * kMiB},
      {"a claim in the child", {{child.inode, 100 * kMiB}}, 116 * kMiB},
      {"a claim in the parent binds once it leaves less there",
       {{parent.inode, 300 * kMiB}},
       112 * kMiB},
      {"claims in both add up where they are",
       {{parent.inode, 200 * kMiB}, {child.inode, 50 * kMiB}},
       166 * kMiB},
      {"a claim in the v2 group", {{unified.inode, 250 * kMiB}}, 50 * kMiB},
      {"more claimed than there is", {{child.inode, UINT64_MAX}}, 0},
  };
  for (const Row& row : rows) {
    // Stands in for the record of other runs' claims. For the UINT64_MAX row, roomOf cuts the
    // claim to what fits on top of the 40 MiB held; a plain sum would wrap round and leave room
    // where there is none.
    ClaimedRoom claimed = [&row](const CgroupKey& group) {
      auto found = row.claimed.find(group.inode);
      return found == row.claimed.end() ? uint64_t{0} : found->second;
    };
    EXPECT_EQ(shown(readCgroupRoom(dir_, claimed)), shown(row.room)) << row.name;
  }
  // This overload passes an empty function, which roomOf tests for before calling it.
  EXPECT_EQ(shown(readCgroupRoom(dir_)), shown(216 * kMiB));
}

// A group counts as limited when its limit file gives a usable number; having the file is not
// enough.
TEST_F(FakeRootTest, NoLimitedGroupsWithoutLimits) {
  write("/proc/self/cgroup", "4:memory:/jobs/one\n");
  write("/proc/self/mountinfo", kV1Mounts);
  write("/sys/fs/cgroup/memory/jobs/one/memory.limit_in_bytes", kNone);
  EXPECT_TRUE(readLimitedCgroups(dir_).empty());
}

TEST_F(FakeRootTest, GathersEverySource) {
  write("/proc/self/cgroup", "0::/app\n");
  write("/proc/self/mountinfo", kV2Mounts);
  write("/sys/fs/cgroup/app/memory.max", "536870912\n");
  write("/sys/fs/cgroup/app/memory.current", "8388608\n");
  write("/proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 3000 kB\n");
  // The values follow tabs as well as blanks, as meminfoValue has to skip both.
  write("/proc/self/status",
        "Name:\tlinetoss\nVmPeak:\t   12000 kB\nVmSize:\t   11000 kB\n"
        "VmData:\t    2500 kB\n");

  // The resource limits are passed in as values, so the test need not change those of its own
  // process. The cgroup's room comes out as 512 MiB less the 8 MiB in use.
  MemoryLimits limits = gatherMemoryLimits(dir_, 1 * kGiB, 2 * kGiB);
  EXPECT_EQ(shown(limits.cgroup), shown(504 * kMiB));
  EXPECT_EQ(shown(limits.addressInUse), shown(11000 * kKiB));
  EXPECT_EQ(shown(limits.dataInUse), shown(2500 * kKiB));
  EXPECT_EQ(shown(limits.available), shown(3000 * kKiB));
  EXPECT_EQ(shown(limits.addressSpace), shown(kGiB));
  EXPECT_EQ(shown(limits.data), shown(2 * kGiB));

  limits = gatherMemoryLimits(dir_, RLIM_INFINITY, RLIM_INFINITY);
  EXPECT_EQ(shown(limits.addressSpace), "none");
  EXPECT_EQ(shown(limits.data), "none");
}

// Missing files are not an error but simply give no limit. The 16 threads change nothing, as
// stacks are charged against address space and data limits alone.
TEST_F(FakeRootTest, AnEmptyTreeGivesNoLimits) {
  MemoryLimits limits = gatherMemoryLimits(dir_, RLIM_INFINITY, RLIM_INFINITY);
  EXPECT_EQ(shown(limits.cgroup), "none");
  EXPECT_EQ(shown(limits.available), "none");
  EXPECT_EQ(memoryBudget(limits, 16), UINT64_MAX);
}

// Seven eighths of what an address space or data limit leaves, less the
// reserve.
uint64_t addressShareOf(uint64_t left) { return left / 8 * 7 + left % 8 * 7 / 8 - kMemoryReserve; }

// A small resident limit follows a different rule. Of 16 MiB, 7.5 are kept back, as half less 4
// MiB would be just 4. Of 32 MiB, half less 4 keeps 12 and leaves 20. At 48 MiB both rules keep 20
// and leave 28, so the budget has no jump where they meet.
TEST(MemoryBudgetTest, ASafeShareOfTheLeastLimit) {
  const std::optional<uint64_t> none;
  struct Row {
    const char* name;
    // Filled in the order cgroup, available, addressSpace, data, addressInUse, dataInUse. A row
    // that stops after four leaves the use unknown, which charges kMappedCode to the address space
    // and nothing to data.
    MemoryLimits limits;
    unsigned threads;
    // Expected values for address limits come from addressShareOf, which does not stop at 0, so
    // rows with nothing left state 0 themselves. For 1 GiB of address space and 16 threads, 1024 -
    // 32 - 128 leaves 864 MiB; seven eighths is 756, and 748 after the reserve.
    uint64_t budget;
  } rows[] = {
      {"no limit", {}, 16, UINT64_MAX},
      {"cgroup", {256 * kMiB, 20 * kGiB, none, none}, 16, 256 * kMiB / 4 * 3 - kMemoryReserve},
      {"available", {none, 1 * kGiB, none, none}, 16, 768 * kMiB - kMemoryReserve},
      {"threads do not count against resident limits",
       {256 * kMiB, none, none, none},
       0,
       256 * kMiB / 4 * 3 - kMemoryReserve},
      {"a small cgroup keeps back the small reserve",
       {16 * kMiB, none, none, none},
       1,
       16 * kMiB - kSmallReserve},
      {"a cgroup of the small reserve", {kSmallReserve, none, none, none}, 1, 0},
      {"below 48 MiB, half less 4 MiB is kept back",
       {32 * kMiB, none, none, none},
       1,
       32 * kMiB - (16 * kMiB - 4 * kMiB)},
      {"from 48 MiB, a quarter and the reserve",
       {48 * kMiB, none, none, none},
       1,
       48 * kMiB / 4 * 3 - kMemoryReserve},
      {"a limit of 0", {0, none, none, none}, 1, 0},
      {"address space, less code and stacks",
       {none, 20 * kGiB, 1 * kGiB, none},
       16,
       addressShareOf(kGiB - kMappedCode - 16 * kThreadAddressSpace)},
      {"data, less stacks",
       {none, 20 * kGiB, none, 1 * kGiB},
       16,
       addressShareOf(kGiB - 16 * kThreadAddressSpace)},
      {"address space, less what is mapped already",
       {none, none, 150 * kMiB, none, 11 * kMiB, none},
       2,
       addressShareOf(150 * kMiB - 11 * kMiB - 2 * kThreadAddressSpace)},
      {"data, less what is held already",
       {none, none, none, 120 * kMiB, 90 * kMiB, 3 * kMiB},
       2,
       addressShareOf(120 * kMiB - 3 * kMiB - 2 * kThreadAddressSpace)},
      {"address space all in use", {none, none, 100 * kMiB, none, 200 * kMiB, none}, 1, 0},
      {"address space taken by the stacks", {none, none, 100 * kMiB, none}, 16, 0},
      {"data taken by the stacks", {none, none, none, 16 * kThreadAddressSpace}, 16, 0},
      {"the least share wins",
       {400 * kMiB, 2 * kGiB, 600 * kMiB, 3 * kGiB},
       4,
       400 * kMiB / 4 * 3 - kMemoryReserve},
      {"an address space near the cgroup binds first",
       {400 * kMiB, none, 330 * kMiB, none},
       4,
       addressShareOf(330 * kMiB - kMappedCode - 4 * kThreadAddressSpace)},
      {"huge limits do not overflow",
       {UINT64_MAX, none, UINT64_MAX, none},
       64,
       UINT64_MAX / 4 * 3 + UINT64_MAX % 4 * 3 / 4 - kMemoryReserve},
      {"a huge address space does not overflow",
       {none, none, UINT64_MAX, none},
       64,
       addressShareOf(UINT64_MAX - kMappedCode - 64 * kThreadAddressSpace)},
  };
  for (const Row& row : rows) {
    uint64_t budget = memoryBudget(row.limits, row.threads);
    EXPECT_EQ(budget, row.budget) << row.name;
  }
}

// The quarter kept back is rounded up, so one more byte of room does not always give one more of
// budget. 64 MiB gives 40 MiB, 64 MiB + 1 still gives 40 MiB, and 64 MiB + 2 gives 40 MiB + 1. The
// budgets around 40 MiB check that the search lands on the first room that is enough.
TEST(MemoryBudgetTest, RoomForBudgetIsTheLeastRoomThatGivesIt) {
  const std::optional<uint64_t> none;
  auto budgetOf = [&](uint64_t room) { return memoryBudget({room, none, none, none}, 1); };
  for (uint64_t budget :
       {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, kMiB - 1, 8 * kMiB + 1, 20 * kMiB,
        28 * kMiB, 40 * kMiB, 40 * kMiB + 1, 40 * kMiB + 2, 88 * kMiB, 5 * kGiB + 7}) {
    const uint64_t room = roomForBudget(budget);
    EXPECT_GE(budgetOf(room), budget) << budget;
    // A budget of 0 needs a room of 0, and one less than that would wrap round to the largest
    // value.
    if (budget > 0) {
      EXPECT_LT(budgetOf(room - 1), budget) << budget;
    }
  }
  // The budget a 128 MiB group gives takes all of it.
  EXPECT_EQ(roomForBudget(budgetOf(128 * kMiB)), 128 * kMiB);
  // No room gives these budgets, since even UINT64_MAX loses a quarter and the reserve.
  // roomForBudget then answers UINT64_MAX instead of searching.
  EXPECT_EQ(roomForBudget(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(roomForBudget(UINT64_MAX / 4 * 3), UINT64_MAX);
}

// The first two limits are address limits, which the stacks eat into. In the third, the cgroup's 1
// GiB gives 760 MiB, less than the 4 GiB of address space leaves even with 300 threads, so the
// budget stays level.
TEST(MemoryBudgetTest, MoreThreadsNeverRaiseIt) {
  const std::optional<uint64_t> none;
  for (MemoryLimits limits :
       {MemoryLimits{none, none, 2 * kGiB, none}, MemoryLimits{none, none, none, 2 * kGiB},
        MemoryLimits{kGiB, 8 * kGiB, 4 * kGiB, none}}) {
    uint64_t previous = memoryBudget(limits, 0);
    // 256 stacks of 8 MiB fill 2 GiB, so going on to 300 also covers the stretch where the charge
    // exceeds the limit and the budget must stay at 0 rather than wrap.
    for (unsigned threads = 1; threads <= 300; ++threads) {
      uint64_t budget = memoryBudget(limits, threads);
      ASSERT_LE(budget, previous) << threads << " threads";
      previous = budget;
    }
  }
}

// The "exactly an eighth" row leaves 192 MiB, an eighth of which is 24 MiB, just three stacks, so
// the bound itself is allowed. With the code unknown, 146 - 32 leaves 114 MiB and 14.25 for
// stacks, which is one. With nothing left the answer is still 1, as a run needs a thread.
TEST(ThreadsWithinTest, StacksTakeAtMostAnEighthOfAnAddressLimit) {
  const std::optional<uint64_t> none;
  struct Row {
    const char* name;
    MemoryLimits limits;
    unsigned processors;
    unsigned threads;
  } rows[] = {
      {"no limit", {}, 15, 15},
      {"resident limits do not count", {32 * kMiB, 64 * kMiB, none, none}, 15, 15},
      {"no processors still one", {}, 0, 1},
      // 146 MiB less 10 mapped leaves 136: 17 MiB for stacks, two of them.
      {"address space", {none, none, 146 * kMiB, none, 10 * kMiB, none}, 15, 2},
      {"address space, code unknown", {none, none, 146 * kMiB, none}, 15, 1},
      {"data", {none, none, none, 117 * kMiB, none, 2 * kMiB}, 15, 1},
      {"data with room for all", {none, none, none, 4 * kGiB, none, 2 * kMiB}, 15, 15},
      {"exactly an eighth", {none, none, 64 * 3 * kMiB + 1 * kMiB, none, 1 * kMiB, none}, 15, 3},
      {"the tighter of the two", {none, none, 4 * kGiB, 200 * kMiB, 1 * kMiB, 0}, 15, 3},
      {"nothing left", {none, none, 10 * kMiB, none, 20 * kMiB, none}, 15, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(threadsWithin(row.limits, row.processors), row.threads) << row.name;
  }
}

TEST(BudgetFromEnvironmentTest, TheVariableSetsTheBudgetOutright) {
  const std::optional<uint64_t> none;
  const MemoryLimits limits{256 * kMiB, none, none, none};
  // The 256 MiB limit gives 184 MiB, different from the sizes in the rows, so a value that is
  // ignored can't pass by chance.
  const uint64_t computed = memoryBudget(limits, 8);
  struct Row {
    const char* value;
    bool valid;
    uint64_t bytes;
  } rows[] = {
      {nullptr, true, computed},
      {"", true, computed},
      {"64M", true, 64 * kMiB},
      // Above the limits found: the user's word stands.
      {"4G", true, 4 * kGiB},
      {"0", true, 0},
      {"abc", false, 0},
      {"64 M", false, 0},
      {"-1", false, 0},
      {"64MB", false, 0},
  };
  for (const Row& row : rows) {
    const char* shownValue = row.value == nullptr ? "(unset)" : row.value;
    BudgetResult result = budgetFromEnvironment(row.value, limits, 8);
    EXPECT_EQ(result.valid, row.valid) << shownValue;
    // For a malformed value, the flag is the answer and the bytes carry no meaning.
    if (row.valid) {
      EXPECT_EQ(result.bytes, row.bytes) << shownValue;
    }
  }
}

std::optional<uint64_t> realMemTotal() {
  std::ifstream in("/proc/meminfo");
  // Read to the end through iterators, because files under /proc report no size. If the file can't
  // be opened the text is empty and the result nullopt.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return meminfoValue(text, "MemTotal");
}

// The budget can't exceed MemAvailable's share, which is below MemAvailable, which is at most
// MemTotal. A budget above 0 also needs a machine whose other limits leave something past the
// reserves: a cgroup with 7.5 MiB of room or less gives 0.
TEST(RealSystemTest, BudgetIsPositiveAndWithinMemory) {
  std::optional<uint64_t> total = realMemTotal();
  ASSERT_TRUE(total.has_value()) << "no MemTotal in /proc/meminfo";
  MemoryLimits limits = currentMemoryLimits();
  ASSERT_TRUE(limits.available.has_value()) << "no MemAvailable in /proc/meminfo";
  EXPECT_GT(*limits.available, 0u);
  EXPECT_LE(*limits.available, *total);
  uint64_t budget = memoryBudget(limits, 16);
  EXPECT_GT(budget, 0u);
  EXPECT_LE(budget, *total);
}

// The memory cgroup directory of this process under cgroup v1, or "" when
// it has none there.
std::string ownV1MemoryGroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    size_t first = line.find(':');
    size_t second = line.find(':', first + 1);
    // With no colon in the line, first + 1 wraps to 0 and the second search finds none either, so
    // the line is skipped here.
    if (first == std::string::npos || second == std::string::npos) continue;
    // The added commas let one search match a whole name: "cpu,memory" becomes ",cpu,memory," and
    // matches, while "name=memory" does not.
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",memory,") == std::string::npos) continue;
    std::string directory = "/sys/fs/cgroup/memory" + line.substr(second + 1);
    struct stat info;
    // The path in /proc/self/cgroup may not exist below the mount, as in some containers, so a
    // line counts once its limit file is really there.
    if (stat((directory + "/memory.limit_in_bytes").c_str(), &info) == 0) return directory;
  }
  return "";
}

bool writeFile(const std::string& path, const std::string& text) {
  // There is no O_CREAT: the kernel provides a cgroup's control files, so a missing one is a
  // failure. The text goes out in one write, which the kernel takes as one value.
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that it runs even when the write failed.
  return close(fd) == 0 && written;
}

// A child process moved into a fresh memory cgroup below this process's
// own reads that group's limit.
TEST(RealSystemTest, ReadsTheLimitOfARealCgroup) {
  std::string parent = ownV1MemoryGroup();
  if (geteuid() != 0 || parent.empty())
    GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy";
  // The process id keeps test runs at the same time from using one group.
  std::string group = parent + "/linetoss-budget-test-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0)
    GTEST_SKIP() << "cannot make a memory cgroup: " << strerror(errno);
  // A whole number of pages, since the kernel rounds a v1 limit to pages and the exact number is
  // compared below.
  const uint64_t limit = 96 * kMiB;
  // The result is kept for later instead of asserted here, because leaving now would leave the
  // group behind.
  bool limited = writeFile(group + "/memory.limit_in_bytes", std::to_string(limit));

  int pipeEnds[2] = {-1, -1};
  pid_t child = -1;
  if (limited && pipe(pipeEnds) == 0) {
    child = fork();
    // The child joins the group, not the test process, so the test's own limits stay as they were.
    // Writing "0" to cgroup.procs moves the process that writes it. The child reports through the
    // pipe: 0 if it could not join, 1 if it read no limit, else the limit.
    if (child == 0) {
      close(pipeEnds[0]);
      uint64_t found = 0;
      if (writeFile(group + "/cgroup.procs", "0")) found = readCgroupLimit("").value_or(1);
      // _exit leaves out the exit handlers and buffered output copied from the parent, which would
      // otherwise run or print twice.
      _exit(::write(pipeEnds[1], &found, sizeof found) == sizeof found ? 0 : 1);
    }
    // While the parent holds the write end, the read below would wait for ever if the child died
    // before writing.
    close(pipeEnds[1]);
  }
  uint64_t found = 0;
  ssize_t got = child > 0 ? read(pipeEnds[0], &found, sizeof found) : -1;
  if (pipeEnds[0] >= 0) close(pipeEnds[0]);
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  // The group empties once the child is reaped; removal can lag a moment.
  int removed = -1;
  // Up to 100 tries 10 ms apart, about a second in all.
  for (int attempt = 0; attempt < 100 && (removed = rmdir(group.c_str())) != 0; ++attempt)
    usleep(10000);

  // The assertions wait until the child is reaped and the group removed, since a failing ASSERT
  // returns from the test at once.
  ASSERT_TRUE(limited) << "cannot set the limit of " << group;
  ASSERT_GT(child, 0) << "cannot start the child";
  EXPECT_EQ(removed, 0) << "cgroup left behind: " << group;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof found));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(found, 0u) << "the child could not join " << group;
  // Limits above this process's group bind the child too.
  std::optional<uint64_t> above = readCgroupLimit("");
  EXPECT_EQ(found, above ? std::min(limit, *above) : limit);
}

}  // namespace
