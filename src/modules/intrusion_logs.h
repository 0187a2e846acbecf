// Intrusion Logging: on phones with Advanced Protection Mode the owner
// downloads and decrypts the records into one folder of the shared storage.
// The module asks the examiner, opens the retrieval screen on the phone,
// waits for new files (until Ctrl+C or 15 minutes), then copies the folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "modules/copy_outcome.h"
#include "modules/device_listing.h"
#include "modules/module.h"

namespace kestrel::modules {

// The time source of the wait, so that tests need not wait 15 minutes.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual TimePoint Now() = 0;
  // Returns at `until`, or earlier once `cancelled` says so.
  virtual void SleepUntil(TimePoint until, const std::function<bool()>& cancelled) = 0;
};
// The real clock: steady time; a sleep looks at `cancelled` every tenth of
// a second.
std::unique_ptr<WaitClock> NewSteadyClock();

// A single-choice question: the chosen item's text, or an error.
using Chooser = std::function<Result<std::string>(const std::string& label,
                                                  const std::vector<std::string>& items)>;

// Polls `folder` every `period` and announces each path not in `known` once
// (adding it), until `cancelled` or `limit` has passed. A poll whose listing
// failed or was cut announces nothing. Without `known_complete` (the listing
// before the wait failed) the first poll that succeeds fills `known`
// instead of announcing.
void waitForNewFiles(adb::ADB& adb, const std::function<bool()>& cancelled,
                     const std::string& folder, std::set<std::string>& known,
                     std::chrono::nanoseconds period, std::chrono::nanoseconds limit,
                     WaitClock& clock, bool known_complete = true);

class IL : public Module {
 public:
  // Waits with `clock`: the real one unless a test gives another.
  explicit IL(std::unique_ptr<WaitClock> clock = NewSteadyClock());
  std::string Name() const override { return "intrusion_logs"; }
  Status InitStorage(const std::string& folder) override;
  Status Run(acquisition::Acquisition& acq, bool fast) override;

  std::string DirOnDevice;

  // What the module asks with; the console prompt and the process's own
  // Ctrl+C unless a test sets others.
  Chooser choose;
  // Catches Ctrl+C from the start of the wait until Run returns; returns the
  // test of whether one arrived. Null: the process's own interrupt.
  std::function<std::function<bool()>()> catchInterrupts;

 private:
  // Copies the listed files (making the listed folders); returns how many
  // files were copied whole.
  size_t pullAll(acquisition::Acquisition& acq, const DeviceListing& listed, CopyTally& tally);

  std::unique_ptr<WaitClock> clock_;
};

}  // namespace kestrel::modules
