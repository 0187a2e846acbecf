#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct Frame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  dev_t dev;
  ino_t ino;
};

}  // namespace

void Walk(const std::string& start,
          const std::function<void(const std::string&, const struct stat&)>& visit) {
  struct stat st;
  if (lstat(start.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    visit(start, st);
    return;
  }
  std::vector<Frame> stack;
  auto enter = [&](const std::string& path, const struct stat& dst) {
    for (const Frame& f : stack)
      if (f.dev == dst.st_dev && f.ino == dst.st_ino) return;  // a cycle
    auto names = ReadNames(path, dst);
    if (!names) return;
    stack.push_back(Frame{path, std::move(*names), 0, dst.st_dev, dst.st_ino});
  };
  enter(start, st);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string path = JoinPath(top.path, top.names[top.next++]);
    if (lstat(path.c_str(), &st) != 0) continue;  // vanished or unreadable
    if (S_ISDIR(st.st_mode)) {
      enter(path, st);  // may reallocate the stack: `top` is not used after this
    } else {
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

void RunFind(const std::string& start, bool hash, int workers, LineWriter& out) {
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
  Walk(start, [&](const std::string& path, const struct stat& entry) {
    queue.Put(FileJob{path, entry, hash});
  });
  queue.Close();
  for (auto& t : pool) t.join();
}

}  // namespace kestrel::collector
