// The modules that the `modules` target leaves out: those that stop for the
// examiner's choice or wait on the phone (Backup, which also unpacks what
// the phone streams; Intrusion Logging, with its wait; the bug report with
// bugreportz's lines) and those that read the newer sources (content
// providers and users, app operations and usage statistics, shared storage,
// dumpsys, services, SELinux, the environment). The phone answers every
// command from the fuzz input (see device.h), into a folder store. Besides
// crashes, a module that creates anything outside its acquisition folder is
// a finding.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "acquisition/acquisition.h"
#include "acquisition/store.h"
#include "console/prompt.h"
#include "device.h"
#include "modules/all.h"
#include "modules/intrusion_logs.h"
#include "support.h"

using namespace kestrel;

namespace {

// The wait's clock: every sleep ends at once at its end time.
class JumpClock : public modules::WaitClock {
 public:
  TimePoint Now() override { return now_; }
  void SleepUntil(TimePoint until, const std::function<bool()>&) override {
    if (until > now_) now_ = until;
  }

 private:
  TimePoint now_{};
};

std::unique_ptr<modules::Module> NewWaitingIL(bool yes) {
  auto il = std::make_unique<modules::IL>(std::make_unique<JumpClock>());
  il->choose = [yes](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string(yes ? "Yes" : "No");
  };
  // Ctrl+C after a few polls: the wait's end is part of what is read.
  il->catchInterrupts = [] { return std::function<bool()>([n = 0]() mutable { return ++n > 4; }); };
  return il;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool yes = size % 3 != 0;
  const std::function<std::unique_ptr<modules::Module>()> makers[] = {
      modules::NewBackup,      modules::NewBugreport,   [yes] { return NewWaitingIL(yes); },
      modules::NewProviders,   modules::NewAppActivity, modules::NewSharedStorage,
      modules::NewDumpsys,     modules::NewServices,    modules::NewSELinux,
      modules::NewEnvironment,
  };
  // The backup's three choices in turn: only SMS, everything, none.
  static const char* const answers[] = {"1\n", "2\n", "3\n"};
  const std::string folder = fuzz::ScratchBase() + "/acq";
  for (const auto& make : makers) {
    std::filesystem::create_directory(folder);
    fuzz::ScriptedDevice phone(input);
    adb::ADB adb = phone.Handle();
    acquisition::Acquisition acq;
    acq.Adb = &adb;
    acq.StoragePath = folder;
    acq.TmpDir = "/data/local/tmp/";
    acq.SdCard = "/sdcard/";
    acq.store = acquisition::NewFolderStore(folder);
    console::ScriptedAnswers scripted(answers[size % 3]);
    auto m = make();
    if (m->InitStorage(folder)) (void)m->Run(acq, size % 2 == 1);
    acq.store.reset();
    if (fuzz::EntriesIn(fuzz::ScratchBase()) != 1)
      __builtin_trap();  // something landed beside the folder
    fuzz::RemoveAll(folder);
  }
  return 0;
}
