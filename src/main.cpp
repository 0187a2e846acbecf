// kestrel: forensic acquisition of an Android phone through adb.
//
// One pass, top to bottom: banner, options, the adb client, the pairing
// (with -pair), device selection, then the acquisition run.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/signer.h"
#include "adb/adb.h"
#include "cli/banner.h"
#include "cli/context.h"
#include "cli/options.h"
#include "cli/pair.h"
#include "cli/run.h"
#include "cli/start.h"
#include "console/markup.h"
#include "console/prompt.h"
#include "crypto/key_text.h"
#include "log/logger.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "util/version.h"

using namespace kestrel;

int main(int argc, char** argv) {
  // The logger exists before the first option is read.
  log::Get();
  // What the run holds from here to its end (cli/context.h): made before
  // everything that uses it, so it outlives every use.
  cli::RunContext run;

  // The help, an option error and the version are answered alone: no
  // banner in front of them.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cli::ParseOptions(argv[0], args);
  if (parsed.exit_status) {
    (void)platform::WriteAll(platform::kStdout, parsed.stdout_text, "stdout");
    (void)platform::WriteAll(platform::kStderr, parsed.stderr_text, "stderr");
    return *parsed.exit_status;
  }
  const cli::Options& opts = parsed.options;
  if (opts.version) {
    log::Infof("Kestrel version: {}", kVersion);
    return 0;
  }
  console::Print(cli::Banner());
  if (opts.verbose) log::SetLogLevel(log::Level::kDebug);
  // Questions answered on the command line are not asked.
  for (const auto& given : cli::GivenAnswers(opts)) {
    run.answers.Preset(given.question, given.item, given.origin);
  }
  if (opts.list) {
    cli::ListModules();
    return 0;
  }

  // A key file named on the command line is checked before anything is
  // collected: the examiner asked for encryption, so a run never goes on
  // unencrypted for want of it.
  if (!opts.key.empty()) {
    auto key = crypto::ReadRecipientFile(opts.key, crypto::ReadFailure::kWrapped);
    if (!key) {
      (void)platform::WriteAll(
          platform::kStderr, fmt::format("invalid -key {}: {}\n", opts.key, key.error()), "stderr");
      return 2;
    }
    run.key = crypto::KeyLocation{opts.key, crypto::ArchiveFolderFor(opts.output)};
  }

  // The pairing code is had before adb starts: a run that cannot get it ends
  // as an option error, having changed nothing.
  std::string pairing_code;
  if (!opts.pair.empty()) {
    auto code = cli::PairingCode(opts, cli::TerminalCodeSource());
    if (!code) {
      (void)platform::WriteAll(platform::kStderr, fmt::format("{}\n", code.error()), "stderr");
      return 2;
    }
    pairing_code = std::move(*code);
  }

  // A folder that holds an acquisition already is refused before anything
  // reaches the phone: a second run in it would break the proof of both.
  if (auto free = acquisition::CheckOutputFolder(opts.output); !free) {
    log::FatalExc("Impossible to initialise the acquisition", free.error());
  }
  // The signing key is unlocked now, before any question: never at the end.
  if (!opts.sign.empty()) {
    auto started = acquisition::Signer::Start(opts.sign);
    if (!started) log::FatalExc("Impossible to use the signing key", started.error());
    run.signer = std::move(*started);
  }

  log::Debug("Starting kestrel");
  // Every adb command of the run goes through the context's runner (small
  // device commands in one device shell session), with the options' stall
  // limit.
  run.runner.SetStallLimit(cli::StallDuration(opts));
  auto handle = adb::ADB::New(run.runner);
  if (!handle) log::Fatal("Impossible to initialize ADB: ", handle.error());
  adb::ADB& adb = *handle;

  // A failed pairing ends the run before anything is collected: the phone
  // named is the phone acquired, or none.
  if (!opts.pair.empty()) {
    auto paired = cli::Pair(adb, opts.pair, pairing_code);
    pairing_code.assign(pairing_code.size(), '\0');
    if (!paired) {
      log::Errorf("ERROR: the pairing with {} failed: {}", opts.pair, paired.error());
      adb.KillServerIfAlone();
      return 1;
    }
  }

  cli::WaitForDevice(adb, opts.serial, cli::ConnectAddress(opts),
                     [] { std::this_thread::sleep_for(cli::kRetryInterval); });

  // One run per phone: a second run is refused before it changes anything
  // on the phone, and leaves the adb server to the run that uses it.
  auto device = cli::HoldDevice(adb.Selected().serial.empty() ? adb.Serial : adb.Selected().serial);
  if (!device) {
    log::Errorf("ERROR: {}", device.error());
    return 1;
  }
  return cli::RunAcquisition(run, adb, opts);
}
