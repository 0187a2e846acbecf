// kestrel: forensic acquisition of an Android phone through adb.
//
// One pass, top to bottom: banner, options, the adb client, device
// selection, then the acquisition run.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adb/adb.h"
#include "adb/runner.h"
#include "cli/banner.h"
#include "cli/options.h"
#include "cli/run.h"
#include "cli/start.h"
#include "console/markup.h"
#include "log/logger.h"
#include "platform/files.h"
#include "platform/terminal.h"

using namespace kestrel;

int main(int argc, char** argv) {
  // The logger exists before the first option is read.
  log::Get();
  console::Print(cli::Banner());

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::ParseOptions(argv[0], args);
  if (parsed.exit_status) {
    (void)platform::WriteAll(platform::kStderr, parsed.stderr_text, "stderr");
    return *parsed.exit_status;
  }
  const cli::Options& opts = parsed.options;
  if (opts.verbose) log::SetLogLevel(log::Level::kDebug);

  if (opts.version) {
    log::Infof("Kestrel version: {}", cli::kVersion);
    return 0;
  }
  if (opts.list) {
    cli::ListModules();
    return 0;
  }

  log::Debug("Starting kestrel");
  adb::SetStallLimit(cli::StallDuration(opts));
  auto handle = adb::ADB::New();
  if (!handle) log::Fatal("Impossible to initialize ADB: ", handle.error());
  adb::ADB& adb = *handle;

  cli::WaitForDevice(adb, opts.serial, opts.connect,
                     [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });

  return cli::RunAcquisition(adb, opts);
}
