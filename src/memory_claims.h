// Claims on the room of memory cgroups, shared by the runs of one user.
// Runs started together in one group (xargs -P, parallel, a container's
// jobs) would each see the whole room free, since none has taken any yet,
// and each plan with it: together they would hold several times the
// limit, and the kernel would kill them. So each run records, in a
// registry of small files, the room it takes from its groups before its
// memory is charged to them; a run that looks at the room later takes
// from it what the others claimed and do not hold yet.
//
// The registry is a folder of one file a run, each held locked by its run
// for as long as it lives, so that the claim of a run that was killed
// counts no more; one more file's lock lets one run at a time look and
// claim.
#ifndef LINETOSS_MEMORY_CLAIMS_H_
#define LINETOSS_MEMORY_CLAIMS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_descriptor.h"
#include "file_identity.h"
#include "memory_budget.h"

// The pipes (or FIFOs) a run reads its input from and writes its output
// to; no file where it does not.
struct RunPipes {
  FileId input;
  FileId output;
};

// Another live run's claim, as seen at one moment.
struct PeerClaim {
  // Its entry in the registry, which names it from one look to the next.
  std::string entry;
  // The limited groups it is in.
  std::vector<CgroupKey> groups;
  // The room it claimed, and what of that its memory does not hold yet:
  // the claim less what its anonymous memory grew by since it claimed.
  uint64_t claim = 0;
  uint64_t uncharged = 0;
  // A count that grows while the run works: its processor time and the
  // bytes its reads and writes moved. None when it cannot be read.
  std::optional<uint64_t> activity;
  // One of its threads was running, or waiting in the kernel on the disk
  // or on memory rather than on another process.
  bool busy = false;
  RunPipes pipes;
};

// The sum of what `peers` claimed in `group` and do not hold yet.
uint64_t claimedIn(const std::vector<PeerClaim>& peers, const CgroupKey& group);

// The registry of one user's runs, in a folder of that user's own.
class ClaimRegistry {
 public:
  // Joins the registry in `folder` (made, mode 0700, when missing) for a
  // run in the limited groups `groups`, joined to others by `pipes`. The
  // registry is not usable when `groups` is empty or the folder cannot be
  // made, opened or trusted: it must be a folder (not a link to one) of
  // this user's that no one else may write.
  ClaimRegistry(const std::string& folder, std::vector<CgroupKey> groups, RunPipes pipes = {});
  // Withdraws the run's claim.
  ~ClaimRegistry();
  ClaimRegistry(const ClaimRegistry&) = delete;
  ClaimRegistry& operator=(const ClaimRegistry&) = delete;

  bool usable() const { return entry_.holds(); }

  // Takes the registry's lock, which one run at a time holds while it
  // looks at the room and claims, waiting for it as long as it takes: a
  // run that went on without it could take the room another is claiming.
  // False only for a registry that is not usable.
  bool lock();
  void unlock();

  const RunPipes& pipes() const { return pipes_; }

  // Under the lock: the claims of the other live runs that share a group
  // with this one, their claims of none included. Removes the entries of
  // runs that are gone.
  std::vector<PeerClaim> peers();

  // Under the lock: records `room` as this run's claim. Made from none,
  // the claim counts from the anonymous memory the process holds now: what
  // it holds beyond that is charged against the claim.
  void claim(uint64_t room);

  // The claim recorded, 0 for none.
  uint64_t claimed() const { return claim_; }

 private:
  void record();

  std::string folder_;
  std::vector<CgroupKey> groups_;
  RunPipes pipes_;
  FileDescriptor lock_;
  FileDescriptor entry_;
  std::string entryName_;
  uint64_t claim_ = 0;
  // The process's anonymous memory when the claim was made.
  uint64_t base_ = 0;
};

// Looks a moment apart (20 ms) after which a run that did not move is
// taken to be stuck: about ten seconds.
inline constexpr unsigned kStallLooks = 500;

// The folder of this user's registry: /dev/shm/linetoss-UID.
std::string claimFolder();

// The budget of a run that shares its groups with others. Under the
// registry's lock, reads the room of the groups under `root` (see
// readCgroupRoom) less what the other runs claimed there and do not hold
// yet, and takes memoryBudget of `limits` with that room in place of
// limits.cgroup. When `enough` accepts that budget, or no other run in the
// groups claims any room, claims the room the budget takes
// (roomForBudget, at most the room there is) and returns the budget.
// Otherwise withdraws the run's claim, waits a moment and looks again: the
// others' claims end or shrink as they finish.
//
// A run that waits on another process may never finish while this one
// waits for it, though: in a pipeline, it may wait on the very run that
// waits for it. So runs joined to this one by a pipe (see RunPipes) run
// beside it as if neither claimed anything, and the claim of a run that
// was seen neither busy nor moving (see PeerClaim) for `stallLooks` looks
// in a row counts no more. A registry that is not usable gives
// memoryBudget(limits, threads), unclaimed.
uint64_t takeRoom(ClaimRegistry& registry, const std::string& root, MemoryLimits limits,
                  unsigned threads, const std::function<bool(uint64_t budget)>& enough,
                  unsigned stallLooks = kStallLooks);

// Lowers the run's claim to `room`, when it claims more: a run that knows
// what its plan holds gives the rest back. Does nothing when the lock
// cannot be had.
void lowerClaim(ClaimRegistry& registry, uint64_t room);

#endif  // LINETOSS_MEMORY_CLAIMS_H_
