// A module's test: an acquisition into a scratch folder whose device is an
// in-memory phone (`Phone`: the fake device or a kind of it).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "acquisition/acquisition.h"
#include "acquisition/store.h"
#include "adb/adb.h"
#include "log/logger.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {

template <typename Phone = testing::FakeDevice>
class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_ = phone_.Handle();
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
    acq_.store = acquisition::NewFolderStore(dir_.path());
  }
  void TearDown() override {
    if (!capturing_) return;
    log::SetLogLevel(log::Level::kInfo);
    log::Get().SetConsole(nullptr, false);
  }
  // The log's console lines, DEBUG included, go to console_ until the test
  // ends.
  void CaptureConsole() {
    capturing_ = true;
    log::Get().SetConsole([this](std::string_view s) { console_ += s; }, false);
    log::SetLogLevel(log::Level::kDebug);
  }

  Phone phone_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  testing::ScratchDir dir_;
  std::string console_;

 private:
  bool capturing_ = false;
};

}  // namespace kestrel::modules
