/*
 * Builds the whole HTML page in one string. The JSON documents are read first, then the reference
 * time is chosen, the folder verified and the file listing summarised; after that each section
 * function appends its part to the same page object in the order of display. Sections read JSON
 * through tolerant accessors, so an absent member or one of the wrong type becomes an empty cell
 * or a note. Text from the folder has to be escaped before it goes into raw markup; the helpers
 * for notes and fact tables do that themselves.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "json/json.h"
#include "report/acquisition_data.h"
#include "report/html.h"
#include "report/verification.h"

namespace kestrel::report {
namespace {

using nlohmann::json;

// Caps on the rows of the long tables; the page says when one applies.
constexpr size_t kRowCap = 5000;

// A member of `j` as text, whatever its JSON type ("" when absent).
std::string Str(const json& j, const char* key) {
  // Callers may pass the null that Member returns and get "". A number comes back as its JSON
  // text, 34 as "34", and an array or object as compact JSON.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}
// Only a JSON true counts; the string "true" or the number 1 gives false.
bool Bool(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Returns a reference into j, or to one shared null that lives as long as the program, so calls
// can be chained without a check between them. The result must not outlive j.
const json& Member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Utc(int64_t t) { return kestrel::json::FormatTime(t, 0, 0); }

// Collects the page as one growing string. Raw and Rawf add their input as it is, so callers
// escape values with Text() first; Note and Facts take plain text and escape it themselves, and
// text escaped beforehand would show its references literally.
class Page {
 public:
  void Raw(std::string_view s) { out_ += s; }
  template <typename... Args>
  void Rawf(fmt::format_string<Args...> f, Args&&... args) {
    // The format string is checked when compiled, and only its own braces are fields: braces
    // inside an argument, such as those of the style sheet, are copied unchanged.
    out_ += fmt::format(f, std::forward<Args>(args)...);
  }
  // A paragraph of plain text, escaped; `cls` chooses its look.
  void Note(std::string_view text, std::string_view cls = "note") {
    // The class is not escaped, so it has to be a literal of the code and not text from the
    // folder.
    Rawf("<p class=\"{}\">{}</p>\n", cls, Text(text));
  }
  // A two-column table of facts.
  void Facts(const std::vector<std::pair<std::string, std::string>>& rows) {
    Raw("<table class=\"facts\">\n");
    for (const auto& [k, v] : rows) {
      // An empty value is spelled out, so that the reader can tell a fact without a value from a
      // broken row.
      Rawf("<tr><th>{}</th><td>{}</td></tr>\n", Text(k),
           v.empty() ? "<span class=\"dim\">(empty)</span>" : Text(v));
    }
    Raw("</table>\n");
  }
  // Gives mutable access, so that the finished page can be moved out instead of copied.
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// The class names here are the ones that StatusClass, Describe and the sections write; renaming
// one means changing both sides. The sheet is embedded in the page because the page's policy
// admits inline styles only.
const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:2em auto;max-width:78em;padding:0 1em;color:#1d2329;background:#fff}
h1{font-size:1.6em;margin-bottom:.2em}h2{border-bottom:2px solid #d0d7de;padding-bottom:.2em;margin-top:2em}
table{border-collapse:collapse;margin:.5em 0 1em;font-size:.92em}
th,td{border:1px solid #d0d7de;padding:.25em .5em;text-align:left;vertical-align:top}
thead th{background:#f3f5f7}table.facts th{background:#f8f9fa;font-weight:600;white-space:nowrap}
td.num{text-align:right;font-variant-numeric:tabular-nums}
code,.mono{font-family:"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:.9em;word-break:break-all}
.note{color:#57606a}.dim{color:#8c959f}
.bad{color:#b42318;font-weight:600}.good{color:#1a7f37;font-weight:600}.warn{color:#9a6700;font-weight:600}
.banner{padding:.6em 1em;border-radius:6px;margin:1em 0}
.banner.good{background:#dafbe1}.banner.bad{background:#ffebe9}.banner.warn{background:#fff8c5}
pre{background:#f6f8fa;padding:.6em;overflow:auto;max-height:40em;font-size:.85em}
svg text{font-family:system-ui,sans-serif;font-size:11px;fill:#57606a}
)";

// Returns a class of the style sheet. An unknown or empty status falls through to "bad", so that a
// new status stands out until it is given a look of its own.
std::string StatusClass(const std::string& status) {
  if (status == "completed") return "good";
  if (status == "skipped") return "dim";
  if (status == "incomplete" || status == "interrupted") return "warn";
  return "bad";
}

// Two cases with different wording: an absent file gets the section's explanation of what that
// means, while one that exists but could not be read or parsed gets the recorded reason.
void Missing(Page& p, const Document& d, std::string_view what) {
  if (!d.present) {
    p.Note(fmt::format("{} is missing: {}.", d.name, what), "warn");
  } else {
    p.Note(fmt::format("{} could not be read: {}.", d.name, d.problem), "bad");
  }
}

// ---- the phone ----

void PhoneSection(Page& p, const Document& run, const Document& acq,
                  const std::map<std::string, std::string>& props) {
  p.Raw("<h2 id=\"phone\">Phone</h2>\n");
  std::vector<std::pair<std::string, std::string>> rows;
  // run.json is preferred; the property list is used only when that document has no value. Both
  // branches give the same seven labels in the same order, so the table looks alike for either
  // source.
  if (run.value) {
    // If the device member is absent this is null, and every row below is then shown as empty.
    const json& dev = Member(*run.value, "device");
    for (auto [label, key] : {std::pair{"Serial", "serial"},
                              {"Manufacturer", "manufacturer"},
                              {"Model", "model"},
                              {"Android version", "android_version"},
                              {"SDK level", "sdk"},
                              {"Build fingerprint", "build_fingerprint"},
                              {"Security patch", "security_patch"}}) {
      rows.emplace_back(label, Str(dev, key));
    }
  } else {
    Missing(p, run, "the phone's identity below comes from getprop.txt");
    if (props.empty()) p.Note("getprop.txt is missing or holds no properties.", "warn");
    for (auto [label, key] : {std::pair{"Serial", "ro.serialno"},
                              {"Manufacturer", "ro.product.manufacturer"},
                              {"Model", "ro.product.model"},
                              {"Android version", "ro.build.version.release"},
                              {"SDK level", "ro.build.version.sdk"},
                              {"Build fingerprint", "ro.build.fingerprint"},
                              {"Security patch", "ro.build.version.security_patch"}}) {
      // A property that was not found still gets a row, shown as empty.
      auto it = props.find(key);
      rows.emplace_back(label, it == props.end() ? "" : it->second);
    }
  }
  if (acq.value) {
    rows.emplace_back("CPU ABI", Str(*acq.value, "cpu"));
    rows.emplace_back("Temporary folder", Str(*acq.value, "tmp_dir"));
    rows.emplace_back("External storage", Str(*acq.value, "sdcard"));
    const json& col = Member(*acq.value, "collector");
    // An absent collector member and an explicit null both read as not installed.
    rows.emplace_back("Collector", col.is_null() ? "not installed (the phone's own tools were used)"
                                                 : "installed as " + Str(col, "ExePath"));
  }
  p.Facts(rows);

  // The clock measurement is taken from run.json alone, so without it the section ends here.
  if (!run.value) return;
  const json& clock = Member(*run.value, "clock");
  p.Raw("<h3>Clock</h3>\n");
  if (!clock.is_object()) {
    p.Note("run.json holds no clock measurement.", "warn");
    return;
  }
  p.Raw(
      "<table><thead><tr><th>When</th><th>Workstation (UTC)</th><th>Phone</th>"
      "<th>Offset (s)</th><th>Uncertainty (s)</th></tr></thead>\n");
  for (auto [label, key] : {std::pair{"Start", "start"}, {"End", "end"}}) {
    // A missing start or end gives a row with empty cells; the other one is still shown.
    const json& m = Member(clock, key);
    p.Rawf(
        "<tr><td>{}</td><td class=\"mono\">{}</td><td class=\"mono\">{}</td>"
        "<td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
        label, Text(Str(m, "workstation")), Text(Str(m, "device")), Text(Str(m, "offset_seconds")),
        Text(Str(m, "uncertainty_seconds")));
  }
  p.Raw("</table>\n");
  p.Note(
      "Offset: the phone's clock minus the workstation's, as kestrel measured it; times "
      "that the phone reports (file times, logs) are off by this much.");
}

// ---- the run ----

// The questions the run asked and who answered them.
void AnswersTable(Page& p, const json& r) {
  p.Raw("<h3>Answers</h3>\n");
  const json& answers = Member(r, "answers");
  // An absent member, one of another type and an empty list all get the same note.
  if (!answers.is_array() || answers.empty()) {
    p.Note("No question was answered.");
  } else {
    p.Raw("<table><thead><tr><th>Question</th><th>Answer</th><th>Given by</th></tr></thead>\n");
    for (const json& a : answers) {
      p.Rawf("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", Text(Str(a, "question")),
             Text(Str(a, "answer")), Text(Str(a, "source")));
    }
    p.Raw("</table>\n");
  }
}

// Each module's status, times and bytes stored, then the count per status.
void ModulesTable(Page& p, const json& r) {
  p.Raw("<h3>Modules</h3>\n");
  const json& modules = Member(r, "modules");
  if (!modules.is_array() || modules.empty()) {
    p.Note("run.json lists no module.", "warn");
  } else {
    // Ordered by status name, so the summary line has the same order on each run over the same
    // folder.
    std::map<std::string, int> counts;
    p.Raw(
        "<table><thead><tr><th>Module</th><th>Status</th><th>Reason</th><th>Started</th>"
        "<th>Finished</th><th>Stored</th></tr></thead>\n");
    for (const json& m : modules) {
      std::string status = Str(m, "status");
      ++counts[status];
      // An unsigned number is shown as a readable size; anything else, such as a negative number
      // or a string, is shown as it stands in the document.
      const json& bytes = Member(m, "bytes");
      p.Rawf(
          "<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td class=\"mono\">{}</td>"
          "<td class=\"mono\">{}</td><td class=\"num\">{}</td></tr>\n",
          Text(Str(m, "name")), StatusClass(status), Text(status), Text(Str(m, "reason")),
          Text(Str(m, "started")), Text(Str(m, "finished")),
          bytes.is_number_unsigned() ? Bytes(bytes.get<uint64_t>()) : Text(Str(m, "bytes")));
    }
    p.Raw("</table>\n");
    std::string summary;
    for (const auto& [status, n] : counts) {
      // Gives for instance "12 completed, 1 failed"; the comma is left out while the summary is
      // still empty.
      summary += fmt::format("{}{} {}", summary.empty() ? "" : ", ", n, status);
    }
    p.Note("Modules: " + summary + ".");
  }
}

// The listed files that were not copied (the first kRowCap of them).
void NotCopiedTable(Page& p, const json& r) {
  const json& not_copied = Member(r, "not_copied");
  p.Raw("<h3>Not copied</h3>\n");
  if (!not_copied.is_array() || not_copied.empty()) {
    p.Note("Every listed file was copied.");
  } else {
    p.Note(fmt::format("{} listed files were not copied:", Count(not_copied.size())), "warn");
    p.Raw(
        "<table><thead><tr><th>Module</th><th>Path on the phone</th><th>Reason</th></tr>"
        "</thead>\n");
    size_t n = 0;
    for (const json& e : not_copied) {
      // The counter is compared before it is raised, so exactly 5000 rows are written and the loop
      // stops at the next element.
      if (n++ == kRowCap) break;
      p.Rawf("<tr><td>{}</td><td class=\"mono\">{}</td><td>{}</td></tr>\n", Text(Str(e, "module")),
             Text(Str(e, "path")), Text(Str(e, "reason")));
    }
    p.Raw("</table>\n");
    // Uses the full size of the list, so a list of exactly 5000 gets no note about rows left out.
    if (not_copied.size() > kRowCap) {
      p.Note(fmt::format("Only the first {} are shown; run.json lists all {}.", Count(kRowCap),
                         Count(not_copied.size())),
             "warn");
    }
  }
}

// Works with either document or with none. The identifier comes from acquisition.json; the times
// and versions come from run.json when it could be read and otherwise from acquisition.json, which
// has fewer of them.
void RunSection(Page& p, const Document& run, const Document& acq) {
  p.Raw("<h2 id=\"run\">Run</h2>\n");
  std::vector<std::pair<std::string, std::string>> rows;
  if (acq.value) {
    rows.emplace_back("Acquisition", Str(*acq.value, "uuid"));
  }
  if (run.value) {
    const json& r = *run.value;
    rows.emplace_back("kestrel version", Str(r, "kestrel_version"));
    rows.emplace_back("adb version", Str(r, "adb_version"));
    rows.emplace_back("Started", Str(r, "started"));
    rows.emplace_back("Finished", Str(r, "finished"));
    rows.emplace_back("Storage", Str(r, "storage"));
    bool interrupted = Bool(r, "interrupted");
    rows.emplace_back("Interrupted", interrupted ? "yes, by " + Str(r, "interrupted_by") : "no");
  } else if (acq.value) {
    rows.emplace_back("kestrel version", Str(*acq.value, "kestrel_version"));
    rows.emplace_back("Started", Str(*acq.value, "started"));
    rows.emplace_back("Completed", Str(*acq.value, "completed"));
  }
  // Written before the table, so the reader learns why rows are absent before seeing it.
  if (!acq.value) Missing(p, acq, "the acquisition's record was not written or was removed");
  p.Facts(rows);
  if (run.value && Bool(*run.value, "interrupted")) {
    p.Note("The collection was interrupted: the modules after the interruption did not run.",
           "banner warn");
  }
  if (!run.value) {
    Missing(p, run,
            "older acquisitions have no record of the run (module statuses, answers, "
            "interruptions); see command.log");
    // The tables of answers, modules and files not copied exist only in run.json, so there is
    // nothing more to show.
    return;
  }
  const json& r = *run.value;
  AnswersTable(p, r);
  ModulesTable(p, r);
  NotCopiedTable(p, r);
}

// ---- the verification ----

// What the check did, for the list it went by.
std::string Checked(const Verification& v) {
  // Tested before the list, because a description of hashing would be false when no check took
  // place.
  if (v.status == 2) return "No check could be made.";
  switch (v.list) {
    case Verification::List::kSums:
      return "Checked now: every file that SHA256SUMS lists was read and hashed again (SHA-256) "
             "and compared with its line; every record of hashes.csv was compared with "
             "SHA256SUMS; SHA256SUMS must list acquisition.json, run.json and hashes.csv; files "
             "in the folder that SHA256SUMS does not list are named as not part of the "
             "acquisition; run.json says how the run ended.";
    case Verification::List::kJournal:
      return "The run did not finish: there is no SHA256SUMS. Checked now: every file that "
             "SHA256SUMS.journal lists (the files finished before the run stopped) was hashed "
             "again and compared with its line; the other files are named as not proven.";
    case Verification::List::kHashList:
      // Leaves the switch for the text below, which also gives the function a return on every
      // path.
      break;
  }
  return "There is no SHA256SUMS. Checked now: every file that hashes.csv lists was hashed "
         "again and compared with its record; hashes.csv must list acquisition.json and "
         "run.json. Nothing vouches for hashes.csv itself: whoever changes a file can change "
         "its record too.";
}

// Writes only the findings whose problem flag equals the argument. The caller runs it twice, so
// problems come first and each group keeps the order of the verification.
void FindingRows(Page& p, const Verification& v, bool problems) {
  for (const auto& f : v.findings) {
    if (f.problem != problems) continue;
    p.Rawf("<tr><td{}>{}</td><td class=\"mono\">{}</td></tr>\n", problems ? " class=\"bad\"" : "",
           Text(f.kind), Text(f.text));
  }
}

// Commands that work as they are copied from the page: absolute paths,
// quoted for the shell, and only when the page shows them unaltered.
void Advice(Page& p, const Verification& v, const std::string& folder) {
  p.Raw("<h3>Check it yourself</h3>\n");
  // Tested before any command is written: a path with, for instance, a newline would show as \x0a,
  // and the copied command would name another folder.
  if (!CopiesIntact(folder)) {
    p.Note(
        "The folder's path holds characters that the page cannot show as they are, so no "
        "command is given to copy: run kestrel-verify on the folder by hand.",
        "warn");
    return;
  }
  const std::string exe = VerifyExecutable();
  // An empty path means that the program was not found, so there is no command to offer.
  if (exe.empty()) {
    p.Note("kestrel-verify was found neither beside kestrel-report nor on PATH.", "warn");
  } else if (CopiesIntact(exe)) {
    p.Note("The same check with kestrel-verify, from any folder:", "");
    // The order of the two calls matters. ShellWord quotes the real path for the shell, then Text
    // escapes the result for the page: a&b becomes 'a&b', and the browser shows exactly that. The
    // other way round, the shell would receive the references.
    p.Rawf("<pre class=\"command\">{} {}</pre>\n", Text(ShellWord(exe)), Text(ShellWord(folder)));
  }
  // Offered only when the check went by SHA256SUMS, since the command reads that file.
  if (v.list == Verification::List::kSums) {
    p.Note(
        "Without kestrel: sha256sum checks every file that SHA256SUMS lists (it does not see "
        "files added to the folder):",
        "");
    // The cd comes first because sha256sum looks up the list, and relative names in it, from the
    // current folder.
    p.Rawf("<pre class=\"command\">cd {} &amp;&amp; sha256sum -c SHA256SUMS</pre>\n",
           Text(ShellWord(folder)));
  }
}

// Writes what was checked, then the verdict, the counts, the findings and last the commands to
// repeat the check. The folder has to be an absolute path, because those commands are meant to
// work from anywhere.
void VerificationSection(Page& p, const Verification& v, const std::string& folder,
                         const Document& acq) {
  p.Raw("<h2 id=\"verification\">Verification</h2>\n");
  if (acq.value && Bool(*acq.value, "streaming_mode")) {
    p.Note(
        "This folder holds an encrypted archive's content, unpacked: what is checked here is "
        "the folder. The archive itself is checked, without unpacking it, by kestrel-verify "
        "with -i and the age identity that opens it.");
  }
  p.Note(Checked(v), "");
  // Green needs both a status of 0 and SHA256SUMS as the list. A clean result from the journal or
  // from hashes.csv is amber, because those lists prove less, as the text of Checked explains.
  const char* look = v.status != 0                         ? "banner bad"
                     : v.list == Verification::List::kSums ? "banner good"
                                                           : "banner warn";
  p.Note(v.verdict, look);
  if (!v.custody.empty()) {
    p.Note(v.custody +
               " — compare it with the digest written on the custody form when the "
               "acquisition was made.",
           "");
  }
  if (v.matched > 0) {
    p.Note(fmt::format("{} files have the digest their list gives them.", Count(v.matched)), "");
  }
  if (!v.findings.empty()) {
    p.Raw("<table><thead><tr><th>Finding</th><th>Detail</th></tr></thead>\n");
    // Problems first, the remaining findings after them.
    FindingRows(p, v, true);
    FindingRows(p, v, false);
    // Findings beyond those kept are not lost silently: each kind gets a row with the number left
    // off.
    for (const auto& [kind, n] : v.left_off) {
      p.Rawf(
          "<tr><td colspan=\"2\" class=\"warn\">… and {} more “{}” (kestrel-verify lists "
          "every one)</td></tr>\n",
          Count(n), Text(kind));
    }
    p.Raw("</table>\n");
  }
  Advice(p, v, folder);
}

// ---- packages ----

// App stores whose installs are not sideloads.
bool StoreInstaller(const std::string& installer) {
  static const char* kStores[] = {"com.android.vending",
                                  "com.amazon.venezia",
                                  "com.sec.android.app.samsungapps",
                                  "com.huawei.appmarket",
                                  "com.xiaomi.market",
                                  "com.xiaomi.mipicks",
                                  "com.heytap.market",
                                  "com.oppo.market",
                                  "com.bbk.appstore",
                                  "org.fdroid.fdroid",
                                  "com.google.android.feedback"};
  // Compares the whole name, so a package that merely begins like a store does not match, and
  // neither does an empty installer.
  return std::find(std::begin(kStores), std::end(kStores), installer) != std::end(kStores);
}

// One package prepared for sorting and display. pkg points into the parsed document, which must
// outlive the row and must not be changed meanwhile. The strings are plain text still to be
// escaped, except verdict_class, which is a class name from the code.
struct PackageRow {
  const json* pkg;
  std::string name, installer, kind, verdict, verdict_class, signer, trusted;
  bool sideloaded = false, unverified = false;
  int rank = 0;
};

// Reduces a package and its APK files to one row. Each file counts as verified, failed or not
// checked, and the package's verdict is drawn from those counts: one failed file is enough to mark
// the whole package.
PackageRow Describe(const json& pkg) {
  PackageRow row;
  row.pkg = &pkg;
  row.name = Str(pkg, "name");
  row.installer = Str(pkg, "installer");
  bool system = Bool(pkg, "system"), third = Bool(pkg, "third_party");
  row.kind = system ? "system" : third ? "third-party" : "unknown";
  if (Bool(pkg, "disabled")) row.kind += ", disabled";
  // System packages are never marked, whatever their installer. For the others an unknown or empty
  // installer counts as sideloaded.
  row.sideloaded = !system && !StoreInstaller(row.installer);

  const json& files = Member(pkg, "files");
  int checked = 0, trusted = 0, failed = 0;
  std::string reason;
  if (files.is_array()) {
    for (const json& f : files) {
      std::string cert_error = Str(f, "certificate_error");
      bool has_cert = !Str(Member(f, "certificate"), "Sha256").empty();
      if (Bool(f, "verified_certificate")) {
        ++checked;
        if (Bool(f, "trusted_certificate")) ++trusted;
      } else if (has_cert || !cert_error.empty()) {
        ++checked;
        ++failed;
        // Keeps the first error met, as the verdict has room for one reason.
        if (reason.empty()) reason = cert_error;
      }
      // The signer is the first subject found, even if that file did not verify; the verdict
      // beside it tells the two cases apart.
      if (row.signer.empty()) row.signer = Str(Member(f, "certificate"), "Subject");
    }
  }
  // Failures are tested first: with two files verified and one failed, the package is still not
  // verified.
  if (failed > 0) {
    row.unverified = true;
    row.verdict = "NOT verified" + (reason.empty() ? "" : ": " + reason);
    row.verdict_class = "bad";
  } else if (checked > 0) {
    row.verdict = "verified";
    row.verdict_class = "good";
  } else {
    row.verdict = "not checked (no copy)";
    row.verdict_class = "dim";
  }
  // Measured against all checked files, the failed ones included: 2 trusted of 3 gives "partly", 3
  // of 3 "trusted" and 0 of 3 "no".
  row.trusted = checked == 0 ? "—" : trusted == checked ? "trusted" : trusted ? "partly" : "no";
  // 0 puts a package at the top, and a system package whose signature failed belongs there too;
  // then come other packages and last the system ones.
  row.rank = (row.sideloaded || row.unverified) ? 0 : system ? 2 : 1;
  return row;
}

void PackagesSection(Page& p, const Document& doc) {
  p.Raw("<h2 id=\"packages\">Packages</h2>\n");
  if (!doc.value) {
    Missing(p, doc, "the Packages module did not run or did not finish");
    return;
  }
  if (!doc.value->is_array()) {
    p.Note("packages.json holds no list of packages.", "warn");
    return;
  }
  std::vector<PackageRow> rows;
  // The rows keep pointers into the document, which the caller holds for the whole section.
  for (const json& pkg : *doc.value) rows.push_back(Describe(pkg));
  std::stable_sort(rows.begin(), rows.end(), [](const PackageRow& a, const PackageRow& b) {
    // By rank, then by name within a rank; packages that are equal in both keep the order of the
    // document.
    return std::tie(a.rank, a.name) < std::tie(b.rank, b.name);
  });
  size_t system = 0, third = 0, sideloaded = 0, unverified = 0;
  for (const auto& r : rows) {
    // Adds the flag as 0 or 1. A package with both flags is counted in both totals, so they need
    // not add up to the number of packages.
    system += Bool(*r.pkg, "system");
    third += Bool(*r.pkg, "third_party");
    sideloaded += r.sideloaded;
    unverified += r.unverified;
  }
  p.Note(fmt::format("{} packages: {} system, {} third-party; {} not installed by a known app "
                     "store (sideloaded or unknown installer), {} whose signature did not verify. "
                     "Those come first.",
                     Count(rows.size()), Count(system), Count(third), Count(sideloaded),
                     Count(unverified)),
         "");
  p.Raw(
      "<table><thead><tr><th>Package</th><th>Installer</th><th>Kind</th><th>Signature</th>"
      "<th>Signer</th><th>Trusted signer</th><th>APK files</th></tr></thead>\n");
  for (const auto& r : rows) {
    std::string flags;
    // This is markup and goes into the row unescaped, so nothing from the package may be added to
    // it.
    if (r.sideloaded) flags += " <span class=\"warn\">sideloaded</span>";
    const json& files = Member(*r.pkg, "files");
    p.Rawf(
        "<tr><td class=\"mono\">{}{}</td><td class=\"mono\">{}</td><td>{}</td>"
        "<td class=\"{}\">{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td></tr>\n",
        Text(r.name), flags, Text(r.installer), Text(r.kind), r.verdict_class, Text(r.verdict),
        Text(r.signer), Text(r.trusted), files.is_array() ? files.size() : 0);
  }
  p.Raw("</table>\n");
}

// ---- processes ----

void ProcessesSection(Page& p, const std::string& folder) {
  // Prefers the structured list; without it the section falls back to the text file, and only when
  // that is absent too does it report the processes as missing.
  p.Raw("<h2 id=\"processes\">Processes</h2>\n");
  Document doc = ReadDocument(folder, "processes.json");
  if (!doc.value) {
    Document txt = ReadDocument(folder, "processes.txt");  // only to learn whether it exists
    if (txt.present) {
      std::string text;
      std::error_code ec;
      std::string path = folder + "/processes.txt";
      auto size = std::filesystem::file_size(path, ec);
      p.Note(
          "The collector did not run on this phone: processes.txt holds the phone's own "
          "ps -A output.");
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f != nullptr) {
        // At most 4 MiB are shown. If the size could not be learned the buffer is empty, and so is
        // the text on the page.
        text.resize(std::min<uint64_t>(ec ? 0 : size, 4ull << 20));
        // Cut to what was really read, so that no filler bytes reach the page when the file is
        // shorter than its size promised.
        text.resize(std::fread(text.data(), 1, text.size(), f));
        std::fclose(f);
      }
      p.Rawf("<pre>{}</pre>\n", Text(text));
      // Compares with the bytes read, so the note appears for the cap and for a short read alike.
      if (!ec && size > text.size()) {
        p.Note(fmt::format("Only the first {} of {} are shown.", Bytes(text.size()), Bytes(size)),
               "warn");
      }
      return;
    }
    Missing(p, doc, "the Processes module did not run or failed");
    return;
  }
  if (!doc.value->is_array()) {
    p.Note("processes.json holds no list of processes.", "warn");
    return;
  }
  // Pointers are sorted instead of the JSON values, which leaves the document untouched and moves
  // little memory.
  std::vector<const json*> procs;
  for (const json& e : *doc.value) procs.push_back(&e);
  auto pid = [](const json* e) {
    const json& v = Member(*e, "pid");
    // A process without a usable number counts as 0 and is listed first instead of being dropped.
    return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
  };
  std::stable_sort(procs.begin(), procs.end(),
                   [&](const json* a, const json* b) { return pid(a) < pid(b); });
  p.Note(fmt::format("{} processes.", Count(procs.size())), "");
  p.Raw(
      "<table><thead><tr><th>PID</th><th>PPID</th><th>State</th><th>Name</th>"
      "<th>Command line</th><th>SELinux context</th></tr></thead>\n");
  size_t n = 0;
  for (const json* e : procs) {
    if (n++ == kRowCap) break;
    std::string cmdline;
    const json& args = Member(*e, "command_line");
    if (args.is_array()) {
      for (const json& a : args) {
        // Arguments are joined with single spaces for reading, so the bounds of an argument that
        // itself holds a space are no longer visible.
        if (!cmdline.empty()) cmdline.push_back(' ');
        cmdline += a.is_string() ? a.get<std::string>() : a.dump();
      }
    }
    p.Rawf(
        "<tr><td class=\"num\">{}</td><td class=\"num\">{}</td><td>{}</td><td "
        "class=\"mono\">{}</td>"
        "<td class=\"mono\">{}</td><td class=\"mono\">{}</td></tr>\n",
        Text(Str(*e, "pid")), Text(Str(*e, "ppid")), Text(Str(*e, "state")),
        Text(Str(*e, "filename")), Text(cmdline), Text(Str(*e, "context")));
  }
  p.Raw("</table>\n");
  // The sort came before the cut, so the rows shown are those with the lowest process numbers.
  if (procs.size() > kRowCap) {
    p.Note(fmt::format("Only the first {} are shown.", Count(kRowCap)), "warn");
  }
}

// ---- files ----

void Histogram(Page& p, const FilesSummary& s) {
  // Sizes in pixels. The drawing is 50 + 52 * 12 + 10 = 684 wide and 140 + 10 + 34 = 184 high; the
  // extra 34 below the axis hold the dates and the caption.
  constexpr int kBar = 12, kHeight = 140, kLeft = 50, kTop = 10;
  // Needs at least one bin; SummariseFiles creates all 52 before it reads anything.
  uint64_t max = *std::max_element(s.weeks.begin(), s.weeks.end());
  int width = kLeft + 52 * kBar + 10;
  p.Rawf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" role=\"img\" "
      "aria-label=\"Files modified per week over the year before the acquisition\">\n",
      width, kHeight + kTop + 34);
  p.Rawf("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#8c959f\"/>\n", kLeft,
         kTop + kHeight, kLeft + 52 * kBar);
  p.Rawf("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", kLeft - 4, kTop + 10,
         Count(max));
  p.Rawf("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">0</text>\n", kLeft - 4, kTop + kHeight);
  for (int i = 0; i < 52; ++i) {
    uint64_t v = s.weeks[i];
    // Rounded up, so that a week with few files does not vanish: 1 file against a maximum of 1000
    // gives (140 + 999) / 1000 = 1 pixel. The fullest week gets exactly 140, and the test for 0
    // avoids a division by zero when no file falls in the year.
    int h = max == 0 ? 0 : static_cast<int>((v * kHeight + max - 1) / max);
    // Mirrors the binning in FilesHandler: bar 0 starts 52 weeks before the reference and bar 51
    // one week before it. The two must change together.
    int64_t week_start = s.reference - static_cast<int64_t>(52 - i) * 7 * 86400;
    // In SVG y grows downwards, so a bar starts its own height above the axis. The width is two
    // pixels less than the step, which leaves a gap between bars.
    p.Rawf(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#4078c0\">"
        "<title>week from {}: {} files</title></rect>\n",
        kLeft + i * kBar + 1, kTop + kHeight - h, kBar - 2, h, Utc(week_start).substr(0, 10),
        Count(v));
    // Dates stand under bars 0, 13, 26 and 39, about a quarter apart, so that they do not overlap.
    if (i % 13 == 0) {
      p.Rawf("<text x=\"{}\" y=\"{}\">{}</text>\n", kLeft + i * kBar, kTop + kHeight + 16,
             Utc(week_start).substr(0, 10));
    }
  }
  p.Rawf("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", kLeft + 52 * kBar,
         kTop + kHeight + 16, Utc(s.reference).substr(0, 10));
  p.Rawf("<text x=\"{}\" y=\"{}\">files modified per week</text>\n", kLeft, kTop + kHeight + 30);
  p.Raw("</svg>\n");
}

// Shows as much of the listing as could be summarised. Only an absent file and a null one end the
// section early.
void FilesSection(Page& p, const FilesSummary& s) {
  p.Raw("<h2 id=\"files\">Files on the phone</h2>\n");
  if (!s.present) {
    p.Note("files.json is missing: the Files module did not run or failed.", "warn");
    return;
  }
  if (s.null_list && s.files == 0) {
    p.Note("files.json holds null: nothing could be listed.", "warn");
    return;
  }
  // No return here: when the listing breaks off in the middle, the figures below still cover the
  // records before the break.
  if (!s.problem.empty()) p.Note(s.problem, "bad");
  p.Note(fmt::format("{} files, {} in all (sizes as the phone reports them).", Count(s.files),
                     Bytes(s.bytes)),
         "");
  p.Raw("<table><thead><tr><th>Top folder</th><th>Files</th><th>Bytes</th></tr></thead>\n");
  // The map is ordered by name, so its entries are copied to be sorted by count. The sort is
  // stable, and folders with equal counts stay in name order.
  std::vector<std::pair<std::string, FolderTotals>> folders(s.by_top_folder.begin(),
                                                            s.by_top_folder.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.second.files > b.second.files; });
  for (const auto& [name, t] : folders) {
    p.Rawf(
        "<tr><td class=\"mono\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
        Text(name), Count(t.files), Bytes(t.bytes));
  }
  p.Raw("</table>\n");
  if (s.other_folders > 0) {
    p.Note("More top folders than the table holds: the rest are counted as \"(other folders)\".",
           "warn");
  }
  p.Raw("<h3>Modification times, the year before the acquisition</h3>\n");
  Histogram(p, s);
  // Every file counted went into a weekly bin or into one of the three other counters, never into
  // two, so the subtraction gives the sum of the bins: 100 files with 20 older, 1 later and 4
  // without a time leave 75.
  p.Note(
      fmt::format("{} files modified in that year; {} earlier; {} after the acquisition "
                  "started (the phone's clock or the file's time is off); {} with time 0 "
                  "(1970-01-01, or the listing had no times).",
                  Count(s.files - s.older - s.future - s.no_time), Count(s.older), Count(s.future),
                  Count(s.no_time)));
}

}  // namespace

// The case fields the examiner gave, when any.
void CaseSection(Page& p, const Document& run) {
  if (!run.value) return;
  const json& c = Member(*run.value, "case");
  if (!c.is_object()) return;
  std::vector<std::pair<std::string, std::string>> rows = {{"Case", Str(c, "case_id")},
                                                           {"Examiner", Str(c, "examiner")},
                                                           {"Evidence item", Str(c, "evidence_id")},
                                                           {"Notes", Str(c, "notes")}};
  bool any = false;
  for (const auto& [k, v] : rows) any = any || !v.empty();
  // With all four fields empty the heading is left out too, instead of a table of empty rows.
  if (!any) return;
  p.Raw("<h2 id=\"case\">Case</h2>\n");
  p.Facts(rows);
}

// The backup's header, its packages with their counts, and what was not
// unpacked, when the run took a backup.
void BackupSection(Page& p, const Document& run) {
  if (!run.value) return;
  const json& b = Member(*run.value, "backup");
  // A run without a backup has no such object, and the page then has no section for it.
  if (!b.is_object()) return;
  p.Raw("<h2 id=\"backup\">Backup</h2>\n");
  const json& h = Member(b, "header");
  std::vector<std::pair<std::string, std::string>> rows = {{"File", Str(b, "file")}};
  if (h.is_object()) {
    const json& version = Member(h, "version");
    // Only a number is accepted; otherwise the row stays and is shown as empty.
    rows.push_back({"Format version", version.is_number() ? version.dump() : ""});
    rows.push_back({"Compressed", Bool(h, "compressed") ? "yes" : "no"});
    rows.push_back({"Encryption", Str(h, "encryption")});
  }
  rows.push_back({"Unpacked into", Str(b, "unpacked_to")});
  const json& entries = Member(b, "entries");
  rows.push_back({"Files unpacked",
                  entries.is_number_unsigned() ? Count(entries.get<uint64_t>()) : std::string()});
  p.Facts(rows);
  // A problem does not end the section: the packages that were unpacked before it are still
  // listed.
  if (!Str(b, "problem").empty()) p.Note(Str(b, "problem"), "warn");
  const json& packages = Member(b, "packages");
  if (packages.is_array() && !packages.empty()) {
    p.Raw("<table><thead><tr><th>Package</th><th>Files</th><th>Bytes</th></tr></thead>\n");
    size_t n = 0;
    for (const json& pkg : packages) {
      // The same cap as in the other long tables, counted separately here and for the skipped
      // entries below.
      if (n++ == kRowCap) break;
      const json& e = Member(pkg, "entries");
      const json& bytes = Member(pkg, "bytes");
      p.Rawf("<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
             Text(Str(pkg, "package")),
             e.is_number_unsigned() ? Count(e.get<uint64_t>()) : std::string(),
             bytes.is_number_unsigned() ? Bytes(bytes.get<uint64_t>()) : std::string());
    }
    p.Raw("</table>\n");
  }
  const json& skipped = Member(b, "not_unpacked");
  if (skipped.is_array() && !skipped.empty()) {
    p.Note(fmt::format("{} entries were not unpacked:", Count(skipped.size())), "warn");
    p.Raw("<table><thead><tr><th>Entry</th><th>Reason</th></tr></thead>\n");
    size_t n = 0;
    for (const json& e : skipped) {
      if (n++ == kRowCap) break;
      p.Rawf("<tr><td class=\"mono\">{}</td><td>{}</td></tr>\n", Text(Str(e, "name")),
             Text(Str(e, "reason")));
    }
    p.Raw("</table>\n");
  }
}

// Gathers all input before the first byte of the page, apart from the process list, which its
// section reads itself. now is the time printed as the moment of the report, and also the stand-by
// for the start of the acquisition.
std::string BuildReport(const std::string& folder, int64_t now) {
  Document run = ReadDocument(folder, "run.json");
  Document acq = ReadDocument(folder, "acquisition.json");
  Document packages = ReadDocument(folder, "packages.json");
  auto props = ReadGetprop(folder);

  // The histogram's year ends when the acquisition started.
  int64_t reference = now;
  // run.json decides when it could be read, even if its start time is empty; acquisition.json is
  // asked only without it.
  std::string started = run.value   ? Str(*run.value, "started")
                        : acq.value ? Str(*acq.value, "started")
                                    : "";
  // An empty or malformed time leaves the reference at now, and the histogram then covers the year
  // before the report.
  if (auto t = ParseTime(started)) reference = *t;

  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(folder, ec).lexically_normal().string();
  // A trailing slash is removed, "/cases/a1/" to "/cases/a1", but the root folder "/" is kept, as
  // it would otherwise become an empty path.
  const std::string root = absolute.size() > 1 && absolute.ends_with('/')
                               ? absolute.substr(0, absolute.size() - 1)
                               : absolute;
  Verification verification = VerifyFolder(root);
  FilesSummary files = SummariseFiles(folder, reference);

  std::string title = "kestrel report";
  // Here acquisition.json comes first and run.json is the substitute; with neither, the title goes
  // without an identifier.
  std::string uuid = acq.value ? Str(*acq.value, "uuid") : run.value ? Str(*run.value, "uuid") : "";
  if (!uuid.empty()) title += " — " + uuid;

  Page p;
  p.Raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  // Nothing is fetched: no script, no image, no style sheet from anywhere.
  p.Raw(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; img-src data:\">\n");
  p.Raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // The style sheet goes in unescaped, which is right only because it is a constant of this
  // program.
  p.Rawf("<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n", Text(title), kStyle);
  p.Rawf("<h1>{}</h1>\n", Text(title));
  p.Note(fmt::format("Acquisition folder {} — report made {}.", root, Utc(now)));
  p.Raw(
      "<p><a href=\"#phone\">Phone</a> · <a href=\"#run\">Run</a> · <a href=\"#verification\">"
      "Verification</a> · <a href=\"#packages\">Packages</a> · <a "
      "href=\"#processes\">Processes</a> · "
      "<a href=\"#files\">Files</a></p>\n");

  CaseSection(p, run);
  PhoneSection(p, run, acq, props);
  RunSection(p, run, acq);
  BackupSection(p, run);
  // Gets the absolute path and not the folder as typed, since the commands in this section are
  // copied to other places.
  VerificationSection(p, verification, root, acq);
  PackagesSection(p, packages);
  ProcessesSection(p, folder);
  FilesSection(p, files);
  p.Raw("</body>\n</html>\n");
  // str() returns a reference to the page's own string, so without the move the whole page would
  // be copied.
  return std::move(p.str());
}

}  // namespace kestrel::report
