// The memory budget: how much memory a run may plan with, from the limits
// the system sets on this process or from LINETOSS_MEMORY.
#ifndef LINETOSS_MEMORY_BUDGET_H_
#define LINETOSS_MEMORY_BUDGET_H_

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Parses a memory size: one or more decimal digits, then at most one of the
// suffixes K, M or G (or k, m, g) for 1024, 1024^2 and 1024^3 bytes. Nothing
// else is accepted: no sign, no blanks, no "B", "KB", "KiB" or "T". Returns
// the number of bytes, or nullopt when the text is malformed or the size
// does not fit in 64 bits. "0" parses as 0.
std::optional<uint64_t> parseMemorySize(std::string_view text);

// The limits found on this process's memory, in bytes; nullopt where a
// source sets none or cannot be read.
struct MemoryLimits {
  // The tightest memory cgroup limit over the process's group and the
  // groups above it (v1 memory.limit_in_bytes, v2 memory.max).
  std::optional<uint64_t> cgroup;
  // MemAvailable from /proc/meminfo.
  std::optional<uint64_t> available;
  // RLIMIT_AS and RLIMIT_DATA, the soft limits.
  std::optional<uint64_t> addressSpace;
  std::optional<uint64_t> data;
};

// The value of `field` in /proc/meminfo text, in bytes (the file gives kB),
// or nullopt when the field is missing or its value unreadable.
std::optional<uint64_t> meminfoValue(std::string_view meminfo, std::string_view field);

// The tightest memory cgroup limit of this process, read through
// `root`/proc/self/cgroup and `root`/proc/self/mountinfo, with `root`
// standing for "/" (pass "" for the real system). Both cgroup v1 and v2
// are read. Returns nullopt when no limit is set or none can be read.
std::optional<uint64_t> readCgroupLimit(const std::string& root);

// MemAvailable from `root`/proc/meminfo in bytes, or nullopt.
std::optional<uint64_t> readAvailableMemory(const std::string& root);

// The limits under `root` (see readCgroupLimit), with the soft limits of
// RLIMIT_AS and RLIMIT_DATA given as values (RLIM_INFINITY for none).
MemoryLimits gatherMemoryLimits(const std::string& root, rlim_t addressSpace, rlim_t data);

// The limits of this process on the real system.
MemoryLimits currentMemoryLimits();

// The fixed part of memory kept out of every budget for the program's code,
// its stacks and its buffers.
inline constexpr uint64_t kMemoryReserve = uint64_t{8} << 20;

// The address space charged to each thread under RLIMIT_AS and
// RLIMIT_DATA: a default thread stack.
inline constexpr uint64_t kThreadAddressSpace = uint64_t{8} << 20;

// The address space the program's code and libraries take under RLIMIT_AS.
inline constexpr uint64_t kMappedCode = uint64_t{32} << 20;

// The bytes a run may plan to hold in memory, given the limits found and
// `threads`, the most threads the run has at once besides the main one:
// three quarters of each limit, less kMemoryReserve, and for RLIMIT_AS and
// RLIMIT_DATA less the threads' stacks (and the code, for RLIMIT_AS)
// first. The least of these, never below 0. With no limit found at all,
// returns UINT64_MAX: there is nothing to stay under.
uint64_t memoryBudget(const MemoryLimits& limits, unsigned threads);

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

#endif  // LINETOSS_MEMORY_BUDGET_H_
