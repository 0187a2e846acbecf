// Command line of kestrel-devsim and the switches (--set KEY=VALUE) that
// shape the simulated phone: device variations and link faults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// One documented switch: its key, the values it takes and what it does.
struct SwitchDoc {
  const char* key;
  const char* values;
  const char* effect;
};
const std::vector<SwitchDoc>& Switches();

// Link faults, applied by the transport.
struct Faults {
  uint64_t drop_after = 0;  // bytes of one service's output, then the link drops (0: never)
  // Bytes of one service's output, then the service ends (CLSE) without the
  // rest, the link staying up (0: never).
  uint64_t short_after = 0;
  uint64_t rate = 0;        // bytes per second over the link (0: unlimited)
  uint32_t delay_ms = 0;    // before every service starts
  std::string hang;         // a service whose command contains this never answers
};

struct Config {
  uint16_t port = 0;
  std::string profile = "pixel";
  std::map<std::string, std::string> switches;
  Faults faults;
  bool unauthorized = false;
  bool keep = false;  // keep the run folder at exit (debugging)
  // When set, one line per stream the host opens is appended here (see
  // NoteService in service.cpp): benchmarks count device commands by kind.
  std::string services_log;

  // The value of a switch, or the fallback.
  std::string Get(const std::string& key, const std::string& fallback = "") const;
};

// Parses argv. On --help prints the help and exits 0; on a bad option prints
// the reason on stderr and exits 2.
Config ParseCommandLine(int argc, char** argv);

}  // namespace devsim
