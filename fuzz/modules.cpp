// The modules that read what the phone prints (process lists, file
// listings, mount tables, probes for rooting tools, package listings, the
// folders the copying modules walk), run against a phone that answers every
// command from the fuzz input, into a folder store. Besides crashes, a
// module that creates anything outside its acquisition folder is a finding.
//
// The first byte of an input chooses the module (its upper bits) and fast
// mode (its lowest bit); the rest is the phone's answers. One module per
// input keeps each run short, so a slow input stands out as the one module
// that made it slow.
#include <dirent.h>
#include <stdlib.h>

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
#include "support.h"

using namespace kestrel;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  if (size == 0) return 0;
  static const std::function<std::unique_ptr<modules::Module>()> makers[] = {
      modules::NewGetProp, modules::NewProcesses, modules::NewFiles,        modules::NewSettings,
      modules::NewMounts,  modules::NewLogcat,    modules::NewRootBinaries, modules::NewPackages,
      modules::NewLogs,    modules::NewTemp,
  };
  const auto& make = makers[(data[0] >> 1) % std::size(makers)];
  const bool fast = (data[0] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string folder = fuzz::ScratchBase() + "/acq";
  std::filesystem::create_directory(folder);
  {
    fuzz::ScriptedDevice phone(input);
    adb::ADB adb = phone.Handle();
    acquisition::Acquisition acq;
    acq.Adb = &adb;
    acq.StoragePath = folder;
    acq.TmpDir = "/data/local/tmp/";
    acq.SdCard = "/sdcard/";
    acq.store = acquisition::NewFolderStore(folder);
    console::ScriptedAnswers answers("1\n1\n1\n");
    auto m = make();
    if (m->InitStorage(folder)) (void)m->Run(acq, fast);
    acq.store.reset();
  }
  if (fuzz::EntriesIn(fuzz::ScratchBase()) != 1)
    __builtin_trap();  // something landed beside the folder
  fuzz::RemoveAll(folder);
  return 0;
}
