// Deflate on several cores, in the manner of pigz: the entry's data is cut
// into blocks that a pool of threads compresses independently. Every block
// but the last ends with a sync flush (an empty stored block), so each one
// ends on a byte boundary and the raw Deflate streams concatenate into one
// standard stream; the last block ends the stream. Each block is primed with
// the last 32 KiB of the block before it, so matches reach across block
// boundaries as in a one-thread stream. The CRC-32 of the whole entry is
// combined from the blocks' CRCs.
//
// Memory is bounded: at most `2 * threads` blocks are in flight, each holding
// its input and its output. Outputs are handed to the sink in order, on the
// caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

struct DeflateOptions {
  int level = 1;                   // zlib level, 1 (fastest) to 9
  size_t block_size = 512 * 1024;  // input bytes per block
  unsigned threads = 0;            // 0: one per core
};

// Totals of one finished Deflate stream.
struct DeflateResult {
  uint32_t crc32 = 0;
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
};

class BlockDeflater {
 public:
  explicit BlockDeflater(DeflateOptions options);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Starts a new stream whose compressed bytes go to `sink`.
  void Begin(Writer* sink);
  // Adds data to the stream; may hand finished blocks to the sink.
  Status Write(std::string_view data);
  // Ends the stream and hands every remaining byte to the sink.
  Result<DeflateResult> Finish();

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Job;
  struct Stream;

  std::unique_ptr<Job> TakeJob();
  Status Submit(bool last);
  Status Emit(Job& job);
  Status EmitFront(bool wait);
  void WorkerLoop(std::stop_token stop);
  static void Compress(Stream& z, Job& job, int level);

  DeflateOptions options_;
  size_t max_in_flight_;
  Writer* sink_ = nullptr;
  DeflateResult result_;
  std::string dict_;                            // the last 32 KiB of the stream so far
  std::unique_ptr<Job> current_;                // the block being filled
  std::deque<std::unique_ptr<Job>> in_flight_;  // in stream order
  std::vector<std::unique_ptr<Job>> free_;      // finished jobs whose buffers are reused
  std::unique_ptr<Stream> inline_stream_;       // for blocks compressed on the caller's thread

  std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace kestrel::archive
