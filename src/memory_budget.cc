#include "memory_budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "file_descriptor.h"
#include "file_io.h"

namespace {

// Files under /proc report no size, so they are read to their end; this
// bounds what a strange mountinfo could make us hold.
constexpr size_t kMostFileBytes = size_t{4} << 20;

// cgroup v1 shows "no limit" as the largest page-aligned signed value
// (9223372036854771712 with 4 KiB pages, a little less with larger ones).
// Nothing this large is a limit a run could reach.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

std::optional<std::string> readSmallFile(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.holds()) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = readFull(file.get(), buffer, sizeof buffer);
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMostFileBytes) return std::nullopt;
    text.append(buffer, static_cast<size_t>(got));
    // Short only at the end.
    if (static_cast<size_t>(got) < sizeof buffer) break;
  }
  return text;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

struct CgroupMount {
  std::string root;        // The group of the hierarchy seen at the mount point.
  std::string mountPoint;  // Where it is mounted.
};

bool hasOption(std::string_view options, std::string_view name) {
  for (std::string_view option : split(options, ',')) {
    if (option == name) return true;
  }
  return false;
}

// The cgroup mounts in mountinfo text: v2 mounts when `controller` is
// empty, else v1 mounts carrying that controller.
std::vector<CgroupMount> cgroupMounts(std::string_view mountinfo, std::string_view controller) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    // The optional fields end at a lone "-"; the file system type, the
    // source and the super block options follow it.
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    std::string_view type = dash[1];
    std::string_view superOptions = dash[3];
    bool wanted = controller.empty() ? type == "cgroup2"
                                     : type == "cgroup" && hasOption(superOptions, controller);
    if (wanted) mounts.push_back({std::string(fields[3]), std::string(fields[4])});
  }
  return mounts;
}

// The path of `group` below a mount whose root is `mountRoot`, or nullopt
// when the group is not under it. Without a cgroup namespace, a container
// sees its own group as the root of the mount while /proc/self/cgroup
// still shows the full path.
std::optional<std::string> pathBelow(const std::string& group, const std::string& mountRoot) {
  if (mountRoot == "/" || mountRoot.empty()) return group;
  if (group == mountRoot) return std::string("/");
  if (group.size() > mountRoot.size() && group.compare(0, mountRoot.size(), mountRoot) == 0 &&
      group[mountRoot.size()] == '/') {
    return group.substr(mountRoot.size());
  }
  return std::nullopt;
}

// A limit file's value: a number, or "max" for none. Anything else, and a
// missing file, tells nothing.
std::optional<uint64_t> readLimitFile(const std::string& path) {
  std::optional<std::string> text = readSmallFile(path);
  if (!text) return std::nullopt;
  std::optional<uint64_t> value = parseDigits(trimEnd(*text));
  if (!value || *value >= kNoLimitFrom) return std::nullopt;
  return value;
}

std::optional<uint64_t> lesser(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// What one level of the tree gives: its limit, or its room.
using LevelValue = std::function<std::optional<uint64_t>(const std::string& folder)>;

// The least of `value` over the group at `directory` + `group` and each
// group above it, up to the top of the mount: a parent's limit binds its
// children, and v1 shows only each group's own.
std::optional<uint64_t> leastUpTheTree(const std::string& directory, std::string group,
                                       const LevelValue& value) {
  std::optional<uint64_t> least;
  for (;;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    least = lesser(least, value(directory + (group == "/" ? "" : group)));
    if (group.empty() || group == "/") return least;
    size_t slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
}

// Where the group is found: under the first mount that holds it, else
// under `fallback`, the usual place.
std::optional<uint64_t> leastFor(const std::string& root, const std::vector<CgroupMount>& mounts,
                                 const std::string& fallback, const std::string& group,
                                 const LevelValue& value) {
  for (const CgroupMount& mount : mounts) {
    std::optional<std::string> below = pathBelow(group, mount.root);
    if (below) return leastUpTheTree(root + mount.mountPoint, *below, value);
  }
  if (fallback.empty()) return std::nullopt;
  return leastUpTheTree(root + fallback, group, value);
}

// The value of `key` in a memory.stat: lines of "key value", in bytes.
std::optional<uint64_t> statValue(std::string_view stat, std::string_view key) {
  for (std::string_view line : split(stat, '\n')) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      return parseDigits(trimEnd(line.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

// The file cache a group holds, which reclaim drops or writes back rather
// than counts against a run: the hierarchy's totals on v1, where the plain
// keys are the group's own pages only.
uint64_t fileCache(const std::string& folder, bool v1) {
  std::string stat = readSmallFile(folder + "/memory.stat").value_or("");
  uint64_t cache = 0;
  for (const char* key : {"active_file", "inactive_file"}) {
    std::optional<uint64_t> pages =
        v1 ? statValue(stat, std::string("total_") + key) : std::nullopt;
    if (!pages) pages = statValue(stat, key);
    cache += pages.value_or(0);
  }
  return cache;
}

std::optional<CgroupKey> keyOf(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  return CgroupKey{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The room under one group's limit: its limit less its use and cache, and
// less what other runs claimed of it, when `claimed` is set.
LevelValue roomOf(bool v1, const ClaimedRoom& claimed) {
  return [v1, &claimed](const std::string& folder) -> std::optional<uint64_t> {
    std::optional<uint64_t> limit =
        readLimitFile(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
    if (!limit) return std::nullopt;
    std::optional<std::string> text =
        readSmallFile(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current"));
    std::optional<uint64_t> usage = text ? parseDigits(trimEnd(*text)) : std::nullopt;
    uint64_t held = 0;
    if (usage) held = *usage - std::min(*usage, fileCache(folder, v1));
    if (claimed) {
      std::optional<CgroupKey> key = keyOf(folder);
      if (key) held += std::min(claimed(*key), UINT64_MAX - held);
    }
    return *limit > held ? *limit - held : 0;
  };
}

LevelValue limitOf(bool v1) {
  return [v1](const std::string& folder) {
    return readLimitFile(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
  };
}

// The least of what `levelValue` gives for each hierarchy with a memory
// controller that holds this process, v1 or v2.
std::optional<uint64_t> leastOverGroups(const std::string& root,
                                        const std::function<LevelValue(bool v1)>& levelValue) {
  std::optional<std::string> groups = readSmallFile(root + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  // Without mountinfo the hierarchies are looked for where systems mount
  // them.
  std::string mountinfo = readSmallFile(root + "/proc/self/mountinfo").value_or("");
  std::optional<uint64_t> least;
  for (std::string_view line : split(*groups, '\n')) {
    // "ID:CONTROLLERS:PATH"; the path itself may hold colons.
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string group(line.substr(second + 1));
    if (group.empty() || group[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      // A v2 group whose hierarchy has no memory controller has no limit
      // files, so looking costs nothing.
      std::string fallback = "/sys/fs/cgroup";
      if (!fileExists(root + fallback + "/cgroup.controllers")) fallback = "/sys/fs/cgroup/unified";
      least = lesser(
          least, leastFor(root, cgroupMounts(mountinfo, ""), fallback, group, levelValue(false)));
    } else if (hasOption(controllers, "memory")) {
      least = lesser(least, leastFor(root, cgroupMounts(mountinfo, "memory"),
                                     "/sys/fs/cgroup/memory", group, levelValue(true)));
    }
  }
  return least;
}

// The share of a limit on resident memory. A quarter is kept back: the
// run's heap must stay clear of the limit while the page cache of its
// input, output and scratch files also counts against a memory cgroup
// (reclaimable, but dirty pages only once written back), and growing
// buffers briefly hold old and new copies. The reserve covers the code,
// the stacks and the small allocations no plan counts. Under 48 MiB less
// is kept back, half the limit less 4 MiB, and never under
// kSmallReserve: a small limit would otherwise leave next to nothing,
// though the code and the stacks take a few MiB whatever the limit, the
// pages waiting to be written are bounded by an eighth of the share, and
// clean pages of the cache are dropped as the group needs.
constexpr uint64_t kHalfReserve = uint64_t{4} << 20;

uint64_t residentShare(uint64_t limit) {
  const uint64_t quarter = limit / 4 + (limit % 4 + 3) / 4;
  const uint64_t kept =
      std::min(quarter + kMemoryReserve,
               std::max(kSmallReserve, limit / 2 > kHalfReserve ? limit / 2 - kHalfReserve : 0));
  return limit > kept ? limit - kept : 0;
}

// What an address space or data limit leaves past `inUse`, what is mapped
// already, and the threads' stacks. Such limits count what is reserved,
// touched or not, and every thread's stack is reserved whole when the
// thread starts.
uint64_t addressLeft(uint64_t limit, uint64_t inUse, unsigned threads) {
  uint64_t charged = inUse + uint64_t{threads} * kThreadAddressSpace;
  return limit > charged ? limit - charged : 0;
}

// The share of an address space or data limit. These count exactly what is
// mapped, not pages the kernel may fill, so only an eighth is kept back:
// for the small allocations no plan counts and for the writer's buffers.
// glibc's per-thread malloc arenas also reserve address space, but a
// refused arena only sends the thread to a shared one, so they are not
// charged.
uint64_t addressShare(uint64_t limit, uint64_t inUse, unsigned threads) {
  uint64_t left = addressLeft(limit, inUse, threads);
  uint64_t share = left / 8 * 7 + left % 8 * 7 / 8;
  return share > kMemoryReserve ? share - kMemoryReserve : 0;
}

}  // namespace

std::optional<uint64_t> parseDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> parseMemorySize(std::string_view text) {
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        scale = uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        scale = uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        scale = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  std::optional<uint64_t> count = parseDigits(text);
  if (!count || *count > UINT64_MAX / scale) return std::nullopt;
  return *count * scale;
}

std::optional<uint64_t> meminfoValue(std::string_view meminfo, std::string_view field) {
  for (std::string_view line : split(meminfo, '\n')) {
    if (line.size() <= field.size() || line.substr(0, field.size()) != field ||
        line[field.size()] != ':') {
      continue;
    }
    std::string_view rest = line.substr(field.size() + 1);
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::optional<uint64_t> kilobytes = parseDigits(rest.substr(0, end));
    std::string_view unit = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (!kilobytes || unit != "kB" || *kilobytes > UINT64_MAX / 1024) return std::nullopt;
    return *kilobytes * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> readCgroupLimit(const std::string& root) {
  return leastOverGroups(root, limitOf);
}

std::optional<uint64_t> readCgroupRoom(const std::string& root) {
  return readCgroupRoom(root, ClaimedRoom());
}

std::optional<uint64_t> readCgroupRoom(const std::string& root, const ClaimedRoom& claimed) {
  return leastOverGroups(root, [&claimed](bool v1) { return roomOf(v1, claimed); });
}

std::vector<CgroupKey> readLimitedCgroups(const std::string& root) {
  std::vector<CgroupKey> groups;
  leastOverGroups(root, [&groups](bool v1) -> LevelValue {
    return [v1, &groups](const std::string& folder) {
      std::optional<uint64_t> limit = limitOf(v1)(folder);
      std::optional<CgroupKey> key = limit ? keyOf(folder) : std::nullopt;
      if (key && std::find(groups.begin(), groups.end(), *key) == groups.end())
        groups.push_back(*key);
      return limit;
    };
  });
  return groups;
}

std::optional<uint64_t> readAvailableMemory(const std::string& root) {
  std::optional<std::string> meminfo = readSmallFile(root + "/proc/meminfo");
  if (!meminfo) return std::nullopt;
  return meminfoValue(*meminfo, "MemAvailable");
}

MemoryLimits gatherMemoryLimits(const std::string& root, rlim_t addressSpace, rlim_t data) {
  MemoryLimits limits;
  limits.cgroup = readCgroupRoom(root);
  limits.available = readAvailableMemory(root);
  std::string status = readSmallFile(root + "/proc/self/status").value_or("");
  limits.addressInUse = meminfoValue(status, "VmSize");
  limits.dataInUse = meminfoValue(status, "VmData");
  if (addressSpace != RLIM_INFINITY) limits.addressSpace = static_cast<uint64_t>(addressSpace);
  if (data != RLIM_INFINITY) limits.data = static_cast<uint64_t>(data);
  return limits;
}

MemoryLimits currentMemoryLimits() {
  rlimit addressSpace{RLIM_INFINITY, RLIM_INFINITY};
  rlimit data{RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_AS, &addressSpace);
  getrlimit(RLIMIT_DATA, &data);
  return gatherMemoryLimits("", addressSpace.rlim_cur, data.rlim_cur);
}

uint64_t memoryBudget(const MemoryLimits& limits, unsigned threads) {
  uint64_t budget = UINT64_MAX;
  if (limits.cgroup) budget = std::min(budget, residentShare(*limits.cgroup));
  if (limits.available) budget = std::min(budget, residentShare(*limits.available));
  // RLIMIT_AS counts the code and libraries as well as every mapping;
  // RLIMIT_DATA counts only private writable memory, which includes thread
  // stacks but not the code.
  if (limits.addressSpace) {
    budget = std::min(budget, addressShare(*limits.addressSpace,
                                           limits.addressInUse.value_or(kMappedCode), threads));
  }
  if (limits.data) {
    budget = std::min(budget, addressShare(*limits.data, limits.dataInUse.value_or(0), threads));
  }
  return budget;
}

uint64_t roomForBudget(uint64_t budget) {
  // residentShare never falls as the room grows: the least room that
  // gives `budget` lies between the budget itself, which gives less, and
  // a room that surely gives it.
  if (budget == 0) return 0;
  uint64_t low = budget;
  uint64_t high =
      budget > UINT64_MAX / 2 - kMemoryReserve ? UINT64_MAX : 2 * budget + 2 * kMemoryReserve;
  if (residentShare(high) < budget) return UINT64_MAX;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (residentShare(middle) >= budget ? high : low) = middle;
  }
  return high;
}

unsigned threadsWithin(const MemoryLimits& limits, unsigned processors) {
  unsigned threads = std::max(processors, 1u);
  auto fits = [&](unsigned count) {
    auto within = [&](std::optional<uint64_t> limit, uint64_t inUse) {
      if (!limit) return true;
      uint64_t left = addressLeft(*limit, inUse, 0);
      return uint64_t{count} * kThreadAddressSpace <= left / 8;
    };
    return within(limits.addressSpace, limits.addressInUse.value_or(kMappedCode)) &&
           within(limits.data, limits.dataInUse.value_or(0));
  };
  while (threads > 1 && !fits(threads)) --threads;
  return threads;
}

BudgetResult budgetFromEnvironment(const char* value, const MemoryLimits& limits,
                                   unsigned threads) {
  BudgetResult result;
  // An empty value is taken as unset, as an empty TMPDIR is.
  if (value == nullptr || *value == '\0') {
    result.bytes = memoryBudget(limits, threads);
    return result;
  }
  std::optional<uint64_t> bytes = parseMemorySize(value);
  if (!bytes) {
    result.valid = false;
    return result;
  }
  result.bytes = *bytes;
  return result;
}

std::optional<uint64_t> residentMemory() {
  std::optional<std::string> status = readSmallFile("/proc/self/status");
  if (!status) return std::nullopt;
  return meminfoValue(*status, "VmRSS");
}

uint64_t budgetBesideProgram(uint64_t budget, std::optional<uint64_t> resident) {
  constexpr uint64_t kUsualResident = uint64_t{4} << 20;
  const uint64_t program = resident.value_or(kUsualResident) + kCodePagedLater;
  return budget > program ? budget - program : 0;
}
