// The end of a device command's output: the completeness trailer (a line
// feed, the command's marker, a blank, its exit status of one to three
// digits, a line feed; see runner.h), found in a stream that arrives in
// pieces of any size.
//
// Every byte before the trailer goes on to the sink as soon as it cannot be
// the trailer's beginning; only a short tail that might be is held back.
// Text that merely resembles the trailer (another command's marker, this
// marker without a status or with four digits) is data and passes on
// unchanged. Where the trailer counts depends on what the stream is:
// - TrailerAt::kFirst: a device shell session's output, which goes on after
//   the command. The first trailer ends the command; what follows it is
//   kept apart (after()).
// - TrailerAt::kStreamEnd: the output of one adb process per command. Only a
//   trailer that ends the stream counts; one followed by more bytes is data.
// A stream that ends (or is stopped) before its trailer has been cut short:
// the bytes held back go on to the sink (they are evidence) and the cut is
// reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::adb {

enum class TrailerAt { kFirst, kStreamEnd };

class TrailerScanner : public Writer {
 public:
  // `out` null: the bytes go nowhere.
  TrailerScanner(Writer* out, std::string marker, TrailerAt at = TrailerAt::kFirst);
  // Passes data on; the sink's refusal is returned unchanged.
  Status Write(std::string_view data) override;
  // True once the trailer was found (at the stream's end: by Finish).
  bool done() const { return done_; }
  // The command's exit status, once done.
  int status() const { return status_; }
  // Bytes that followed the trailer (none from a session that behaves).
  const std::string& after() const { return after_; }
  // Bytes that arrived, the trailer not counted once done.
  uint64_t received() const { return received_; }
  // The stream ended: the command's exit status when its trailer is there
  // (removed); otherwise as Cut.
  Result<int> Finish(const Status& adb_status);
  // The stream ended before the trailer: the held-back bytes go on to the
  // sink and the cut is returned as IncompleteError (with `adb_status`, adb's
  // own failure, in parentheses), or the sink's refusal.
  Error Cut(const Status& adb_status);
  // Passes the held-back bytes on (the command was stopped).
  Status Flush();

 private:
  // Searches `buf` (what follows the bytes passed on so far) for the
  // trailer from offset `from` on, and passes on what comes before it or
  // before what may begin it.
  Status Scan(std::string_view buf, size_t from);
  Status Forward(std::string_view data);

  Writer* out_;
  std::string needle_;  // "\n" + marker + " "
  TrailerAt at_;
  std::string held_;
  std::string after_;
  uint64_t received_ = 0;
  bool done_ = false;
  int status_ = -1;
};

// The trailer of the real runner's device commands, which ends the stream.
class TrailerSink : public TrailerScanner {
 public:
  TrailerSink(Writer* out, std::string marker)
      : TrailerScanner(out, std::move(marker), TrailerAt::kStreamEnd) {}
};

}  // namespace kestrel::adb
