// What the apps did: the app operations of every package (which app used the
// camera, the microphone, the location or the messages, and when) and the
// usage statistics, both stored raw. The operations of all packages come
// from one device command: a loop on the phone over its own package list,
// each package's answer opened by a line "Package: NAME".
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

constexpr const char* kAppOpsCommand =
    "for p in $(pm list packages 2>/dev/null); do p=${p#package:}; echo \"Package: $p\"; "
    "appops get \"$p\" 2>&1; done";

class AppActivity : public Module {
 public:
  std::string Name() const override { return "app_activity"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting app operations and usage statistics...");
    Status first;
    struct Source {
      const char* what;
      const char* command;
      const char* file;
    };
    for (const Source& src :
         {Source{"appops get", kAppOpsCommand, "appops.txt"},
          Source{"dumpsys usagestats", "dumpsys usagestats", "usagestats.txt"}}) {
      DeviceOutput out(acq, src.file, DeviceOutput::kHold, Trim::kNo);
      Status s = acq.Adb->ShellTo({src.command}, &out);
      if (!out.Refused()) return out.Refused();
      if (!s && (adb::IsIncomplete(s.error()) || out.Bytes() == 0)) {
        // Cut short, or no word from the phone: not the phone's refusal.
        out.Keep(s.error());
        if (first) first = Wrap(s.error(), "failed to run `{}`", src.what);
        continue;
      }
      std::string head(out.Held().substr(0, 4096));
      bool whole_held = !out.InStore();
      if (auto saved = out.Save(); !saved) return saved;
      std::string_view text = TrimSpace(head);
      if (!s) {
        // The phone's shell answered and failed: its words are the reason.
        acq.NoteRefused(Name(), src.what, s.error().message());
      } else if (whole_held && text.empty()) {
        acq.NoteRefused(Name(), src.what, "no answer");
      } else if (text.starts_with("Permission Denial") ||
                 text.starts_with("Error: java.lang.SecurityException")) {
        acq.NoteRefused(Name(), src.what, std::string(text.substr(0, text.find('\n'))));
      }
    }
    return first;
  }
};

}  // namespace

std::unique_ptr<Module> NewAppActivity() { return std::make_unique<AppActivity>(); }

}  // namespace kestrel::modules
