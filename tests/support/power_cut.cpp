// power_cut.cpp - the recording table behind PowerCutLog (plain functions,
// so its state is one static record) and the states PowerCutStates builds.
#include "tests/support/power_cut.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

namespace testsupport {

using dovaru::PlatformOps;

// The one record the L* slots write to through g_log; the PowerCutLog owns it.
struct PowerCutLog::State {
  // The table in force when the log was made; each recorded slot calls it first.
  const PlatformOps *real = nullptr;
  std::vector<RecordedOp> ops;
  // File ids of descriptors opened through LOpen; a descriptor missing here is forwarded but its
  // writes, truncates and syncs are not recorded.
  std::map<int, int> fileOfFd;
  // The name each descriptor was opened under, copied into its Write, Truncate and Sync records.
  std::map<int, std::string> nameOfFd;
  // The current file id of each name; a name gets a new id when it is created anew, and loses its
  // entry when removed.
  std::map<std::string, int> fileOfName;
  int nextFile = 0;
};

namespace {

// Set by the PowerCutLog constructor and cleared by its destructor; the slots dereference it
// without a check.
PowerCutLog::State *g_log = nullptr;

const PlatformOps &Real() { return *g_log->real; }

// The file behind a name as the log knows it; a name met for the first time
// is a file the run started with.
int FileOfName(const std::string &name) {
  auto it = g_log->fileOfName.find(name);
  if (it != g_log->fileOfName.end()) return it->second;
  // Gives the next id on first sight, so a start file opened without a create gets an id and no
  // Create record.
  return g_log->fileOfName[name] = g_log->nextFile++;
}

void Record(FileOp kind, const std::string &path, int file, uint64_t offset = 0,
            std::vector<uint8_t> bytes = {}) {
  g_log->ops.push_back({kind, path, file, offset, std::move(bytes)});
}

int LOpen(const char *path, int flags) {
  dovaru::PlatformStat st{};
  // Stat before Open tells whether the name was already there, which decides below between a
  // Create and a Truncate record.
  const bool existed = Real().Stat(path, &st) == 0;
  const int fd = Real().Open(path, flags);
  // A failed open is passed back unrecorded.
  if (fd < 0) return fd;
  int file;
  // A name made new: by a create, or by an exclusive open (which fails on
  // any name already there).
  if ((flags & (dovaru::PlatCreate | dovaru::PlatExclusive)) && !existed) {
    // Always a new id, so the writes of this new file are never applied to an older file of the
    // same name.
    file = g_log->fileOfName[path] = g_log->nextFile++;
    Record(FileOp::Create, path, file);
  } else {
    file = FileOfName(path);
    // An open with PlatCreate on an existing name is logged as a truncate to length 0.
    if (flags & dovaru::PlatCreate) Record(FileOp::Truncate, path, file, 0);
  }
  g_log->fileOfFd[fd] = file;
  g_log->nameOfFd[fd] = path;
  return fd;
}

int LClose(int fd) {
  // The maps are cleared before the real close, so a number the real table hands out again starts
  // clean at its next LOpen.
  g_log->fileOfFd.erase(fd);
  g_log->nameOfFd.erase(fd);
  return Real().Close(fd);
}

int64_t LWriteAt(int fd, const void *buf, size_t count, uint64_t offset) {
  const int64_t written = Real().WriteAt(fd, buf, count, offset);
  auto it = g_log->fileOfFd.find(fd);
  // Only the bytes the real write reported are recorded: a short write of 5 bytes out of 10 logs
  // the first 5, while -1 and zero-byte writes log nothing.
  if (written > 0 && it != g_log->fileOfFd.end()) {
    const auto *p = static_cast<const uint8_t *>(buf);
    Record(FileOp::Write, g_log->nameOfFd[fd], it->second, offset,
           std::vector<uint8_t>(p, p + written));
  }
  return written;
}

int LTruncate(int fd, uint64_t length) {
  const int rc = Real().Truncate(fd, length);
  auto it = g_log->fileOfFd.find(fd);
  // Only successful truncates are logged, with the new length in the offset field.
  if (rc == 0 && it != g_log->fileOfFd.end()) Record(FileOp::Truncate, g_log->nameOfFd[fd], it->second, length);
  return rc;
}

int LSync(int fd) {
  const int rc = Real().Sync(fd);
  auto it = g_log->fileOfFd.find(fd);
  if (rc == 0 && it != g_log->fileOfFd.end()) Record(FileOp::Sync, g_log->nameOfFd[fd], it->second);
  return rc;
}

int LSyncDirectoryOf(const char *path) {
  const int rc = Real().SyncDirectoryOf(path);
  // Logged with file -1 under the path given; UndecidedAt applies DirectoryOf to that path to
  // learn which directory the sync covered.
  if (rc == 0) Record(FileOp::SyncDirectory, path, -1);
  return rc;
}

int LRemove(const char *path) {
  const int rc = Real().Remove(path);
  if (rc == 0) {
    // The id is looked up before the name is forgotten, so the Remove names the removed file and a
    // later create of that name gets a new id.
    Record(FileOp::Remove, path, FileOfName(path));
    g_log->fileOfName.erase(path);
  }
  return rc;
}

// Unlike MemPlatform's ParentOf, both "/a" and "a" give "" here.
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

PowerCutLog::PowerCutLog() : state_(std::make_unique<State>()), wrapped_(&dovaru::Platform()) {
  if (g_log != nullptr) {
    std::fprintf(stderr, "PowerCutLog: only one may exist at a time\n");
    std::abort();
  }
  g_log = state_.get();
  g_log->real = wrapped_;
  // Copies the whole wrapped table and replaces only the seven slots that change files, names or
  // durability; reads, stats, locks and the rest pass straight through.
  ops_ = *wrapped_;
  ops_.Open = LOpen;
  ops_.Close = LClose;
  ops_.WriteAt = LWriteAt;
  ops_.Truncate = LTruncate;
  ops_.Sync = LSync;
  ops_.SyncDirectoryOf = LSyncDirectoryOf;
  ops_.Remove = LRemove;
  dovaru::SetPlatform(&ops_);
}

PowerCutLog::~PowerCutLog() {
  dovaru::SetPlatform(wrapped_);
  g_log = nullptr;
}

// A marker with no file; Build counts the markers before a cut, so a test can tell how far its own
// steps had got.
void PowerCutLog::Mark() { Record(FileOp::Mark, "", -1); }

const std::vector<RecordedOp> &PowerCutLog::Ops() const { return state_->ops; }

// ---- the states -------------------------------------------------------------------

PowerCutStates::PowerCutStates(FileSet start, std::vector<RecordedOp> ops)
    : start_(std::move(start)), ops_(std::move(ops)) {
  // A file the log numbered without creating it is the start file of its name.
  std::set<int> created;
  // Any op on an id that the log never created is taken to be on a start file, and the first such
  // id met for a path is kept; ops with file -1 (Mark, SyncDirectory) are skipped.
  for (const RecordedOp &op : ops_) {
    if (op.kind == FileOp::Create) created.insert(op.file);
    else if (op.file >= 0 && !created.count(op.file) && !startIds_.count(op.path)) startIds_[op.path] = op.file;
  }
}

// The operations that a cut after the first `cut` may have kept or lost: a
// file's writes and truncates after its last sync, and creations and
// removals no later directory sync covered.
std::vector<size_t> PowerCutStates::UndecidedAt(size_t cut) const {
  std::map<int, size_t> lastSync;
  std::map<std::string, size_t> lastDirectorySync;
  // Each sync is stored as index + 1, and an op at i stays undecided when that value is at most i:
  // for Write(0), Sync(1), Write(2) and cut 3, lastSync is 2, so op 0 is settled (2 > 0) and op 2
  // is open (2 <= 2).
  for (size_t i = 0; i < cut; ++i) {
    if (ops_[i].kind == FileOp::Sync) lastSync[ops_[i].file] = i + 1;
    if (ops_[i].kind == FileOp::SyncDirectory) lastDirectorySync[DirectoryOf(ops_[i].path)] = i + 1;
  }
  std::vector<size_t> open;
  for (size_t i = 0; i < cut; ++i) {
    const RecordedOp &op = ops_[i];
    if (op.kind == FileOp::Write || op.kind == FileOp::Truncate) {
      auto s = lastSync.find(op.file);
      if (s == lastSync.end() || s->second <= i) open.push_back(i);
    } else if (op.kind == FileOp::Create || op.kind == FileOp::Remove) {
      // Creates and removes are settled only by a later sync of their directory, matched by
      // applying DirectoryOf to both paths.
      auto s = lastDirectorySync.find(DirectoryOf(op.path));
      if (s == lastDirectorySync.end() || s->second <= i) open.push_back(i);
    }
  }
  return open;
}

CutState PowerCutStates::Build(size_t cut, const std::vector<bool> &keep, const std::vector<size_t> &open) const {
  std::vector<bool> lost(cut, false);
  // keep[k] answers for open[k]; ops that were never undecided are never lost.
  for (size_t k = 0; k < open.size(); ++k) lost[open[k]] = !keep[k];
  std::map<int, std::vector<uint8_t>> bytes;
  std::map<std::string, int> names;
  for (const auto &[name, file] : startIds_) {
    auto it = start_.find(name);
    if (it != start_.end()) bytes[file] = it->second;
  }
  for (const auto &[name, content] : start_) {
    auto id = startIds_.find(name);
    // A start file the log never numbered gets a negative id: names.size() is read before the
    // insertion and grows by one on each pass, so no two of them share an id or clash with a
    // logged one.
    names[name] = id != startIds_.end() ? id->second : -1 - static_cast<int>(names.size());
    if (id == startIds_.end()) bytes[names[name]] = content;
  }
  size_t marks = 0;
  for (size_t i = 0; i < cut; ++i) {
    const RecordedOp &op = ops_[i];
    // Markers are counted whether or not anything is lost.
    if (op.kind == FileOp::Mark) ++marks;
    if (lost[i]) continue;
    if (op.kind == FileOp::Create) names[op.path] = op.file;
    if (op.kind == FileOp::Remove) names.erase(op.path);
    // A truncate sets the length, cutting the file or filling it with zeros.
    if (op.kind == FileOp::Truncate) bytes[op.file].resize(op.offset, 0);
    if (op.kind == FileOp::Write) {
      std::vector<uint8_t> &b = bytes[op.file];
      // A write past the end leaves a zero-filled gap, as MemWriteAt does.
      if (b.size() < op.offset + op.bytes.size()) b.resize(op.offset + op.bytes.size(), 0);
      std::copy(op.bytes.begin(), op.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(op.offset));
    }
  }
  // allKept stays true when nothing was undecided.
  CutState state{cut, marks, true, {}};
  for (bool k : keep) state.allKept = state.allKept && k;
  // Only names still present get content: a lost Create leaves its name out, and a lost Remove
  // keeps the file.
  for (const auto &[name, file] : names) state.files[name] = bytes[file];
  return state;
}

size_t PowerCutStates::ForEach(size_t samples, uint32_t seed, const std::function<void(const CutState &)> &use,
                               size_t first, size_t last, size_t step) const {
  std::set<std::size_t> seen;
  size_t built = 0;
  // A state whose name-and-content key hashes like one already offered is skipped; only new states
  // reach use and are counted.
  auto offer = [&](const CutState &state) {
    std::string key;
    for (const auto &[name, content] : state.files) key += name + '\0' + std::string(content.begin(), content.end());
    if (!seen.insert(std::hash<std::string>{}(key)).second) return;
    ++built;
    use(state);
  };
  // Cuts run from first by step up to the smaller of last and the op count; a cut equal to the op
  // count replays every op.
  for (size_t cut = first; cut <= ops_.size() && cut <= last; cut += step) {
    const std::vector<size_t> open = UndecidedAt(cut);
    const size_t n = open.size();
    // With few undecided ops every combination is tried: samples 6 and n 3 give 8 <= 8, so all 8
    // keep masks are built, while n 4 (16 > 8) goes to sampling.
    if (n < 16 && (size_t{1} << n) <= samples + 2) {
      for (size_t mask = 0; mask < (size_t{1} << n); ++mask) {
        std::vector<bool> keep(n);
        for (size_t k = 0; k < n; ++k) keep[k] = (mask >> k) & 1;
        offer(Build(cut, keep, open));
      }
      continue;
    }
    // Otherwise, the all-kept and all-lost states come first, then samples random draws.
    offer(Build(cut, std::vector<bool>(n, true), open));
    offer(Build(cut, std::vector<bool>(n, false), open));
    // The seed is mixed with the cut, so each cut gets its own stream and the same seed repeats
    // the same states.
    std::mt19937 random(seed * 7919u + static_cast<uint32_t>(cut));
    // Each sample loses a different share of what is undecided: most kept
    // (the last writes lost), half, or most lost.
    constexpr double kKeepShare[] = {0.9, 0.5, 0.1};
    for (size_t s = 0; s < samples; ++s) {
      // The keep share cycles through 0.9, 0.5 and 0.1 with the sample index.
      std::bernoulli_distribution kept(kKeepShare[s % 3]);
      std::vector<bool> keep(n);
      for (size_t k = 0; k < n; ++k) keep[k] = kept(random);
      offer(Build(cut, keep, open));
    }
  }
  // The number of distinct states passed to use over all cuts.
  return built;
}

} // namespace testsupport
