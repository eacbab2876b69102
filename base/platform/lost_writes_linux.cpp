// The power-loss recorder behind base/platform/lost_writes.h.
#include "base/platform/lost_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/lost_writes_internal.h"

namespace tvr::platform::lost_writes {

namespace {

constexpr uint64_t kPage = 4096;

// What is needed to put one file back to its last synced state. Records are found by device and
// inode, so they survive renames; `path` is kept because PowerCut has to reopen the file.
struct FileRecord {
  std::string path;           // where the file is now (canonical)
  bool size_changed = false;  // old_size is valid
  uint64_t old_size = 0;
  // Old bytes of each page written since the last sync (shorter than a page
  // at the old end of the file, empty past it).
  std::map<uint64_t, std::string> pages;
};

// One undoable directory change. `dir` is the directory whose sync makes it permanent.
struct DirChange {
  enum Kind { Create, Remove, Rename } kind;
  std::string dir;
  std::string a, b;  // Create: a; Remove: a kept as b; Rename: a to b
};

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode

// `lock` guards everything but `on`, which may be read without it as a quick test. `changes` stays
// in the order the changes were made, which undoing depends on. `hidden` numbers the names of kept
// files.
struct State {
  std::recursive_mutex lock;
  std::atomic<bool> on{false};
  Loss loss = Loss::All;
  uint64_t seed = 0;
  uint64_t hidden = 0;
  std::map<FileKey, FileRecord> files;
  std::vector<DirChange> changes;
};

State& S() {
  // Never destroyed: a crash point may run during static destruction.
  static State* s = new State;
  return *s;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory resolved, the last component kept: what a rename or an
// unlink acts on.
std::string Canonical(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  // If the directory can't be resolved, the path is used as given.
  if (!realpath(DirOf(path).c_str(), buf)) return path;
  std::string dir(buf);
  return dir == "/" ? "/" + base : dir + "/" + base;
}

std::string PathOfFd(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not add a terminating NUL, so the length has to be passed on.
  return std::string(buf, static_cast<size_t>(n));
}

bool KeyOf(int fd, FileKey& key, uint64_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

FileRecord* RecordFor(int fd, uint64_t& size) {
  FileKey key;
  if (!KeyOf(fd, key, size)) return nullptr;
  FileRecord& r = S().files[key];
  // The path is looked up only when the record is new; after that MovePath keeps it current.
  if (r.path.empty()) r.path = PathOfFd(fd);
  return &r;
}

void NoteSize(FileRecord& r, uint64_t size) {
  // Only the first change since the last sync counts: a file going from 100 to 5000 to 9000 bytes
  // keeps 100.
  if (!r.size_changed) {
    r.size_changed = true;
    r.old_size = size;
  }
}

// Keeps the old bytes of pages [first, last] that are not kept yet.
void KeepPages(int fd, FileRecord& r, uint64_t first, uint64_t last, uint64_t size) {
  for (uint64_t p = first; p <= last; ++p) {
    // A page already kept holds the synced bytes; reading it again would replace them with
    // unsynced ones.
    if (r.pages.count(p)) continue;
    std::string old;
    uint64_t at = p * kPage;
    if (at < size) {
      // For a file of 5000 bytes, page 0 keeps 4096 bytes, page 1 keeps 904 and page 2 gets an
      // empty entry.
      uint64_t n = size - at < kPage ? size - at : kPage;
      old.resize(n);
      ssize_t got = pread(fd, old.data(), n, static_cast<off_t>(at));
      old.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    r.pages.emplace(p, std::move(old));
  }
}

void ForgetDirChangesIn(const std::string& dir) {
  State& s = S();
  std::vector<DirChange> left;
  for (DirChange& c : s.changes) {
    if (c.dir != dir) {
      left.push_back(std::move(c));
      continue;
    }
    if (c.kind == DirChange::Remove) {
      // The removal is durable now, so the hidden file is really deleted. Its record goes too,
      // since a new file could be given the same inode number and would inherit the old pages.
      unlink(c.b.c_str());
      for (auto it = s.files.begin(); it != s.files.end();)
        it = it->second.path == c.b ? s.files.erase(it) : std::next(it);
    }
  }
  s.changes = std::move(left);
}

void MovePath(const std::string& from, const std::string& to) {
  for (auto& [key, r] : S().files)
    if (r.path == from) r.path = to;
}

// Steps the generator and returns a mixed value. It depends on x alone, so a seed repeats its
// sequence of draws.
uint64_t Next(uint64_t& x) {
  x += 0x9E3779B97F4A7C15ull;
  uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void Enable(Loss loss, uint64_t seed) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.files.clear();
  s.changes.clear();
  s.loss = loss;
  s.seed = seed;
  s.on.store(true);
}

// Drops the records without undoing anything on disk.
void Disable() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  s.on.store(false);
  s.files.clear();
  s.changes.clear();
}

// A relaxed read is enough because Scope tests the flag again under the lock.
bool Enabled() { return S().on.load(std::memory_order_relaxed); }

uint64_t UnsyncedPages() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  uint64_t n = 0;
  for (auto& [key, r] : s.files) n += r.pages.size();
  return n;
}

uint64_t UnsyncedDirectoryChanges() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.changes.size();
}

void PowerCut() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (!s.on.load()) return;
  uint64_t rng = s.seed;
  // With Loss::All no random number is drawn; with Loss::Random the low bit decides each page and
  // each size change separately.
  auto lost = [&]() { return s.loss == Loss::All || (Next(rng) & 1) != 0; };
  // File contents first, by the paths the files have now; then the
  // directory changes, newest first, which moves them back.
  for (auto& [key, r] : s.files) {
    int fd = open(r.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (auto& [page, old] : r.pages) {
      // An empty entry has no bytes to write back; such a page lay past the old end and goes when
      // the size is restored.
      if (old.empty() || !lost()) continue;
      ssize_t rc = pwrite(fd, old.data(), old.size(), static_cast<off_t>(page * kPage));
      (void)rc;
    }
    // Comes after the pages so that the old size has the last word: a file grown from 5000 to 9000
    // bytes is cut back to 5000, and a truncated one regains its full length.
    if (r.size_changed && lost()) {
      int rc = ftruncate(fd, static_cast<off_t>(r.old_size));
      (void)rc;
    }
    close(fd);
  }
  // Newest first, because each undo expects the names its change left behind. After creating a and
  // renaming it to b, b must become a again before a is unlinked.
  for (auto it = s.changes.rbegin(); it != s.changes.rend(); ++it) {
    switch (it->kind) {
      case DirChange::Create: unlink(it->a.c_str()); break;
      case DirChange::Remove: rename(it->b.c_str(), it->a.c_str()); break;
      case DirChange::Rename: rename(it->b.c_str(), it->a.c_str()); break;
    }
  }
  s.files.clear();
  s.changes.clear();
  s.on.store(false);
}

namespace hook {

// While recording is off this costs one atomic load and no lock. When on, the lock stays held
// until the destructor, across the caller's system call.
Scope::Scope() : m_on(Enabled()) {
  if (m_on) {
    S().lock.lock();
    // Recording may have stopped (a power cut) while this thread waited.
    if (!S().on.load()) {
      S().lock.unlock();
      m_on = false;
    }
  }
}

Scope::~Scope() {
  if (m_on) S().lock.unlock();
}

void BeforeWrite(int fd, uint64_t offset, uint64_t length) {
  // Also keeps `offset + length - 1` below from wrapping at offset 0.
  if (length == 0) return;
  uint64_t size = 0;
  FileRecord* r = RecordFor(fd, size);
  if (!r) return;
  // 200 bytes at offset 4000 touch pages 0 and 1, since the last byte is 4199.
  KeepPages(fd, *r, offset / kPage, (offset + length - 1) / kPage, size);
  if (offset + length > size) NoteSize(*r, size);
}

void BeforeTruncate(int fd, uint64_t new_size) {
  uint64_t size = 0;
  FileRecord* r = RecordFor(fd, size);
  if (!r || new_size == size) return;
  // Starts with the page the new end falls in, as its tail is lost too: cutting 10000 bytes to
  // 5000 keeps pages 1 and 2. Growing destroys no old bytes, so the size alone is noted.
  if (new_size < size) KeepPages(fd, *r, new_size / kPage, (size - 1) / kPage, size);
  NoteSize(*r, size);
}

void BeforeGrow(int fd) {
  uint64_t size = 0;
  FileRecord* r = RecordFor(fd, size);
  // Growth leaves the existing bytes alone, so no pages need keeping.
  if (r) NoteSize(*r, size);
}

bool BeforeCreate(const char* path, bool truncate) {
  struct stat st;
  bool existed = stat(path, &st) == 0;
  if (existed && truncate && S_ISREG(st.st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Emptying by O_TRUNC is recorded like a truncation to 0, through a descriptor opened just
      // to read the old contents.
      BeforeTruncate(fd, 0);
      close(fd);
    }
  }
  return existed;
}

void AfterCreate(const char* path, int fd, bool existed) {
  if (existed || fd < 0) return;
  std::string p = Canonical(path);
  S().changes.push_back({DirChange::Create, DirOf(p), p, ""});
}

void AfterSync(int fd) {
  FileKey key;
  uint64_t size;
  // Contents and size are both durable, so the whole record goes and the next write starts a new
  // one.
  if (KeyOf(fd, key, size)) S().files.erase(key);
}

void AfterDirectorySync(const char* path) {
  // The directory synced is the parent of `path`.
  ForgetDirChangesIn(DirOf(Canonical(path)));
}

bool Remove(const char* path) {
  State& s = S();
  std::string p = Canonical(path);
  // The process id and the counter keep hidden names apart. Staying in the same directory means a
  // plain rename both hides the file and brings it back.
  std::string kept = p + ".lost-" + std::to_string(getpid()) + "-" + std::to_string(++s.hidden);
  if (rename(p.c_str(), kept.c_str()) != 0) return false;
  // The file's unsynced pages must still be restorable, so its record follows it to the hidden
  // name.
  MovePath(p, kept);
  s.changes.push_back({DirChange::Remove, DirOf(p), p, kept});
  return true;
}

bool Rename(const char* from, const char* to) {
  std::string f = Canonical(from), t = Canonical(to);
  struct stat st;
  // A rename over an existing file removes that file: keep it too.
  if (lstat(t.c_str(), &st) == 0 && !Remove(t.c_str())) return false;
  if (rename(f.c_str(), t.c_str()) != 0) return false;
  MovePath(f, t);
  // Recorded after the Remove of a replaced target, so PowerCut first moves the file back to `f`
  // and then returns the old file to the freed name `t`.
  S().changes.push_back({DirChange::Rename, DirOf(t), f, t});
  return true;
}

}  // namespace hook

}  // namespace tvr::platform::lost_writes
