// The memory budget: how much memory a run may plan with, from the limits
// the system sets on this process or from LINETOSS_MEMORY.
#ifndef LINETOSS_MEMORY_BUDGET_H_
#define LINETOSS_MEMORY_BUDGET_H_

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Parses a memory size: one or more decimal digits, then at most one of the
// suffixes K, M or G (or k, m, g) for 1024, 1024^2 and 1024^3 bytes. Nothing
// else is accepted: no sign, no blanks, no "B", "KB", "KiB" or "T". Returns
// the number of bytes, or nullopt when the text is malformed or the size
// does not fit in 64 bits. "0" parses as 0.
std::optional<uint64_t> parseMemorySize(std::string_view text);

// The value of `digits`, decimal digits alone; nullopt for anything else,
// nothing, or a value past 64 bits.
std::optional<uint64_t> parseDigits(std::string_view digits);

// The limits found on this process's memory, in bytes; nullopt where a
// source sets none or cannot be read.
struct MemoryLimits {
  // The room left under the memory cgroup limits of the process's group
  // and the groups above it (see readCgroupRoom): what the group already
  // holds, its other processes included, is not there to be had.
  std::optional<uint64_t> cgroup;
  // MemAvailable from /proc/meminfo.
  std::optional<uint64_t> available;
  // RLIMIT_AS and RLIMIT_DATA, the soft limits.
  std::optional<uint64_t> addressSpace;
  std::optional<uint64_t> data;
  // What those two limits already count when the budget is taken: the
  // process's VmSize and VmData.
  std::optional<uint64_t> addressInUse = std::nullopt;
  std::optional<uint64_t> dataInUse = std::nullopt;
};

// The value of `field` in /proc/meminfo or /proc/self/status text, in bytes
// (the files give kB), or nullopt when the field is missing or its value
// unreadable.
std::optional<uint64_t> meminfoValue(std::string_view meminfo, std::string_view field);

// The tightest memory cgroup limit of this process, read through
// `root`/proc/self/cgroup and `root`/proc/self/mountinfo, with `root`
// standing for "/" (pass "" for the real system). Both cgroup v1 and v2
// are read. Returns nullopt when no limit is set or none can be read.
std::optional<uint64_t> readCgroupLimit(const std::string& root);

// The least room left under the memory cgroup limits of this process's
// group and of each group above it, read as readCgroupLimit reads the
// limits: at each level with a limit, the limit less what the group holds
// that cannot simply be dropped, which is its use (v1
// memory.usage_in_bytes, v2 memory.current) less its file cache
// (active_file and inactive_file of memory.stat, the hierarchy's totals
// on v1). A use that cannot be read counts as none. 0 when a group holds
// more than its limit; nullopt when no limit is set or none can be read.
std::optional<uint64_t> readCgroupRoom(const std::string& root);

// A memory cgroup, known by the device and inode of its folder: the same
// group whatever path, mount or namespace it is seen through.
struct CgroupKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const CgroupKey&) const = default;
};

// What other runs have claimed of a group's room and not yet taken (see
// memory_claims): 0 for none.
using ClaimedRoom = std::function<uint64_t(const CgroupKey& group)>;

// readCgroupRoom, with what `claimed` gives for each group taken from that
// group's room as well (down to 0).
std::optional<uint64_t> readCgroupRoom(const std::string& root, const ClaimedRoom& claimed);

// The groups with a memory limit that hold this process, found as
// readCgroupLimit finds their limits: the process's own groups and those
// above them, v1 and v2. Empty when none has a limit.
std::vector<CgroupKey> readLimitedCgroups(const std::string& root);

// MemAvailable from `root`/proc/meminfo in bytes, or nullopt.
std::optional<uint64_t> readAvailableMemory(const std::string& root);

// The limits under `root` (the cgroup's room as readCgroupRoom gives it,
// the address space and data in use from `root`/proc/self/status), with
// the soft limits of RLIMIT_AS and RLIMIT_DATA given as values
// (RLIM_INFINITY for none).
MemoryLimits gatherMemoryLimits(const std::string& root, rlim_t addressSpace, rlim_t data);

// The limits of this process on the real system.
MemoryLimits currentMemoryLimits();

// The fixed part of memory kept out of every budget for the program's code,
// its stacks and its buffers.
inline constexpr uint64_t kMemoryReserve = uint64_t{8} << 20;

// The least kept back of a small limit on resident memory (see
// memoryBudget).
inline constexpr uint64_t kSmallReserve = uint64_t{15} << 19;

// The address space charged to each thread under RLIMIT_AS and
// RLIMIT_DATA: a default thread stack.
inline constexpr uint64_t kThreadAddressSpace = uint64_t{8} << 20;

// The address space taken under RLIMIT_AS, when the process cannot tell
// what it maps: its code, libraries and first heap.
inline constexpr uint64_t kMappedCode = uint64_t{32} << 20;

// The bytes a run may plan to hold in memory, given the limits found and
// `threads`, the most threads the run has at once besides the main one.
// For the cgroup's room and MemAvailable: three quarters, less
// kMemoryReserve; under 48 MiB, where that would leave little, all of it
// but the greater of kSmallReserve and half of it less 4 MiB. For
// RLIMIT_AS and RLIMIT_DATA, which count exactly what is mapped: what is
// left of the limit past what is in use already (kMappedCode, or nothing
// for RLIMIT_DATA, when that is unknown) and the threads' stacks, seven
// eighths of it, less kMemoryReserve. The least of these, never below 0.
// With no limit found at all, returns UINT64_MAX: there is nothing to stay
// under.
uint64_t memoryBudget(const MemoryLimits& limits, unsigned threads);

// The least room under a memory cgroup for which memoryBudget gives
// `budget` or more: what a run that plans with `budget` takes of a group's
// room, its reserve and the quarter kept back included.
uint64_t roomForBudget(uint64_t budget);

// The most threads, at least 1 and at most `processors`, whose stacks
// (kThreadAddressSpace each) take no more than an eighth of what RLIMIT_AS
// and RLIMIT_DATA leave past what is in use: under a tight limit, the
// address space goes to the input and its order rather than to stacks.
unsigned threadsWithin(const MemoryLimits& limits, unsigned processors);

// The budget of a run, or that LINETOSS_MEMORY was malformed.
struct BudgetResult {
  bool valid = true;
  uint64_t bytes = 0;
};

// The budget given `value`, the value of LINETOSS_MEMORY or nullptr when it
// is not set. A set, non-empty value is the budget outright, whatever the
// limits; when it is malformed (see parseMemorySize), the result is not
// valid. An unset or empty value gives memoryBudget(limits, threads).
BudgetResult budgetFromEnvironment(const char* value, const MemoryLimits& limits, unsigned threads);

// The memory this process has resident now (VmRSS of /proc/self/status),
// or nullopt when it cannot be read.
std::optional<uint64_t> residentMemory();

// The pages of code and libraries a run touches after it starts, besides
// those resident then.
inline constexpr uint64_t kCodePagedLater = uint64_t{1} << 20;

// What is left of `budget`, a budget set outright for the whole process,
// for the plans once the program itself is counted: `resident`, what it
// held when it started (a few MiB when unknown), and kCodePagedLater.
// Never below 0.
uint64_t budgetBesideProgram(uint64_t budget, std::optional<uint64_t> resident);

#endif  // LINETOSS_MEMORY_BUDGET_H_
