// The walk of "find": one walker thread hands every non-folder entry to a
// pool of workers through an unbuffered hand-off, and the workers print one
// JSON line per entry.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_record.h"

namespace kestrel::collector {

// An unbuffered queue between one producer and many consumers, with the
// hand-off of an unbuffered channel: Put returns once a consumer has taken
// the job, either because a consumer was already waiting (the job goes
// straight to it) or, when every consumer is busy, because the first one to
// come back took it. Idle consumers watch for a job for a few microseconds
// before they sleep, and so does the producer waiting for a busy consumer,
// so that a stream of small jobs does not cost a wake-up through the kernel
// each. The producer is thus at most one job ahead of the free
// consumers and no job waits in memory.
class HandOff {
 public:
  // Must not be called after Close.
  void Put(FileJob job);
  // Waits for a job; false once the queue is closed and empty.
  bool Take(FileJob& job);
  // No more jobs; wakes every waiting consumer.
  void Close();

 private:
  // A consumer waiting for a job: it watches `filled` for a short while,
  // then sleeps (`parked`, set under the mutex) until woken.
  struct Waiter {
    explicit Waiter(FileJob* d) : dest(d) {}
    FileJob* dest;
    std::atomic<bool> filled{false};
    bool parked = false;
    std::condition_variable wake;
  };
  std::mutex mu_;
  std::deque<Waiter*> idle_;     // consumers waiting, longest first
  std::optional<FileJob> slot_;  // a job no consumer was free for
  // The producer watches `slot_full_` for a short while, then sleeps here
  // (`producer_parked_`) until the slot is empty.
  std::atomic<bool> slot_full_{false};
  bool producer_parked_ = false;
  std::condition_variable taken_;
  std::atomic<bool> closed_{false};
};

// Writes whole lines to a file descriptor, one write() call per line (more
// only when the kernel accepts part of it), lines of different threads never
// mixed.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // False when the descriptor refuses the line.
  bool Write(std::string_view line);

 private:
  int fd_;
  std::mutex mu_;
};

// `dir` and `name` joined with one slash ("/" + "a" is "/a", "x/" + "a" is
// "x/a").
std::string JoinPath(std::string_view dir, std::string_view name);

// Walks the tree at `start` depth first, each folder's entries in byte-wise
// order of their names, and calls `visit` for every entry that is not a
// folder, with its metadata from lstat. Links are never followed except a
// start path whose spelling makes the kernel follow it (a trailing slash).
// Entries and folders that cannot be looked at or read are skipped. A folder
// that is also one of its own ancestors (a bind mount of a parent) is not
// entered again, so the walk always ends.
void Walk(const std::string& start,
          const std::function<void(const std::string& path, const struct stat& st)>& visit);

// Walk for a start folder whose listing follows the listings of `listed`
// (start folders walked completely before, in any order): an entry that one
// of those walks gave is not visited again. A folder reached at the path of
// a listed one is not entered (its walk, with fewer ancestors to stop at,
// gave all it holds), and when `start` lies below a listed folder along
// folders that its walk entered, the entries that walk gave below `start`
// are passed over; only what it could not reach (a folder it met as one of
// its own ancestors) is visited. The entries are those of the walks one
// after the other with the repeats dropped, on a tree that stays as it is.
void Walk(const std::string& start, const std::vector<std::string>& listed,
          const std::function<void(const std::string& path, const struct stat& st)>& visit);

// The number of workers: the CPUs this process may run on, minus three,
// at least one.
int WorkerCount();

// The whole "find" command: nothing when `start` does not exist, else the
// walk with `workers` workers writing to `out`.
// With `listed`, the walk is Walk(start, listed, ...).
void RunFind(const std::string& start, bool hash, int workers, LineWriter& out,
             const std::vector<std::string>& listed = {});

}  // namespace kestrel::collector
