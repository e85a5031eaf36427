#include "memory_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "file_io.h"

namespace {

constexpr char kLockName[] = "lock";
// Entries are made under another name and renamed once locked, so that a
// run looking at the registry never takes a new entry for a dead one.
constexpr char kEntryPrefix[] = "run-";
constexpr char kNewPrefix[] = "new-";
// How often a run that waits for room looks again.
constexpr long kWaitNanoseconds = 20000000;
// An entry is one short line; the files of /proc read here are a few KiB.
constexpr size_t kMostEntryBytes = 4096;
constexpr size_t kMostProcBytes = 65536;

// Sleeps by counting rather than by the clock, which a test may have
// stopped.
void sleepFor(long nanoseconds) {
  timespec wait{0, nanoseconds};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

std::optional<std::string> readAll(int fd, size_t most) {
  std::string text;
  char buffer[4096];
  for (uint64_t at = 0;;) {
    ssize_t got = readFull(fd, buffer, sizeof buffer, at);
    if (got < 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
    if (text.size() > most) return std::nullopt;
    // Short only at the end.
    if (static_cast<size_t>(got) < sizeof buffer) return text;
  }
}

std::optional<std::string> readPath(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.holds()) return std::nullopt;
  return readAll(file.get(), kMostProcBytes);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    found.push_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

// When process `pid` started, in clock ticks since boot (the 22nd field of
// its stat): with the pid, it tells a run from a later process that got
// the same pid.
std::optional<uint64_t> startTime(const std::string& pid) {
  std::optional<std::string> stat = readPath("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything; the fields after it do not.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields = words(std::string_view(*stat).substr(close + 1));
  // The state is the 3rd field, the first after the name; the start time
  // the 22nd.
  if (fields.size() < 20) return std::nullopt;
  return parseDigits(fields[19]);
}

// The processor time of process `pid`, all its threads, in clock ticks,
// and the bytes its reads and writes moved, files and pipes alike: while
// the run works, one of them grows.
std::optional<uint64_t> activityOf(const std::string& pid) {
  std::optional<std::string> stat = readPath("/proc/" + pid + "/stat");
  size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields = words(std::string_view(*stat).substr(close + 1));
  // utime and stime, the 14th and 15th fields.
  if (fields.size() < 13) return std::nullopt;
  std::optional<uint64_t> user = parseDigits(fields[11]);
  std::optional<uint64_t> system = parseDigits(fields[12]);
  std::optional<std::string> io = readPath("/proc/" + pid + "/io");
  if (!user || !system || !io) return std::nullopt;
  uint64_t activity = *user + *system;
  std::vector<std::string_view> counts = words(*io);
  for (size_t i = 0; i + 1 < counts.size(); i += 2) {
    if (counts[i] == "rchar:" || counts[i] == "wchar:")
      activity += parseDigits(counts[i + 1]).value_or(0);
  }
  return activity;
}

// Whether a thread of process `pid` is running or runnable (R), or waits
// in the kernel without being interruptible (D: on the disk, on reclaim
// under a memory limit), rather than asleep until another process acts.
bool busy(const std::string& pid) {
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (dirent* item = readdir(listing)) {
    if (item->d_name[0] == '.') continue;
    std::optional<std::string> stat = readPath(tasks + "/" + item->d_name + "/stat");
    size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    if (state == 'R' || state == 'D') {
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

// The anonymous memory process `pid` holds ("self" for this one).
std::optional<uint64_t> anonymousMemory(const std::string& pid) {
  std::optional<std::string> status = readPath("/proc/" + pid + "/status");
  if (!status) return std::nullopt;
  return meminfoValue(*status, "RssAnon");
}

std::string keyText(uint64_t device, uint64_t inode) {
  return std::to_string(device) + ":" + std::to_string(inode);
}

std::optional<std::pair<uint64_t, uint64_t>> parseKey(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> device = parseDigits(text.substr(0, colon));
  std::optional<uint64_t> inode = parseDigits(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return std::pair(*device, *inode);
}

// An entry's line: "PID START BASE CLAIM INPUT OUTPUT GROUP...", with the
// pipes and groups as "DEVICE:INODE" (0:0 for no pipe).
struct Entry {
  std::string pid;
  uint64_t start = 0;
  uint64_t base = 0;
  uint64_t claim = 0;
  RunPipes pipes;
  std::vector<CgroupKey> groups;
};

constexpr size_t kEntryGroups = 6;  // the fields before the groups

std::optional<Entry> parseEntry(std::string_view text) {
  std::vector<std::string_view> fields = words(text);
  if (fields.size() < kEntryGroups) return std::nullopt;
  Entry entry;
  entry.pid = std::string(fields[0]);
  std::optional<uint64_t> pid = parseDigits(fields[0]);
  std::optional<uint64_t> start = parseDigits(fields[1]);
  std::optional<uint64_t> base = parseDigits(fields[2]);
  std::optional<uint64_t> claim = parseDigits(fields[3]);
  auto input = parseKey(fields[4]);
  auto output = parseKey(fields[5]);
  if (!pid || !start || !base || !claim || !input || !output) return std::nullopt;
  entry.start = *start;
  entry.base = *base;
  entry.claim = *claim;
  entry.pipes.input = {static_cast<dev_t>(input->first), static_cast<ino_t>(input->second)};
  entry.pipes.output = {static_cast<dev_t>(output->first), static_cast<ino_t>(output->second)};
  for (size_t i = kEntryGroups; i < fields.size(); ++i) {
    auto key = parseKey(fields[i]);
    if (!key) return std::nullopt;
    entry.groups.push_back({key->first, key->second});
  }
  return entry;
}

// One of the two reads what the other writes.
bool joinedByAPipe(const RunPipes& a, const RunPipes& b) {
  const FileId none;
  return (a.output != none && a.output == b.input) || (a.input != none && a.input == b.output);
}

bool shareAGroup(const std::vector<CgroupKey>& a, const std::vector<CgroupKey>& b) {
  return std::any_of(a.begin(), a.end(), [&b](const CgroupKey& key) {
    return std::find(b.begin(), b.end(), key) != b.end();
  });
}

}  // namespace

uint64_t claimedIn(const std::vector<PeerClaim>& peers, const CgroupKey& group) {
  uint64_t sum = 0;
  for (const PeerClaim& peer : peers) {
    if (std::find(peer.groups.begin(), peer.groups.end(), group) == peer.groups.end()) continue;
    sum += std::min(peer.uncharged, UINT64_MAX - sum);
  }
  return sum;
}

ClaimRegistry::ClaimRegistry(const std::string& folder, std::vector<CgroupKey> groups,
                             RunPipes pipes)
    : groups_(std::move(groups)), pipes_(pipes) {
  if (groups_.empty()) return;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  FileDescriptor place(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!place.holds() || fstat(place.get(), &info) != 0) return;
  // Anyone who could write the folder could make a run wait on claims
  // that are not there, or drop the claims that are.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) return;
  lock_.reset(openat(place.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_.holds()) return;
  folder_ = folder;
  // The new entry's name comes from mkostemp, under the folder's path.
  std::string pattern = folder + "/" + kNewPrefix + "XXXXXX";
  FileDescriptor entry(mkostemp(pattern.data(), O_CLOEXEC));
  if (!entry.holds()) return;
  std::string made = pattern.substr(folder.size() + 1);
  std::string name = kEntryPrefix + made.substr(sizeof kNewPrefix - 1);
  if (flock(entry.get(), LOCK_EX | LOCK_NB) != 0) {
    unlinkat(place.get(), made.c_str(), 0);
    return;
  }
  entry_ = std::move(entry);
  record();
  if (renameat(place.get(), made.c_str(), place.get(), name.c_str()) != 0) {
    unlinkat(place.get(), made.c_str(), 0);
    entry_.reset();
    return;
  }
  entryName_ = name;
}

ClaimRegistry::~ClaimRegistry() {
  if (!usable()) return;
  // Removed first, closed after: the entry is never seen unlocked while it
  // has a name.
  unlink((folder_ + "/" + entryName_).c_str());
}

bool ClaimRegistry::lock() {
  if (!usable()) return false;
  // The holder reads a few small files; in a group at its limit, that may
  // wait on reclaim for a while.
  while (flock(lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void ClaimRegistry::unlock() {
  if (usable()) flock(lock_.get(), LOCK_UN);
}

std::vector<PeerClaim> ClaimRegistry::peers() {
  std::vector<PeerClaim> found;
  if (!usable()) return found;
  FileDescriptor place(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place.holds()) return found;
  DIR* listing = fdopendir(dup(place.get()));
  if (listing == nullptr) return found;
  while (dirent* item = readdir(listing)) {
    std::string name = item->d_name;
    if (name.compare(0, sizeof kEntryPrefix - 1, kEntryPrefix) != 0 || name == entryName_) continue;
    FileDescriptor entry(openat(place.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.holds()) continue;
    // An entry that can be locked has no run holding it: the run is gone.
    if (flock(entry.get(), LOCK_SH | LOCK_NB) == 0) {
      unlinkat(place.get(), name.c_str(), 0);
      continue;
    }
    if (errno != EWOULDBLOCK) continue;
    std::optional<std::string> text = readAll(entry.get(), kMostEntryBytes);
    std::optional<Entry> parsed = text ? parseEntry(*text) : std::nullopt;
    if (!parsed || !shareAGroup(parsed->groups, groups_)) continue;
    PeerClaim peer{name,         parsed->groups, parsed->claim, parsed->claim,
                   std::nullopt, false,          parsed->pipes};
    // What the run's memory grew by since it claimed is charged to its
    // groups already, and so in the room read from them. A run that cannot
    // be looked at (another pid namespace) is taken to hold none of it.
    std::optional<uint64_t> start = startTime(parsed->pid);
    if (start && *start == parsed->start) {
      std::optional<uint64_t> held = anonymousMemory(parsed->pid);
      if (held && *held > parsed->base)
        peer.uncharged -= std::min(peer.claim, *held - parsed->base);
      if (peer.claim > 0) {
        peer.activity = activityOf(parsed->pid);
        peer.busy = busy(parsed->pid);
      }
    }
    found.push_back(std::move(peer));
  }
  closedir(listing);
  return found;
}

void ClaimRegistry::claim(uint64_t room) {
  if (!usable()) return;
  if (claim_ == 0 && room > 0) base_ = anonymousMemory("self").value_or(0);
  claim_ = room;
  record();
}

void ClaimRegistry::record() {
  std::string line = std::to_string(getpid());
  for (uint64_t value : {startTime("self").value_or(0), base_, claim_}) {
    line.append(" ").append(std::to_string(value));
  }
  for (const FileId& pipe : {pipes_.input, pipes_.output}) {
    line.append(" ").append(keyText(pipe.device, pipe.inode));
  }
  for (const CgroupKey& key : groups_) line.append(" ").append(keyText(key.device, key.inode));
  line.append("\n");
  // Read only under the lock, which the writer holds (or, at the start,
  // before the entry has its name): never seen half written.
  if (writeFull(entry_.get(), line, 0) == 0) {
    int ignored = ftruncate(entry_.get(), static_cast<off_t>(line.size()));
    (void)ignored;
  }
}

std::string claimFolder() { return "/dev/shm/linetoss-" + std::to_string(geteuid()); }

uint64_t takeRoom(ClaimRegistry& registry, const std::string& root, MemoryLimits limits,
                  unsigned threads, const std::function<bool(uint64_t budget)>& enough,
                  unsigned stallLooks) {
  // Each claimant's activity as last seen, and the looks in a row that
  // found it idle and no further.
  std::map<std::string, std::pair<std::optional<uint64_t>, unsigned>> seen;
  for (;;) {
    if (!registry.lock()) return memoryBudget(limits, threads);
    std::vector<PeerClaim> peers = registry.peers();
    std::map<std::string, std::pair<std::optional<uint64_t>, unsigned>> idle;
    std::erase_if(peers, [&](const PeerClaim& peer) {
      if (joinedByAPipe(peer.pipes, registry.pipes())) return true;
      if (peer.claim == 0) return false;
      auto last = seen.find(peer.entry);
      const bool still = !peer.busy && last != seen.end() && last->second.first == peer.activity;
      const unsigned looks = still ? last->second.second + 1 : 0;
      idle[peer.entry] = {peer.activity, looks};
      return looks >= stallLooks;
    });
    seen = std::move(idle);
    MemoryLimits now = limits;
    now.cgroup =
        readCgroupRoom(root, [&peers](const CgroupKey& group) { return claimedIn(peers, group); });
    const uint64_t budget = memoryBudget(now, threads);
    const bool othersClaim = std::any_of(peers.begin(), peers.end(),
                                         [](const PeerClaim& peer) { return peer.claim > 0; });
    if (!othersClaim || enough(budget)) {
      registry.claim(now.cgroup ? std::min(roomForBudget(budget), *now.cgroup) : 0);
      registry.unlock();
      return budget;
    }
    // A run that waits claims nothing, so that the runs it waits for never
    // wait for it.
    registry.claim(0);
    registry.unlock();
    sleepFor(kWaitNanoseconds);
  }
}

void lowerClaim(ClaimRegistry& registry, uint64_t room) {
  if (room >= registry.claimed() || !registry.lock()) return;
  registry.claim(room);
  registry.unlock();
}
