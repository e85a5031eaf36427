#include "memory_claims.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_folder.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

const CgroupKey kBox{1, 100};
const CgroupKey kParent{1, 50};
const CgroupKey kElsewhere{1, 200};

// Each registry in a test stands for a run of its own: its entry is held
// through a descriptor of its own, as another process's would be.
class ClaimRegistryTest : public TestFolder {
 protected:
  std::string registry() const { return dir_ + "/claims"; }

  // The names of the runs' entries in the registry.
  std::vector<std::string> entries() const {
    std::vector<std::string> found;
    for (const std::string& name : namesIn(registry())) {
      if (name != "lock") found.push_back(name);
    }
    return found;
  }

  static std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> found;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return found;
    while (dirent* item = readdir(listing)) {
      std::string name = item->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(ClaimRegistryTest, ARunSeesTheClaimsOfTheOthersInItsGroups) {
  ClaimRegistry first(registry(), {kParent, kBox});
  ASSERT_TRUE(first.usable());
  EXPECT_EQ(modeOf(registry()), 0700u);
  ClaimRegistry second(registry(), {kParent, kBox});
  ClaimRegistry elsewhere(registry(), {kElsewhere});
  ASSERT_TRUE(second.usable());
  ASSERT_TRUE(elsewhere.usable());
  EXPECT_EQ(entries().size(), 3u);

  ASSERT_TRUE(first.lock());
  first.claim(64 * kMiB);
  EXPECT_EQ(first.claimed(), 64 * kMiB);
  first.unlock();
  ASSERT_TRUE(elsewhere.lock());
  elsewhere.claim(32 * kMiB);
  elsewhere.unlock();

  ASSERT_TRUE(second.lock());
  std::vector<PeerClaim> peers = second.peers();
  second.unlock();
  // The run in another group is not among them; the first is, with its
  // groups and its claim, which its memory hardly holds yet.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].groups == (std::vector<CgroupKey>{kParent, kBox}));
  EXPECT_EQ(peers[0].claim, 64 * kMiB);
  EXPECT_GT(peers[0].uncharged, 60 * kMiB);
  EXPECT_LE(peers[0].uncharged, 64 * kMiB);
  EXPECT_EQ(claimedIn(peers, kBox), peers[0].uncharged);
  EXPECT_EQ(claimedIn(peers, kParent), peers[0].uncharged);
  EXPECT_EQ(claimedIn(peers, kElsewhere), 0u);

  // A run that shares only the parent sees the claim too; a claim of none
  // is still a run.
  ClaimRegistry sibling(registry(), {kParent, {1, 101}});
  ASSERT_TRUE(second.lock());
  second.claim(0);
  second.unlock();
  ASSERT_TRUE(sibling.lock());
  peers = sibling.peers();
  sibling.unlock();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].claim + peers[1].claim, 64 * kMiB);
  EXPECT_EQ(claimedIn(peers, {1, 101}), 0u);
}

TEST_F(ClaimRegistryTest, MemoryTheClaimantTakesIsChargedAgainstItsClaim) {
  ClaimRegistry claimant(registry(), {kBox});
  ClaimRegistry other(registry(), {kBox});
  ASSERT_TRUE(claimant.lock());
  claimant.claim(256 * kMiB);
  claimant.unlock();
  // 64 MiB of the claimant's own, touched: charged to the group now.
  std::vector<char> held(64 * kMiB);
  for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
  ASSERT_TRUE(other.lock());
  std::vector<PeerClaim> peers = other.peers();
  other.unlock();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_LE(peers[0].uncharged, 192 * kMiB);
  EXPECT_GT(peers[0].uncharged, 184 * kMiB);
  // Lowered, the claim keeps counting from where it was made.
  lowerClaim(claimant, 80 * kMiB);
  EXPECT_EQ(claimant.claimed(), 80 * kMiB);
  lowerClaim(claimant, 100 * kMiB);
  EXPECT_EQ(claimant.claimed(), 80 * kMiB);
  ASSERT_TRUE(other.lock());
  peers = other.peers();
  other.unlock();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_LE(peers[0].uncharged, 16 * kMiB);
  EXPECT_GT(peers[0].uncharged, 8 * kMiB);
}

TEST_F(ClaimRegistryTest, TheClaimOfARunThatEndedCountsNoMore) {
  {
    ClaimRegistry ended(registry(), {kBox});
    ASSERT_TRUE(ended.usable());
  }
  EXPECT_TRUE(entries().empty()) << "the entry stays once its run ended";

  // A run killed before it could withdraw leaves its entry, unlocked.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ClaimRegistry killed(registry(), {kBox});
    bool claimed = killed.lock();
    killed.claim(100 * kMiB);
    killed.unlock();
    _exit(claimed && killed.usable() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(entries().size(), 1u);

  ClaimRegistry later(registry(), {kBox});
  ASSERT_TRUE(later.lock());
  EXPECT_TRUE(later.peers().empty());
  later.unlock();
  EXPECT_EQ(entries().size(), 1u) << "the dead run's entry stays beside the new one's";
}

TEST_F(ClaimRegistryTest, AFolderOthersCouldWriteIsNotUsed) {
  // (name, made how)
  struct Row {
    const char* name;
    bool (*make)(const std::string& path, const std::string& target);
  } rows[] = {
      {"written by all",
       [](const std::string& path, const std::string&) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0777) == 0;
       }},
      {"written by the group",
       [](const std::string& path, const std::string&) {
         return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0770) == 0;
       }},
      {"a link to a good folder",
       [](const std::string& path, const std::string& target) {
         return mkdir(target.c_str(), 0700) == 0 && symlink(target.c_str(), path.c_str()) == 0;
       }},
      {"a file",
       [](const std::string& path, const std::string&) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         return fd >= 0 && close(fd) == 0;
       }},
  };
  int made = 0;
  for (const Row& row : rows) {
    std::string path = dir_ + "/bad" + std::to_string(made);
    std::string target = dir_ + "/target" + std::to_string(made++);
    ASSERT_TRUE(row.make(path, target)) << row.name;
    ClaimRegistry registry(path, {kBox});
    EXPECT_FALSE(registry.usable()) << row.name;
    EXPECT_FALSE(registry.lock()) << row.name;
  }
  // Nor one that cannot be made, nor a run in no limited group.
  EXPECT_FALSE(ClaimRegistry(dir_ + "/missing/claims", {kBox}).usable());
  ClaimRegistry none(registry(), {});
  EXPECT_FALSE(none.usable());
  EXPECT_TRUE(namesIn(dir_ + "/target2").empty());
}

// A memory cgroup of 128 MiB that holds nothing, under a fake root.
class TakeRoomTest : public ClaimRegistryTest {
 protected:
  void SetUp() override {
    ClaimRegistryTest::SetUp();
    root_ = dir_ + "/root";
    for (const char* folder : {"", "/proc", "/proc/self", "/sys", "/sys/fs", "/sys/fs/cgroup",
                               "/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory/box"}) {
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0) << folder;
    }
    write("/proc/self/cgroup", "4:memory:/box\n");
    write("/sys/fs/cgroup/memory/box/memory.limit_in_bytes", std::to_string(128 * kMiB));
    write("/sys/fs/cgroup/memory/box/memory.usage_in_bytes", "0\n");
    std::vector<CgroupKey> groups = readLimitedCgroups(root_);
    ASSERT_EQ(groups.size(), 1u);
    box_ = groups[0];
    limits_.cgroup = readCgroupRoom(root_);
    ASSERT_EQ(limits_.cgroup.value_or(0), 128 * kMiB);
  }

  void write(const std::string& path, const std::string& text) {
    std::ofstream out(root_ + path);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  std::string root_;
  CgroupKey box_;
  MemoryLimits limits_;
};

TEST_F(TakeRoomTest, ARunTakesWhatTheOthersLeaveAndClaimsIt) {
  const uint64_t alone = memoryBudget(limits_, 1);
  auto always = [](uint64_t) { return true; };
  ClaimRegistry first(registry(), {box_});
  EXPECT_EQ(takeRoom(first, root_, limits_, 1, always), alone);
  EXPECT_EQ(first.claimed(), 128 * kMiB);
  // The first holds a small plan in the end.
  lowerClaim(first, 32 * kMiB);

  ClaimRegistry second(registry(), {box_});
  const uint64_t beside = takeRoom(second, root_, limits_, 1, always);
  EXPECT_GE(beside, memoryBudget({96 * kMiB, std::nullopt, std::nullopt, std::nullopt}, 1));
  EXPECT_LT(beside, memoryBudget({97 * kMiB, std::nullopt, std::nullopt, std::nullopt}, 1));
  EXPECT_EQ(second.claimed(), roomForBudget(beside));

  // A third has nothing left, and without waiting takes that.
  ClaimRegistry third(registry(), {box_});
  EXPECT_EQ(takeRoom(third, root_, limits_, 1, always), 0u);
  EXPECT_LE(third.claimed(), 1 * kMiB);
}

TEST_F(TakeRoomTest, ARunWaitsWhileTheOthersClaimTooMuch) {
  auto always = [](uint64_t) { return true; };
  std::optional<ClaimRegistry> first;
  first.emplace(registry(), std::vector<CgroupKey>{box_});
  takeRoom(*first, root_, limits_, 1, always);

  ClaimRegistry second(registry(), {box_});
  std::atomic<bool> done{false};
  uint64_t taken = 0;
  std::atomic<unsigned> looks{0};
  std::thread waiter([&] {
    taken = takeRoom(second, root_, limits_, 1, [&](uint64_t budget) {
      ++looks;
      return budget >= 32 * kMiB;
    });
    done = true;
  });
  // It looks again and again, claiming nothing meanwhile.
  while (looks < 3) usleep(1000);
  EXPECT_FALSE(done);
  EXPECT_EQ(second.claimed(), 0u);
  first.reset();
  waiter.join();
  EXPECT_EQ(taken, memoryBudget(limits_, 1));
  EXPECT_EQ(second.claimed(), 128 * kMiB);

  // A claimant that does not move (it waits on a pipe, which in a
  // pipeline may be fed by the very run that waits for it) is waited for
  // only so long: then its claim counts no more.
  lowerClaim(second, 0);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t stuck = fork();
  ASSERT_GE(stuck, 0);
  if (stuck == 0) {
    close(gate[1]);
    ClaimRegistry blocked(registry(), {box_});
    takeRoom(blocked, root_, limits_, 1, [](uint64_t) { return true; });
    char byte;
    _exit(read(gate[0], &byte, 1) == 0 ? 0 : 1);
  }
  close(gate[0]);
  // Once it claims, the room it leaves is none.
  auto claimedByOthers = [&] {
    EXPECT_TRUE(second.lock());
    std::vector<PeerClaim> peers = second.peers();
    second.unlock();
    return claimedIn(peers, box_);
  };
  for (int i = 0; i < 2000 && claimedByOthers() < 100 * kMiB; ++i) usleep(1000);
  ASSERT_GE(claimedByOthers(), 100 * kMiB);
  looks = 0;
  const unsigned stall = 40;
  EXPECT_EQ(takeRoom(
                second, root_, limits_, 1,
                [&](uint64_t budget) {
                  ++looks;
                  return budget >= 32 * kMiB;
                },
                stall),
            memoryBudget(limits_, 1));
  // It looked as many times, or a few more if the claimant moved once
  // more on its way to the pipe.
  EXPECT_GE(looks, stall);
  EXPECT_LT(looks, 2 * stall);
  close(gate[1]);
  int status = -1;
  ASSERT_EQ(waitpid(stuck, &status, 0), stuck);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // With no claim to wait for, a budget that is not enough is taken as
  // it is.
  ClaimRegistry alone(dir_ + "/other", {box_});
  EXPECT_EQ(takeRoom(alone, root_, limits_, 1, [](uint64_t) { return false; }),
            memoryBudget(limits_, 1));
}

TEST_F(TakeRoomTest, RunsJoinedByAPipeRunAsIfNeitherClaimed) {
  const FileId pipe{7, 1234};
  const FileId other{7, 999};
  auto always = [](uint64_t) { return true; };
  auto never = [](uint64_t) { return false; };
  // The reader of the pipe claims all the room first; its writer, which it
  // waits for, must not wait for it, and has the room the reader left
  // uncharged.
  ClaimRegistry reader(registry(), {box_}, {pipe, {}});
  takeRoom(reader, root_, limits_, 1, always);
  ASSERT_EQ(reader.claimed(), 128 * kMiB);
  ClaimRegistry writer(registry(), {box_}, {{}, pipe});
  EXPECT_EQ(takeRoom(writer, root_, limits_, 1, never), memoryBudget(limits_, 1));
  ASSERT_TRUE(writer.lock());
  std::vector<PeerClaim> peers = writer.peers();
  writer.unlock();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].pipes.input == pipe);
  EXPECT_TRUE(peers[0].pipes.output == FileId{});

  // A run on other pipes sees both claims, and has nothing left.
  lowerClaim(writer, 0);
  ClaimRegistry apart(registry(), {box_}, {other, other});
  EXPECT_EQ(takeRoom(apart, root_, limits_, 1, always), 0u);
}

}  // namespace
