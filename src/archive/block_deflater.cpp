#include "archive/block_deflater.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace kestrel::archive {
namespace {

constexpr size_t kWindow = 32 * 1024;
// Blocks are compressed in segments of this size, each judged on its own.
constexpr size_t kSegment = 64 * 1024;
// Above this order-0 entropy (bits per byte) a segment is stored: Deflate's
// Huffman stage could save at most (8 - H) / 8 of it, and LZ77 matches are
// rare in such data.
constexpr double kStoreAboveEntropy = 7.9;

}  // namespace

struct BlockDeflater::Job {
  std::string input;
  std::string dict;  // the stream's 32 KiB before this block
  std::string output;
  bool last = false;
  bool ok = true;
  uint32_t crc = 0;
  bool done = false;  // guarded by mu_ while the job is in the queue
};

// One zlib stream, reset for every block: its allocation is reused.
struct BlockDeflater::Stream {
  z_stream z{};
  bool initialised = false;
  int level = 0;  // the level the stream is set to
  ~Stream() {
    if (initialised) deflateEnd(&z);
  }
};

BlockDeflater::BlockDeflater(DeflateOptions options)
    : options_(options), inline_stream_(std::make_unique<Stream>()) {
  options_.block_size = std::max<size_t>(options_.block_size, 64 * 1024);
  unsigned threads = options_.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // One thread: every block is compressed on the caller's thread.
  if (threads > 1) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { WorkerLoop(stop); });
    }
  }
  max_in_flight_ = 2 * std::max<size_t>(1, workers_.size());
}

BlockDeflater::~BlockDeflater() {
  {
    std::lock_guard lock(mu_);
    queue_.clear();
  }
  for (auto& w : workers_) w.request_stop();
  work_cv_.notify_all();
  workers_.clear();  // joins before the jobs they may hold are freed
}

void BlockDeflater::WorkerLoop(std::stop_token stop) {
  Stream z;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!work_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = queue_.front();
      queue_.pop_front();
    }
    Compress(z, *job, options_.level);
    {
      std::lock_guard lock(mu_);
      job->done = true;
    }
    done_cv_.notify_all();
  }
}

// Order-0 entropy of `data` in bits per byte.
static double Entropy(std::string_view data) {
  uint32_t counts[256] = {};
  for (unsigned char c : data) ++counts[c];
  double h = 0;
  const double n = static_cast<double>(data.size());
  for (uint32_t c : counts) {
    if (c == 0) continue;
    const double p = c / n;
    h -= p * std::log2(p);
  }
  return h;
}

void BlockDeflater::Compress(Stream& s, Job& job, int level) {
  z_stream& z = s.z;
  auto fail = [&] { job.ok = false; };
  if (!s.initialised) {
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail();
    s.initialised = true;
    s.level = level;
  } else if (deflateReset(&z) != Z_OK) {
    return fail();
  }
  const std::string_view in = job.input;
  job.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));

  // Segments that look like noise (already-compressed media, encrypted
  // files) are written as stored blocks: Deflate would spend most of its
  // time on them and then store them anyway.
  auto level_for = [&](std::string_view seg) {
    return seg.size() >= 4096 && Entropy(seg) > kStoreAboveEntropy ? 0 : level;
  };
  // Right after a reset, deflateParams changes the level without output.
  const int first = level_for(in.substr(0, kSegment));
  if (first != s.level) {
    if (deflateParams(&z, first, Z_DEFAULT_STRATEGY) != Z_OK) return fail();
    s.level = first;
  }
  if (!job.dict.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dict.data()),
                                                static_cast<uInt>(job.dict.size())) != Z_OK) {
    return fail();
  }

  job.output.resize(in.size() + in.size() / 8 + 1024);
  size_t produced = 0;
  auto point_output = [&] {
    if (produced == job.output.size()) job.output.resize(job.output.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
    z.avail_out = static_cast<uInt>(job.output.size() - produced);
  };
  auto take_output = [&] { produced = job.output.size() - z.avail_out; };

  for (size_t at = 0; at < in.size(); at += kSegment) {
    const std::string_view seg = in.substr(at, kSegment);
    const int want = at == 0 ? s.level : level_for(seg);
    // Changing the level compresses the pending input with the old one; it
    // reports Z_BUF_ERROR when the output space ran out first.
    while (want != s.level) {
      point_output();
      const int ret = deflateParams(&z, want, Z_DEFAULT_STRATEGY);
      take_output();
      if (ret == Z_OK) {
        s.level = want;
      } else if (ret != Z_BUF_ERROR) {
        return fail();
      }
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(seg.data()));
    z.avail_in = static_cast<uInt>(seg.size());
    while (z.avail_in > 0) {
      point_output();
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return fail();
      take_output();
    }
  }
  const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    point_output();
    const int ret = deflate(&z, flush);
    take_output();
    if (ret == Z_STREAM_ERROR) return fail();
    if (job.last ? ret == Z_STREAM_END : z.avail_out > 0) break;
  }
  job.output.resize(produced);
}

std::unique_ptr<BlockDeflater::Job> BlockDeflater::TakeJob() {
  if (free_.empty()) return std::make_unique<Job>();
  auto job = std::move(free_.back());
  free_.pop_back();
  return job;
}

void BlockDeflater::Begin(Writer* sink) {
  // A stream abandoned after a sink failure may still have blocks in flight.
  {
    std::unique_lock lock(mu_);
    for (auto& job : in_flight_) done_cv_.wait(lock, [&] { return job->done; });
  }
  for (auto& job : in_flight_) free_.push_back(std::move(job));
  in_flight_.clear();
  if (current_) free_.push_back(std::move(current_));
  sink_ = sink;
  result_ = DeflateResult{};
  dict_.clear();
}

Status BlockDeflater::Write(std::string_view data) {
  while (!data.empty()) {
    if (!current_) {
      current_ = TakeJob();
      current_->input.clear();
      current_->input.reserve(options_.block_size);
    }
    const size_t n = std::min(options_.block_size - current_->input.size(), data.size());
    current_->input.append(data.substr(0, n));
    data.remove_prefix(n);
    if (current_->input.size() == options_.block_size) {
      if (auto s = Submit(false); !s) return s;
    }
  }
  return {};
}

Status BlockDeflater::Submit(bool last) {
  if (!current_) {
    current_ = TakeJob();
    current_->input.clear();
  }
  auto job = std::move(current_);
  job->last = last;
  job->ok = true;
  job->dict = dict_;
  const std::string& in = job->input;
  if (in.size() >= kWindow) {
    dict_.assign(in, in.size() - kWindow, kWindow);
  } else {
    dict_ += in;
    if (dict_.size() > kWindow) dict_.erase(0, dict_.size() - kWindow);
  }
  result_.uncompressed += in.size();

  if (workers_.empty() || (last && in_flight_.empty())) {
    // Nothing to overlap with: a small entry or a one-thread setup.
    Compress(*inline_stream_, *job, options_.level);
    job->done = true;
    in_flight_.push_back(std::move(job));
    return EmitFront(false);
  }
  {
    std::lock_guard lock(mu_);
    job->done = false;
    queue_.push_back(job.get());
  }
  work_cv_.notify_one();
  in_flight_.push_back(std::move(job));
  if (auto s = EmitFront(false); !s) return s;
  while (in_flight_.size() >= max_in_flight_) {
    if (auto s = EmitFront(true); !s) return s;
  }
  return {};
}

// Hands finished blocks at the front to the sink, in order. With `wait`, it
// first waits for the front block.
Status BlockDeflater::EmitFront(bool wait) {
  while (!in_flight_.empty()) {
    Job& job = *in_flight_.front();
    {
      std::unique_lock lock(mu_);
      if (!job.done) {
        if (!wait) return {};
        done_cv_.wait(lock, [&] { return job.done; });
      }
    }
    wait = false;
    if (auto s = Emit(job); !s) return s;
    free_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
  return {};
}

Status BlockDeflater::Emit(Job& job) {
  if (!job.ok) return Fail("zip: deflate failed");
  result_.crc32 = static_cast<uint32_t>(
      crc32_combine(result_.crc32, job.crc, static_cast<z_off_t>(job.input.size())));
  result_.compressed += job.output.size();
  return sink_->Write(job.output);
}

Result<DeflateResult> BlockDeflater::Finish() {
  if (auto s = Submit(true); !s) return std::unexpected(s.error());
  while (!in_flight_.empty()) {
    if (auto s = EmitFront(true); !s) return std::unexpected(s.error());
  }
  return result_;
}

}  // namespace kestrel::archive
