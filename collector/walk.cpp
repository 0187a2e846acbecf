#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestrel::collector {

namespace {

// A hint to the processor inside a busy-wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// How long an idle consumer watches for a job before it sleeps: a few tens
// of microseconds, about what a wake-up through the kernel costs, and none
// on a single processor, where the producer could not run meanwhile.
int SpinLimit() {
  static const int limit = std::thread::hardware_concurrency() > 1 ? 2000 : 0;
  return limit;
}

}  // namespace

void HandOff::Put(FileJob job) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    // A consumer is already waiting: the job is its own from here on. One
    // that still watches needs no wake-up; its waiter must not be touched
    // once `filled` is set, as it may return at once.
    Waiter* w = idle_.front();
    idle_.pop_front();
    const bool parked = w->parked;
    *w->dest = std::move(job);
    w->filled.store(true, std::memory_order_release);
    if (parked) w->wake.notify_one();
    return;
  }
  // Every consumer is busy: wait until one of them comes back for it. The
  // slot is empty here, as the previous Put returned only once its job was
  // taken.
  slot_ = std::move(job);
  slot_full_.store(true, std::memory_order_relaxed);
  lock.unlock();
  for (int i = SpinLimit(); i > 0; --i) {
    if (!slot_full_.load(std::memory_order_acquire)) return;
    CpuRelax();
  }
  lock.lock();
  producer_parked_ = true;
  taken_.wait(lock, [&] { return !slot_; });
  producer_parked_ = false;
}

bool HandOff::Take(FileJob& job) {
  std::unique_lock lock(mu_);
  if (slot_) {
    job = std::move(*slot_);
    slot_.reset();
    slot_full_.store(false, std::memory_order_release);
    if (producer_parked_) taken_.notify_one();
    return true;
  }
  if (closed_) return false;
  Waiter w(&job);
  // Watchers go to the front, so that a job goes preferably to a consumer
  // that needs no wake-up.
  idle_.push_front(&w);
  lock.unlock();
  for (int i = SpinLimit(); i > 0; --i) {
    if (w.filled.load(std::memory_order_acquire)) return true;
    if (closed_.load(std::memory_order_relaxed)) break;
    CpuRelax();
  }
  lock.lock();
  w.parked = true;
  w.wake.wait(lock, [&] { return w.filled.load(std::memory_order_acquire) || closed_; });
  if (w.filled.load(std::memory_order_acquire)) return true;
  std::erase(idle_, &w);
  return false;
}

void HandOff::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Waiter* w : idle_) w->wake.notify_one();
}

bool LineWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string out(dir);
  if (out != "/") out += '/';
  out += name;
  return out;
}

namespace {

// The names in a folder, without "." and "..", sorted; nothing when the
// folder cannot be opened or is no longer the one `st` describes.
std::optional<std::vector<std::string>> ReadNames(const std::string& path, const struct stat& st) {
  // O_NOFOLLOW: a folder swapped for a link since it was looked at is not
  // entered (a trailing slash on the start path still follows, as intended).
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    return std::nullopt;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

struct Frame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  DevIno id;
  // Bit k: the walk of the k-th covering listed folder gave this folder's
  // entries (see Coverage).
  uint64_t covered = 0;
};

std::string_view Trimmed(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The folders a walk of `listed` held on its stack when it entered `start`,
// when it did: `start` is `listed` itself, or lies below it along names of
// folders that walk read and entered (never through a link, never a folder
// met again as its own ancestor), spelled as that walk spells its paths.
// Nothing otherwise.
std::optional<std::vector<DevIno>> Coverage(const std::string& listed, const std::string& start) {
  const std::string_view l = Trimmed(listed), s = Trimmed(start);
  if (l.empty() || s.empty()) return std::nullopt;
  struct stat st;
  if (l == s) {
    // The same folder under the same spelling: that walk gave every entry.
    struct stat other;
    if (lstat(listed.c_str(), &st) != 0 || lstat(start.c_str(), &other) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != other.st_dev || st.st_ino != other.st_ino) {
      return std::nullopt;
    }
    return std::vector<DevIno>();
  }
  const std::string prefix = l == "/" ? std::string("/") : std::string(l) + "/";
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return std::nullopt;
  std::vector<std::string_view> segments;
  for (std::string_view rest = s.substr(prefix.size()); !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // The walk's own paths hold neither empty segments nor dot segments.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    segments.push_back(seg);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (lstat(listed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::vector<DevIno> route;
  std::string path = listed;
  for (std::string_view seg : segments) {
    auto names = ReadNames(path, st);
    if (!names || !std::binary_search(names->begin(), names->end(), seg)) return std::nullopt;
    route.push_back({st.st_dev, st.st_ino});
    path = JoinPath(path, seg);
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (std::find(route.begin(), route.end(), DevIno{st.st_dev, st.st_ino}) != route.end()) {
      return std::nullopt;
    }
  }
  return route;
}

}  // namespace

void Walk(const std::string& start,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  Walk(start, {}, visit);
}

void Walk(const std::string& start, const std::vector<std::string>& listed,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  struct stat st;
  if (lstat(start.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    visit(start, st);
    return;
  }
  // Folders not to enter: those listed, as the walk spells a path.
  std::vector<std::string_view> skip;
  // Per covering listed folder, the folders above `start` on its stack.
  std::vector<std::vector<DevIno>> covering;
  for (const std::string& l : listed) {
    skip.push_back(Trimmed(l));
    if (covering.size() == 64) continue;  // the mask's width; no run has that many
    if (auto route = Coverage(l, start)) covering.push_back(std::move(*route));
  }
  std::vector<Frame> stack;
  auto enter = [&](const std::string& path, const struct stat& dst, uint64_t covered) {
    const DevIno id{dst.st_dev, dst.st_ino};
    for (const Frame& f : stack)
      if (f.id == id) return;  // a cycle
    // A covering walk does not enter a folder on its part of the stack
    // either: what lies below it is new.
    for (size_t k = 0; k < covering.size(); ++k) {
      if ((covered >> k & 1) &&
          std::find(covering[k].begin(), covering[k].end(), id) != covering[k].end()) {
        covered &= ~(uint64_t{1} << k);
      }
    }
    auto names = ReadNames(path, dst);
    if (!names) return;
    stack.push_back(Frame{path, std::move(*names), 0, id, covered});
  };
  enter(start, st, covering.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << covering.size()) - 1);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string path = JoinPath(top.path, top.names[top.next++]);
    const uint64_t covered = top.covered;
    if (lstat(path.c_str(), &st) != 0) continue;  // vanished or unreadable
    if (S_ISDIR(st.st_mode)) {
      if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;  // listed already
      enter(path, st, covered);  // may reallocate the stack: `top` is not used after this
    } else if (covered == 0) {
      visit(path, st);
    }
  }
}

int WorkerCount() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return std::max(1, cpus - 3);
}

void RunFind(const std::string& start, bool hash, int workers, LineWriter& out,
             const std::vector<std::string>& listed) {
  struct stat st;
  if (stat(start.c_str(), &st) != 0 && errno == ENOENT) return;

  HandOff queue;
  std::vector<std::thread> pool;
  for (int i = 0; i < std::max(1, workers); ++i) {
    pool.emplace_back([&] {
      std::vector<char> scratch;
      FileJob job;
      while (queue.Take(job)) out.Write(FileRecordLine(job, scratch));
    });
  }
  Walk(start, listed, [&](const std::string& path, const struct stat& entry) {
    queue.Put(FileJob{path, entry, hash});
  });
  queue.Close();
  for (auto& t : pool) t.join();
}

}  // namespace kestrel::collector
