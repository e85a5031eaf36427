#include "external/window_writer.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "large_memory.h"
#include "line_input.h"
#include "line_writer.h"
#include "threads.h"

namespace {

// A large line and the offset in its window that it goes out before.
struct WindowLine {
  uint64_t offset;
  LargeLine line;
};

// Writes the windows of a scatter in order: each bucket is read into
// memory whole, while the one before is written, and its lines gathered
// into place by the line writer; a bucket too large for its memory after
// all is scattered again into smaller windows.
template <typename Place>
class WindowWriter {
 public:
  WindowWriter(OutputFile& output, const ExternalOptions& options, const ExternalLayout& layout)
      : output_(output), options_(options), layout_(layout) {}

  // What writeWindows() does, for the layout given.
  FileStatus writeAll(Scattered& scattered, uint64_t n, std::span<const PlacedLine> inserts) {
    const ExternalLayout& layout = layout_;
    size_t nextLarge = 0;
    size_t nextInsert = 0;
    scattered.sources.resize(scattered.buckets.size());
    std::vector<Source> offsetSources(scattered.offsets.size());
    for (uint64_t w = 0; w < layout.windows; ++w) {
      Bucket& bucket = scattered.buckets[w];
      scattered.sources[w] = {bucket.file->descriptor(), bucket.bytes, true, {}};
      scattered.sources[w].directFd = bucket.file->directDescriptor();
      posix_fadvise(bucket.file->descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
      const Bucket& offsets = scattered.offsets[w];
      offsetSources[w] = {offsets.file->descriptor(), offsets.bytes, true, {}};
      offsetSources[w].directFd = offsets.file->directDescriptor();
    }
    // A window's offsets are listed in full only while they are read,
    // once.
    auto readOffsetsOf = [&](uint64_t w, Place* into) {
      Bucket& offsets = scattered.offsets[w];
      Source& source = offsetSources[w];
      source.extents = bucketExtents(offsets);
      std::vector<uint32_t>().swap(offsets.fullParts);
      std::vector<Extent>().swap(offsets.extents);
      FileStatus status = readOffsets(source, scattered.buckets[w].lines, into);
      std::vector<Extent>().swap(source.extents);
      return status;
    };
    // So are its lines': those of a shared file are a number a part
    // until then.
    auto listParts = [&](uint64_t w) {
      scattered.sources[w].extents = bucketExtents(scattered.buckets[w]);
    };
    auto unlistParts = [&](uint64_t w) {
      std::vector<Extent>().swap(scattered.sources[w].extents);
    };
    auto places = [&](uint64_t w) {
      return std::min(n, (w + 1) * layout.windowLines) - std::min(n, w * layout.windowLines);
    };
    auto fits = [&](uint64_t w) {
      return heldSize(scattered.sources[w].bytes, scattered.buckets[w].lines, places(w)) <=
             layout.windowMemory;
    };
    // A bucket's own file is closed beside the next window once it is
    // read: the file system takes a while to free it. The shared file is
    // freed whole at the end: the file system frees the many small parts
    // of each bucket far more slowly than one large stretch, and the file
    // cannot be read while it does.
    const bool shared = scattered.shared != nullptr;
    ThreadGroup closer;
    auto closeFile = [&](uint64_t w) {
      closer.joinAll();
      ScratchFile& done = scattered.files[w];
      if (!closer.start([&done] { done.discard(); })) done.discard();
    };
    // Two blocks take the windows in turn, each made once for the
    // largest: a block made anew for each window would have its memory
    // faulted in and cleared every time.
    // So are the arrays of the offsets, as read and as placed.
    // And so are where its lines start: each window's table hands its
    // memory to the one after next.
    LargeArray<char> blocks[2];
    LargeArray<Place> offsetBlocks[2];
    LargeArray<uint64_t> startBlocks[2];
    size_t blockBytes = 1;
    uint64_t mostHeldLines = 0;
    mostLines_ = 1;
    for (uint64_t w = 0; w < layout.windows; ++w) {
      mostLines_ = std::max(mostLines_, scattered.buckets[w].lines);
      if (fits(w)) {
        blockBytes = std::max(blockBytes, static_cast<size_t>(scattered.sources[w].bytes));
        mostHeldLines = std::max(mostHeldLines, scattered.buckets[w].lines);
      }
    }
    LargeArray<Place> indexes(std::max<uint64_t>(1, std::min(n, layout.windowLines)));
    auto loadWindow = [&](uint64_t w, Held& held) {
      LargeArray<char>& block = blocks[w % 2];
      if (block.size() < blockBytes) block = LargeArray<char>(blockBytes);
      LargeArray<uint64_t>& starts = startBlocks[w % 2];
      if (starts.size() < mostHeldLines + 1) starts = LargeArray<uint64_t>(mostHeldLines + 1);
      listParts(w);
      load(scattered.sources[w], scattered.buckets[w].lines, held, block.data(), std::move(starts));
      unlistParts(w);
      LargeArray<Place>& offsets = offsetBlocks[w % 2];
      if (offsets.size() < mostLines_) offsets = LargeArray<Place>(mostLines_);
      held.offsets = offsets.data();
      if (held.status.ok()) {
        held.status = readOffsetsOf(w, offsets.data());
      }
    };
    // While one window is written, the next one is read on a thread of
    // its own, so that the disk never waits for the writer.
    Held next;
    if (layout.windows > 0 && fits(0)) loadWindow(0, next);
    for (uint64_t w = 0; w < layout.windows; ++w) {
      Held current = std::move(next);
      next = Held();
      ThreadGroup reader;
      if (w + 1 < layout.windows && fits(w + 1)) {
        if (!reader.start([&, w] { loadWindow(w + 1, next); })) loadWindow(w + 1, next);
      }
      const uint64_t from = w * layout.windowLines;
      const uint64_t to = std::min(n, from + layout.windowLines);
      const bool last = w + 1 == layout.windows;
      const uint64_t lines = scattered.buckets[w].lines;
      FileStatus status;
      const Place* offsets = current.offsets;
      if (current.table) {
        status = current.status;
      } else {
        // Read now, into the arrays' memory of the window it would have
        // taken.
        LargeArray<Place>& own = offsetBlocks[w % 2];
        if (own.size() < mostLines_) own = LargeArray<Place>(mostLines_);
        status = readOffsetsOf(w, own.data());
        offsets = own.data();
      }
      // The bucket index of the line at each offset of the window, from the
      // offsets its lines came with; none at a large line's.
      // On all the workers: the stores land at random in an array larger
      // than the caches, and one thread took a third of the gather's time
      // with them. An offset twice over leaves another one with none,
      // found below.
      constexpr Place kNone = std::numeric_limits<Place>::max();
      std::fill(indexes.data(), indexes.data() + (to - from), kNone);
      if (status.ok()) {
        const unsigned parts = static_cast<unsigned>(
            std::clamp<uint64_t>(lines / (uint64_t{1} << 16), 1, layout.workers));
        std::atomic<bool> outside{false};
        runParallel(parts, [&](unsigned t) {
          for (uint64_t k = lines * t / parts; k < lines * (t + 1) / parts; ++k) {
            const uint64_t o = offsets[k];
            if (o >= to - from) {
              outside.store(true, std::memory_order_relaxed);
              return;
            }
            // Two threads meet only at an offset given twice: a plain
            // store, atomic so that they may.
            std::atomic_ref<Place>(indexes[o])
                .store(static_cast<Place>(k), std::memory_order_relaxed);
          }
        });
        if (outside.load()) status = FileStatus::scratchError(EIO);
      }
      // The window's places, its large lines taken out, close up. The
      // large lines and the inserts go out before the offset that follows.
      std::vector<WindowLine> here;
      uint64_t kept = 0;
      const bool plain =
          (nextInsert == inserts.size() || inserts[nextInsert].place >= to) &&
          (nextLarge == scattered.large.size() || scattered.large[nextLarge].place >= to);
      if (plain && status.ok()) {
        // Without them, nothing moves: every offset just has a line. This
        // scan has no branch to stop it, so the compiler does it a vector
        // at a time.
        kept = to - from;
        bool missing = false;
        for (uint64_t i = 0; i < kept; ++i) missing |= indexes[i] == kNone;
        if (missing) status = FileStatus::scratchError(EIO);
      }
      for (uint64_t p = plain ? to : from; status.ok() && p < to; ++p) {
        while (nextInsert < inserts.size() && inserts[nextInsert].place == p) {
          here.push_back({kept, inserts[nextInsert++].line});
        }
        if (nextLarge < scattered.large.size() && scattered.large[nextLarge].place == p) {
          here.push_back({kept, scattered.large[nextLarge++].line});
        } else if (indexes[p - from] == kNone) {
          status = FileStatus::scratchError(EIO);
        } else {
          indexes[kept++] = indexes[p - from];
        }
      }
      while (last && nextInsert < inserts.size()) {
        here.push_back({kept, inserts[nextInsert++].line});
      }
      const std::span<Place> window(indexes.data(), kept);
      // A bucket that does not hold the lines sent to it is the scratch
      // file's fault.
      if (status.ok() && lines != kept) status = FileStatus::scratchError(EIO);
      if (status.ok() && current.table) {
        status = writeTable(*current.table, window, here);
      } else if (status.ok()) {
        // Its block is free meanwhile: the window is written in the
        // memory of the one it would have taken.
        blocks[w % 2] = LargeArray<char>();
        startBlocks[w % 2] = LargeArray<uint64_t>();
        listParts(w);
        status = writeWindow(scattered.sources[w], window, here);
        unlistParts(w);
      }
      if (current.table) startBlocks[w % 2] = current.table->takeStarts();
      current = Held();
      std::vector<uint32_t>().swap(scattered.buckets[w].fullParts);
      std::vector<Extent>().swap(scattered.buckets[w].extents);
      reader.joinAll();
      if (!shared) closeFile(w);
      if (!status.ok()) return status;
      countDone(options_.progress, to - from);
    }
    return {};
  }

 private:
  // The table of the lines of a window's bucket, read into memory, and
  // their offsets in the window.
  struct Held {
    std::optional<LineTable> table;
    const Place* offsets = nullptr;
    FileStatus status;
  };

  // The memory a window of `lines` lines in `bytes` at `places` places
  // takes while it is held: its bytes, its line table, its offsets as read
  // and as placed.
  static uint64_t heldSize(uint64_t bytes, uint64_t lines, uint64_t places) {
    return bytes + 8 * (lines + 1) + sizeof(Place) * (lines + places);
  }

  // Reads the `lines` offsets of the bucket `source` into `into`.
  static FileStatus readOffsets(const Source& source, uint64_t lines, Place* into) {
    if (source.bytes != lines * sizeof(Place)) return FileStatus::scratchError(EIO);
    return readWhole(source, reinterpret_cast<char*>(into), static_cast<size_t>(source.bytes));
  }

  // Reads the `size` bytes of `source` into `into`. A source read around
  // the page cache is read in up to four stretches of a MiB or more at
  // once, each of whole blocks but the last: each read waits for the
  // disk, with nothing read ahead (400 million lines in 256 MiB on two
  // cores: the gather 5.3-5.8 s, where one read at a time took 5.9-7.2).
  static FileStatus readWhole(const Source& source, char* into, size_t size) {
    source.askFor();
    constexpr size_t kBlock = ScratchFile::kDirectBlock;
    constexpr size_t kLeast = size_t{1} << 20;
    constexpr size_t kPieces = 4;
    const unsigned pieces =
        source.directFd < 0 ? 1
                            : static_cast<unsigned>(std::clamp<size_t>(size / kLeast, 1, kPieces));
    std::vector<ssize_t> got(pieces);
    std::vector<int> errors(pieces);
    auto cut = [&](unsigned k) { return k == pieces ? size : size / pieces * k / kBlock * kBlock; };
    runParallel(pieces, [&](unsigned k) {
      const size_t from = cut(k);
      got[k] = source.readFull(into + from, cut(k + 1) - from, from);
      errors[k] = errno;
    });
    size_t done = 0;
    for (unsigned k = 0; k < pieces; ++k) {
      if (got[k] < 0) return source.readError(errors[k]);
      done += static_cast<size_t>(got[k]);
      if (static_cast<size_t>(got[k]) < cut(k + 1) - cut(k)) return source.changed(done);
    }
    return {};
  }

  // Reads the bucket `source` of `lines` lines into `block`, and makes
  // held.table of them; the outcome is held.status.
  void load(const Source& source, uint64_t lines, Held& held, char* block,
            LargeArray<uint64_t> starts = {}) const {
    const size_t size = static_cast<size_t>(source.bytes);
    held.status = readWhole(source, block, size);
    if (!held.status.ok()) return;
    held.table.emplace(std::string_view(block, size), options_.workers);
    held.status = held.table->fill(std::move(starts));
    if (held.status.ok() && held.table->count() != lines) held.status = FileStatus::changed();
    if (!held.status.ok() && source.scratch) held.status = FileStatus::scratchError(EIO);
  }

  // Writes a window whose bucket was not read ahead: `window` holds the
  // bucket indexes of its lines, and `inserts` the large lines that go out
  // before the offsets they name.
  FileStatus writeWindow(const Source& source, std::span<Place> window,
                         std::span<const WindowLine> inserts) {
    const uint64_t lines = window.size();
    if (heldSize(source.bytes, lines, lines) <= layout().windowMemory) {
      return writeHeld(source, window, inserts);
    }
    // Too large for memory after all: its own lines are scattered again,
    // into smaller windows, in the memory this window was given, beside
    // its offsets as read and its places, which stay.
    const uint64_t budget = innerBudget(layout(), std::max(mostLines_, lines));
    std::optional<ExternalLayout> inner =
        externalLayout(budget, lines, source.bytes, options_.workers, true);
    if (!inner) return FileStatus::outOfMemory();
    // The window's order, inverted, gives the places of the smaller plan:
    // the line at each of its offsets is the bucket's line of that index.
    Scattered scattered;
    scattered.layout = *inner;
    LargeArray<Place> places(std::max<uint64_t>(1, lines));
    for (uint64_t q = 0; q < lines; ++q) places[window[q]] = static_cast<Place>(q);
    FileStatus status = scatter(source, std::span<const Place>(places.data(), lines),
                                options_.scratchFolder, scattered);
    places = LargeArray<Place>();
    if (!status.ok()) return status;
    std::vector<PlacedLine> placed;
    placed.reserve(inserts.size());
    for (const WindowLine& insert : inserts) placed.push_back({insert.offset, insert.line});
    // The window's own lines are counted once, when it is done.
    ExternalOptions quiet = options_;
    quiet.progress = nullptr;
    return WindowWriter(output_, quiet, *inner).writeAll(scattered, lines, placed);
  }

  // A window that fits: its bucket read into memory whole, its lines
  // gathered into place by the writer.
  FileStatus writeHeld(const Source& source, std::span<const Place> window,
                       std::span<const WindowLine> inserts) {
    Held held;
    LargeArray<char> block(std::max<size_t>(1, static_cast<size_t>(source.bytes)));
    load(source, window.size(), held, block.data());
    return held.status.ok() ? writeTable(*held.table, window, inserts) : held.status;
  }

  // Writes the lines of `table` in the order of `window`, its bucket
  // indexes, with `inserts` between them.
  FileStatus writeTable(const LineTable& table, std::span<const Place> window,
                        std::span<const WindowLine> inserts) {
    WriteOptions write;
    write.workers = layout().workers;
    write.batchBytes = layout().batchBytes;
    write.oneWriter = output_.waitsForReader();
    uint64_t pos = 0;
    for (const WindowLine& insert : inserts) {
      FileStatus status =
          writeLines(output_, table, window.subspan(pos, insert.offset - pos), write);
      if (status.ok()) status = writeLarge(insert.line);
      if (!status.ok()) return status;
      pos = insert.offset;
    }
    return writeLines(output_, table, window.subspan(pos), write);
  }

  // A large line, copied from its source a read at a time.
  FileStatus writeLarge(const LargeLine& line) {
    const Source& source = *line.source;
    const size_t piece = layout().readBytes;
    if (copy_.size() == 0) copy_ = LargeArray<char>(piece);
    uint64_t offset = line.offset;
    uint64_t left = line.length;
    while (left > 0) {
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, piece));
      ssize_t got = source.readFull(copy_.data(), wanted, offset);
      if (got < 0) return source.readError(errno);
      if (got == 0) return source.changed(offset);
      FileStatus status = output_.write(std::string_view(copy_.data(), static_cast<size_t>(got)));
      if (!status.ok()) return status;
      offset += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    return output_.write("\n");
  }

  const ExternalLayout& layout() const { return layout_; }

  OutputFile& output_;
  const ExternalOptions& options_;
  const ExternalLayout layout_;
  LargeArray<char> copy_;
  // The most lines of a bucket: its offsets take as many places.
  uint64_t mostLines_ = 1;
};

}  // namespace

template <typename Place>
FileStatus writeWindows(OutputFile& output, const ExternalOptions& options, Scattered& scattered,
                        uint64_t places, std::span<const PlacedLine> inserts) {
  return WindowWriter<Place>(output, options, scattered.layout)
      .writeAll(scattered, places, inserts);
}

template FileStatus writeWindows<uint32_t>(OutputFile&, const ExternalOptions&, Scattered&,
                                           uint64_t, std::span<const PlacedLine>);
template FileStatus writeWindows<uint64_t>(OutputFile&, const ExternalOptions&, Scattered&,
                                           uint64_t, std::span<const PlacedLine>);
