/*
 * Turns argv into the Config that the rest of the simulator reads, and holds the table of
 * switches. ParseCommandLine first collects the --set pairs as text in a map, and after the last
 * argument derives the typed fault fields from that map, so the order of the options does not
 * matter and the last value given for a key wins. The same table feeds the help text and the check
 * of key names. Errors end the process from within the helpers instead of being returned, so a
 * caller that gets a Config back has no status to test.
 */
#include "options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "profile.h"

namespace devsim {

// A new switch needs an entry here, or KnownKey refuses it and --set cannot name it. The values
// column is help text that nothing here compares with the input, so a switch whose value must be
// limited needs its own check where it is used, as collector.exit has in ApplySwitches.
const std::vector<SwitchDoc>& Switches() {
  // Built at the first call and kept until exit, so the returned reference stays valid for
  // callers.
  static const std::vector<SwitchDoc> docs = {
      {"auth", "ok|unauthorized", "unauthorized: refuse every key, adb devices shows unauthorized"},
      {"abi", "arm64-v8a|armeabi-v7a|x86_64|...", "ro.product.cpu.abi (and abilist)"},
      {"env.NAME", "VALUE|absent", "set or remove a variable of the shell's environment"},
      {"find.printf", "1|0", "0: the device's find refuses -printf"},
      {"logcat.L", "1|0", "0: logcat refuses -L (no previous boot buffer)"},
      {"pm.refuse", "LIST",
       "comma list of refused pm list packages variants: "
       "iU (-U -u -i), U (-U -u), user (-U -u -i --user 0), d, s, 3"},
      {"which", "normal|stdout|absent",
       "stdout: which prints \"which: not found\" on stdout, status 0; absent: no which"},
      {"files.hostile", "0|1",
       "1: files whose names hold a line feed, a backslash and a byte that is not UTF-8 in "
       "/data/local/tmp/, /data/log/ and the Intrusion Logging folder"},
      {"aapm", "null|0|1|absent|fail", "settings get secure advanced_protection_mode"},
      {"unreadable", "1|PATH,...",
       "make files or folders unreadable to the shell user "
       "(1: the profile's own choice)"},
      {"files.bulk", "N[k|m]", "N more empty files below /data/bulk/ (benchmarks)"},
      {"files.logs", "N[k|m]",
       "N more small log and temporary files in /data/log/ and /data/local/tmp/"},
      {"tar", "normal|absent", "absent: the device has no tar"},
      {"bugreportz", "ok|fail", "fail: bugreportz answers FAIL:"},
      {"model.bytes", "N", "getprop ro.product.model answers N bytes of M"},
      {"getenforce", "normal|endless", "endless: getenforce prints Enforcing lines without end"},
      {"collector.exit", "126|132",
       "a program named collector pushed to the phone cannot run: 126 (the folder refuses "
       "execution) or 132 (SIGILL, a CPU without an instruction it uses)"},
      {"backup", "ok|refuse|encrypted|empty|compressed|hostile",
       "refuse: bu backup writes nothing (the user declined); encrypted: a backup with a password; "
       "empty: no package had data; compressed: a zlib stream even with -nocompress; "
       "hostile: tar names that leave the folder, and links"},
      {"packages.extra", "N",
       "N more third-party packages (org.example.bulk0001...), each with one signed APK"},
      {"apk.large", "BYTES[k|m]",
       "one more third-party package, org.example.large, whose base.apk holds BYTES of noise"},
      {"sdcard.size", "BYTES[k|m|g]",
       "shared storage filled with photos of BYTES in all (k, m, g: 1024, 1024^2, ...) in "
       "/sdcard/DCIM/Camera/PXL_*.jpg"},
      {"sdcard.files", "N", "how many photos sdcard.size makes (default: one per 3 MiB)"},
      {"dumpsys.bytes", "N[k|m|g]",
       "dumpsys without arguments prints N bytes of filler lines (k, m, g: 1024, 1024^2, ...)"},
      {"getprop.bytes", "N[k|m|g]", "getprop without arguments prints N bytes of filler properties"},
      {"mount.bytes", "N[k|m|g]", "mount without arguments prints N bytes of filler mount lines"},
      {"providers.refuse", "all|KEY,...",
       "content query refuses these providers with Permission Denial (KEY: the URI without "
       "content://, with / . - as _, e.g. sms, call_log_calls)"},
      {"battery", "LEVEL[:charging|discharging|full]", "dumpsys battery (default 85:charging)"},
      {"airplane", "0|1", "settings global airplane_mode_on"},
      {"locked", "0|1",
       "1: before the first unlock: user 0 RUNNING_LOCKED, no ce_available, screen off, keyguard"},
      {"usagestats", "ok|refuse", "refuse: dumpsys usagestats answers Permission Denial"},
      {"appops.refuse", "all|USER,...",
       "appops get --user USER answers a SecurityException (exit status 255)"},
      {"users", "work|single", "work: user 0 and a work profile (user 10) with its own packages"},
      {"fault.drop", "N", "drop the connection after N bytes of one service's output"},
      {"fault.short", "N",
       "end a service after N bytes of its output (the link stays up, the rest never comes)"},
      {"fault.rate", "N[k|m]", "limit the link to N bytes/s (35m is about USB 2)"},
      {"fault.delay", "MS", "delay every service by MS milliseconds"},
      {"fault.hang", "TEXT", "a service whose command contains TEXT never answers"},
  };
  return docs;
}

// A switch that was set to nothing is still found: after "--set which=" the result is the empty
// string, not the fallback.
std::string Config::Get(const std::string& key, const std::string& fallback) const {
  auto it = switches.find(key);
  return it == switches.end() ? fallback : it->second;
}

namespace {

// Help that was asked for goes to standard output; after an unknown option the same text goes to
// standard error, so standard output stays free for the "ready" line.
[[noreturn]] void Usage(int status) {
  FILE* out = status == 0 ? stdout : stderr;
  std::fprintf(out,
               "usage: kestrel-devsim [--port N] [--profile NAME|DIR] [--set KEY=VALUE]... "
               "[--keep] [--services FILE]\n\n"
               "A simulated Android phone for the real adb client. Listens on 127.0.0.1:N\n"
               "(N=0 or absent: a free port), prints 'ready 127.0.0.1:PORT' when it accepts\n"
               "connections, runs until SIGINT/SIGTERM. Attach it with\n"
               "'adb connect 127.0.0.1:PORT'.\n\nProfiles:\n");
  for (const auto& name : ListProfiles()) std::fprintf(out, "  %s\n", name.c_str());
  std::fprintf(out, "\nSwitches (--set KEY=VALUE):\n");
  for (const auto& s : Switches()) {
    // The widths are minimums: a longer key such as providers.refuse is printed whole and pushes
    // its row to the right.
    std::fprintf(out, "  %-12s %-28s %s\n", s.key, s.values, s.effect);
  }
  std::fprintf(out, "\n  --keep       keep the run's folder at exit (debugging)\n");
  std::fprintf(out,
               "  --services FILE  append one line per service the host opens: its kind\n"
               "               (shell, shell-v2, exec, sync, backup, other), a tab, its name\n");
  std::exit(status);
}

// Exiting at once is possible because main parses the command line before it creates the run
// folder, so there is nothing to remove yet.
[[noreturn]] void Bad(const std::string& why) {
  std::fprintf(stderr, "kestrel-devsim: %s\n", why.c_str());
  std::exit(2);
}

// Suffixes here are powers of 1000: "35m" gives 35000000. BinarySize in profile.cpp reads the same
// letters as powers of 1024 for sdcard.size and the TOOL.bytes switches, so the two cannot be
// exchanged.
uint64_t ParseSize(const std::string& key, const std::string& v) {
  if (v.empty()) Bad(key + ": empty value");
  size_t pos = 0;
  uint64_t n = 0;
  try {
    // Stops at the first character that is not a digit and leaves its index in pos, so "20k" gives
    // n = 20 and the suffix "k". Text without a number and a number beyond 64 bits both throw and
    // end in Bad.
    n = std::stoull(v, &pos);
  } catch (...) {
    Bad(key + ": not a number: " + v);
  }
  std::string suffix = v.substr(pos);
  if (suffix == "k" || suffix == "K")
    n *= 1000;
  else if (suffix == "m" || suffix == "M")
    n *= 1000 * 1000;
  else if (suffix == "g" || suffix == "G")
    n *= 1000 * 1000 * 1000;
  else if (!suffix.empty())
    Bad(key + ": bad suffix: " + v);
  return n;
}

bool KnownKey(const std::string& key) {
  // The part after "env." is a variable name of the user's choice, so it cannot be looked up in
  // the table; the length test refuses a bare "env." with no name.
  if (key.starts_with("env.") && key.size() > 4) return true;
  for (const auto& s : Switches()) {
    if (key == s.key) return true;
  }
  return false;
}

}  // namespace

Config ParseCommandLine(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the text after the first '=' or else the next argument. The second case advances the
    // loop's own index, so call this once per option; a second call would swallow the following
    // argument.
    auto value = [&]() -> std::string {
      auto eq = a.find('=');
      if (eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 >= argc) Bad(a + " needs a value");
      return argv[++i];
    };
    // Without '=' find returns npos and the whole argument is the name. "--set=auth=ok" gives
    // "--set" here and "auth=ok" from value().
    std::string name = a.substr(0, a.find('='));
    if (name == "--help" || name == "-h") {
      Usage(0);
    } else if (name == "--port") {
      uint64_t p = ParseSize("--port", value());
      // Tested before the cast, which would otherwise wrap 65536 to 0, the request for a free
      // port.
      if (p > 65535) Bad("--port out of range");
      c.port = uint16_t(p);
    } else if (name == "--profile") {
      c.profile = value();
    } else if (name == "--set") {
      std::string kv = value();
      // Splits at the first '=', so the value may hold more of them: "env.OPTS=a=b" sets env.OPTS
      // to "a=b".
      auto eq = kv.find('=');
      if (eq == std::string::npos) Bad("--set needs KEY=VALUE: " + kv);
      std::string key = kv.substr(0, eq);
      if (!KnownKey(key)) Bad("unknown switch: " + key + " (see --help)");
      c.switches[key] = kv.substr(eq + 1);
    } else if (name == "--keep") {
      c.keep = true;
    } else if (name == "--services") {
      c.services_log = value();
      if (c.services_log.empty()) Bad("--services needs a file name");
    } else {
      std::fprintf(stderr, "kestrel-devsim: unknown option: %s\n", a.c_str());
      Usage(2);
    }
  }
  c.unauthorized = c.Get("auth") == "unauthorized";
  if (c.switches.contains("fault.drop"))
    c.faults.drop_after = ParseSize("fault.drop", c.Get("fault.drop"));
  // Unlike the other numeric faults, an empty value counts as not set here; "fault.drop=" reaches
  // ParseSize and is refused.
  if (!c.Get("fault.short").empty())
    c.faults.short_after = ParseSize("fault.short", c.Get("fault.short"));
  if (c.switches.contains("fault.rate"))
    c.faults.rate = ParseSize("fault.rate", c.Get("fault.rate"));
  if (c.switches.contains("fault.delay"))
    c.faults.delay_ms = uint32_t(ParseSize("fault.delay", c.Get("fault.delay")));
  c.faults.hang = c.Get("fault.hang");
  // Stored back as plain digits because AddBulkFiles reads the value with stoul, which ignores a
  // suffix: "5k" would make 5 files, while the rewritten "5000" makes 5000. The same holds for
  // files.logs and AddLogFiles.
  if (c.switches.contains("files.bulk"))
    c.switches["files.bulk"] = std::to_string(ParseSize("files.bulk", c.Get("files.bulk")));
  if (c.switches.contains("files.logs"))
    c.switches["files.logs"] = std::to_string(ParseSize("files.logs", c.Get("files.logs")));
  return c;
}

}  // namespace devsim
