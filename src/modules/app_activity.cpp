// What the apps did: the app operations of every user's packages (which app
// used the camera, the microphone, the location or the messages, and when)
// and the usage statistics, both stored raw. The operations of all users
// come from one device command (modules/app_ops.h): the owner, a work
// profile and secondary users each in a part of their own, every package's
// answer opened by a line "Package: NAME". A user whose operations the phone
// refuses is named in run.json with its words; the others still count.
#include "log/logger.h"
#include "modules/all.h"
#include "modules/app_ops.h"
#include "modules/save.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

class AppActivity : public Module {
 public:
  std::string Name() const override { return "app_activity"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting app operations and usage statistics...");
    bool stored = true;
    Status first = AppOps(acq, stored);
    if (!stored) return first;
    DeviceOutput out(acq, "usagestats.txt", DeviceOutput::kHold, Trim::kNo);
    Status s = acq.Adb->ShellTo({"dumpsys usagestats"}, &out);
    if (!out.Refused()) return out.Refused();
    if (!s && (adb::IsIncomplete(s.error()) || out.Bytes() == 0)) {
      // Cut short, or no word from the phone: not the phone's refusal.
      out.Keep(s.error());
      return first ? Wrap(s.error(), "failed to run `dumpsys usagestats`") : first;
    }
    std::string head(out.Held().substr(0, 4096));
    bool whole_held = !out.InStore();
    if (auto saved = out.Save(); !saved) return saved;
    std::string_view text = TrimSpace(head);
    if (!s) {
      // The phone's shell answered and failed: its words are the reason.
      acq.NoteRefused(Name(), "dumpsys usagestats", s.error().message());
    } else if (whole_held && text.empty()) {
      acq.NoteRefused(Name(), "dumpsys usagestats", "no answer");
    } else if (text.starts_with("Permission Denial") ||
               text.starts_with("Error: java.lang.SecurityException")) {
      acq.NoteRefused(Name(), "dumpsys usagestats", std::string(text.substr(0, text.find('\n'))));
    }
    return first;
  }

 private:
  // The operations of every user into appops.txt. A cut or adb's failure
  // is returned after what arrived is kept; the store's refusal is returned
  // with `stored` false (it ends the module).
  Status AppOps(acquisition::Acquisition& acq, bool& stored) {
    auto id = acquisition::NewUUID();
    if (!id) return std::unexpected(id.error());
    const std::string token = "kestrel-appops-" + id->substr(0, 8);
    DeviceOutput out(acq, "appops.txt", DeviceOutput::kHold, Trim::kNo);
    AppOpsReader reader(&out, token);
    Status s = acq.Adb->ShellTo({AppOpsScript(token)}, &reader);
    reader.Finish();
    if (!out.Refused()) {
      stored = false;
      return out.Refused();
    }
    if (!s && (adb::IsIncomplete(s.error()) || out.Bytes() == 0)) {
      out.Keep(s.error());
      return Wrap(s.error(), "failed to run `appops get`");
    }
    if (auto saved = out.Save(); !saved) {
      stored = false;
      return saved;
    }
    if (!s) {
      // The device's shell ran the loop and failed as a whole.
      acq.NoteRefused(Name(), "appops get", s.error().message());
      return {};
    }
    if (reader.users_status().value_or(1) != 0) {
      log::Info(
          "The phone did not list its users (`pm list users`): the app operations are "
          "those of the owner");
    }
    if (reader.users().empty()) {
      acq.NoteRefused(Name(), "appops get", "no answer");
      return {};
    }
    std::string shown;
    for (const auto& [user, ops] : reader.users()) {
      const std::string source = fmt::format("appops get --user {}", user);
      if (!ops.ended) {
        // The command succeeded, so the part was not cut: its end frame
        // never came (the phone's shell broke off the loop).
        acq.NoteRefused(Name(), source, "the answer of this user ended early");
      } else if (ops.list_status != 0) {
        acq.NoteRefused(
            Name(), source,
            ops.list_words.empty()
                ? fmt::format("pm list packages --user {}: exit status {}", user, ops.list_status)
                : ops.list_words);
      } else if (ops.packages > 0 && ops.refused == ops.packages) {
        acq.NoteRefused(Name(), source, ops.refusal);
      } else if (ops.refused > 0) {
        log::Infof("The phone refused the app operations of {} of {} packages of user {}: {}",
                   ops.refused, ops.packages, user, ops.refusal);
      }
      shown += fmt::format("{}user {}: {} packages", shown.empty() ? "" : ", ", user, ops.packages);
    }
    log::Debugf("App operations: {}", shown);
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewAppActivity() { return std::make_unique<AppActivity>(); }

}  // namespace kestrel::modules
