// Storing results through the acquisition's store. A result name is a file
// name relative to the acquisition folder (or an archive entry name). Text is stored byte for byte;
// structured results as JSON with four blanks of indentation per level and no newline after the
// last bracket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "json/json.h"
#include "util/error.h"

namespace kestrel::modules {

// A structured value: writes itself into the JSON writer. Large values may
// call `flush` between records so the encoded text never piles up in memory.
using JsonValue = std::function<Status(json::Writer& w, const std::function<Status()>& flush)>;

// A list of strings; `null` when the list was never started.
JsonValue StringList(const std::optional<std::vector<std::string>>& list);

Status saveDataToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                             const JsonValue& value);
Status saveStringToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                               std::string_view text);

// A device command's output on its way into the store as output `name`,
// written as it arrives and never held whole. The first `hold` bytes wait in
// memory, and the output is created in the store only when more arrive or
// when the command succeeded (Save), so a command that fails at once with a
// short answer leaves nothing behind, as before.
//
// With Trim::kYes the stored text is the output trimmed of white space at
// both ends, like Shell's text: leading white space is dropped as it
// arrives, trailing white space is held back until more text follows it. A
// run of white space longer than kMostHeldSpace is passed on as it is
// (holding it back would cost memory the phone chooses), so only such a run
// at the very end survives the trim.
enum class Trim { kNo, kYes };

class DeviceOutput : public Writer {
 public:
  // What a text result holds in memory before it goes to the store.
  static constexpr size_t kHold = size_t{64} << 10;
  static constexpr size_t kMostHeldSpace = size_t{64} << 10;

  DeviceOutput(acquisition::Acquisition& acq, std::string name, size_t hold = kHold,
               Trim trim = Trim::kYes);
  ~DeviceOutput() override;
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;

  // Refuses (with the store's error) once the store refused.
  Status Write(std::string_view data) override;

  // True once part of the output is in the store.
  bool InStore() const { return out_ != nullptr; }
  // True once more than `hold` bytes arrived (also when the store then
  // refused them): what is held is not the whole output.
  bool Overflowed() const { return overflowed_; }
  // What is held while nothing is in the store yet.
  std::string_view Held() const { return held_; }
  // The store's refusal (creating or writing the output), if any: the
  // output then keeps what it took.
  const Status& Refused() const { return refused_; }
  // Bytes given to the store or held.
  uint64_t Bytes() const { return bytes_; }

  // After the command succeeded: the whole output in the store (an empty
  // output gives an empty file), closed.
  Status Save();
  // After the command failed with `error`: what arrived is kept when the
  // output was cut short (it is evidence; the failure says it is incomplete)
  // and whenever part of it is in the store already (said in the log); a
  // short answer of a command that ran and failed, or a cut before any
  // output, leaves nothing.
  void Keep(const Error& error);
  // Closes the output if part of it is in the store; otherwise what is held
  // is dropped and nothing is stored.
  Status CloseIfStored();

 private:
  Status Put(std::string_view data);

  acquisition::Acquisition& acq_;
  std::string name_;
  size_t hold_;
  Trim trim_;
  std::unique_ptr<acquisition::Output> out_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::string held_;
  bool started_ = false;  // a byte that is not white space arrived
  std::string space_;     // trailing white space held back
  Status refused_;
  uint64_t bytes_ = 0;
};

// For a device command that failed: when its output was cut short, what
// arrived is kept under `name` (it is evidence; the failure says it is
// incomplete). A command that ran and failed, or a cut before any output,
// leaves nothing.
void keepIncomplete(acquisition::Acquisition& acq, const std::string& name, const Error& error,
                    std::string_view text);

}  // namespace kestrel::modules
