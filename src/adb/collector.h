// The handle on the collector program installed on the device.
#pragma once

#include <string>

#include "adb/adb.h"
#include "json/json.h"

namespace kestrel::adb {

struct Collector {
  // Path of the program on the device (the temporary folder + "collector").
  std::string ExePath;
  // Always false; kept for the record's shape.
  bool Installed = false;
  ADB* Adb = nullptr;
  // The device's CPU ABI the program was chosen for.
  std::string Architecture;

  // The record as written inside acquisition.json.
  void WriteJson(json::Writer& w) const {
    w.BeginObject().Field("ExePath", ExePath).Field("Installed", Installed).Key("Adb");
    w.BeginObject()
        .Field("ExePath", Adb ? Adb->ExePath : std::string())
        .Field("Serial", Adb ? Adb->Serial : std::string())
        .EndObject();
    w.Field("Architecture", Architecture).EndObject();
  }
};

}  // namespace kestrel::adb
