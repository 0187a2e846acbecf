// Package enumeration and the Packages module against an in-memory phone.
#include "modules/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "console/prompt.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "support/fake_device.h"
#include "support/scratch.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

// Console lines of the logger while it lives.
struct ConsoleCapture {
  std::string text;
  ConsoleCapture() {
    log::Get().SetConsole([this](std::string_view s) { text.append(s); }, false);
  }
  ~ConsoleCapture() { log::Get().SetConsole(nullptr, false); }
};

const std::string kListing =
    "package:org.example.notes installer=org.example.store uid:10123\n"
    "package:android  installer=null uid:1000\n"
    "package:odd installer=x uid:10001,10002\n"
    "\n";

std::vector<std::string> Names(const std::vector<adb::Package>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Name);
  return out;
}

// Answers the batched digest command, whose token is new for each call: each
// tool's answer in its frame, from `answers` (tool -> exit status and
// output); a tool missing from it prints nothing and fails. With `cut_at`,
// the answer breaks off after that many bytes. `scripts` receives each
// command line.
void AnswerDigests(FakeDevice& phone, std::map<std::string, FakeDevice::Answer> answers,
                   std::vector<std::string>* scripts, size_t cut_at = std::string::npos) {
  phone.on_run = [&phone, answers, scripts, cut_at](const std::vector<std::string>& argv) {
    const std::string& line = argv.back();
    if (!line.starts_with("t=kestrel-digests-")) return;
    if (scripts != nullptr) scripts->push_back(line);
    const std::string token = line.substr(2, line.find(';') - 2);
    std::string out;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum"}) {
      auto it = answers.find(tool);
      out += token + " " + tool + "\n" + (it == answers.end() ? "" : it->second.output) + "\n" +
             token + " end " + std::to_string(it == answers.end() ? 1 : it->second.status) + "\n";
    }
    phone.On("shell " + line,
             cut_at == std::string::npos ? A::Ok(out) : A::Cut(out.substr(0, cut_at)));
  };
}

TEST(GetPackages, ListingFallbacksAndLineLayouts) {
  struct Case {
    std::vector<std::string> refused;  // listings that fail
    std::string working;               // the listing that answers
    std::string output;
    std::string installer;  // of the first package
    int64_t uid;
  };
  const std::string try1 = "shell pm list packages -U -u -i";
  const std::string try2 = "shell pm list packages -U -u";
  const std::string try3 = "shell pm list packages -U -u -i --user 0";
  const Case cases[] = {
      {{}, try1, kListing, "org.example.store", 10123},
      {{try1}, try2, "package:org.example.notes uid:10123\n", "", 10123},
      {{try1, try2}, try3, kListing, "org.example.store", 10123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.working);
    FakeDevice phone;
    for (const auto& r : c.refused) phone.On(r, A::Status(255, "Error: SecurityException"));
    phone.On(c.working, A::Ok(c.output)).Otherwise(A::Status(1));
    adb::ADB handle = phone.Handle();
    auto ps = adb::GetPackages(handle, true);
    ASSERT_TRUE(ps) << ps.error().message();
    ASSERT_FALSE(ps->empty());
    EXPECT_EQ((*ps)[0].Name, "org.example.notes");
    EXPECT_EQ((*ps)[0].Installer, c.installer);
    EXPECT_EQ((*ps)[0].UID, c.uid);
  }

  FakeDevice phone;
  phone.On(try1, A::Ok(kListing)).Otherwise(A::Status(1));
  adb::ADB handle = phone.Handle();
  auto ps = adb::GetPackages(handle, true);
  ASSERT_TRUE(ps);
  EXPECT_EQ(Names(*ps), (std::vector<std::string>{"org.example.notes", "android", "odd"}));
  EXPECT_EQ((*ps)[2].UID, 0) << "two uids are no number";
  EXPECT_EQ((*ps)[1].Installer, "null");

  FakeDevice none;
  none.Otherwise(A::Status(255, "Error"));
  adb::ADB h2 = none.Handle();
  auto failed = adb::GetPackages(h2, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to launch `pm list packages` command: exit status 255");
}

TEST(GetPackages, FilterFlagsFilesAndDigests) {
  ConsoleCapture capture;
  const std::string& console = capture.text;
  FakeDevice phone;
  phone.On("shell pm list packages -U -u -i", A::Ok(kListing))
      .On("shell pm list packages -d", A::Ok("package:android\npackage:gone\n"))
      .On("shell pm list packages -s", A::Status(1, "package:android\n"))  // failed, but printed
      .On("shell pm list packages -3", A::Cut("package:org.example.notes\npackage:andr"))
      .On("shell pm path 'org.example.notes'",
          A::Ok("package:/data/app/~~a==/org.example.notes-b==/base.apk\n"
                "package:/data/app/~~a==/org.example.notes-b==/split_en.apk\n"))
      .On("shell pm path 'android'", A::Ok("package:/system/framework/framework-res.apk"))
      .On("shell md5sum '/system/framework/framework-res.apk'",
          A::Ok("0123abcd  /system/framework/framework-res.apk"))
      .On("shell sha1sum '/system/framework/framework-res.apk'", A::Status(1))
      .On("shell sha256sum '/system/framework/framework-res.apk'", A::Ok("feed  x"))
      .On("shell sha512sum '/system/framework/framework-res.apk'", A::Ok("beef  x"))
      .Otherwise(A::Status(1));
  adb::ADB handle = phone.Handle();
  auto ps = adb::GetPackages(handle, false);
  ASSERT_TRUE(ps);
  const auto& notes = (*ps)[0];
  const auto& android = (*ps)[1];
  // -d ran to its end: true or false. -s failed after printing, and -3 was
  // cut: what they listed is true, the rest is unknown, and a cut last line
  // ("andr") is no name.
  using Flags = std::vector<std::optional<bool>>;
  EXPECT_EQ((Flags{android.Disabled, android.System, android.ThirdParty}),
            (Flags{true, true, std::nullopt}));
  EXPECT_EQ((Flags{notes.Disabled, notes.System, notes.ThirdParty}),
            (Flags{false, std::nullopt, true}));
  EXPECT_THAT(console, HasSubstr("WARNING: Failed to get packages filtered by `-s`: exit status 1: "
                                 "package:android; packages it did not list have `system` null"));
  EXPECT_THAT(console, HasSubstr("WARNING: Failed to get packages filtered by `-3`: output "
                                 "incomplete"));

  ASSERT_EQ(notes.Files.size(), 2u);
  EXPECT_EQ(notes.Files[1].Path, "/data/app/~~a==/org.example.notes-b==/split_en.apk");
  EXPECT_EQ(notes.Files[0].MD5, "") << "its digest commands failed";
  ASSERT_EQ(android.Files.size(), 1u);
  EXPECT_EQ(android.Files[0].MD5, "0123abcd");
  EXPECT_EQ(android.Files[0].SHA1, "");
  EXPECT_EQ(android.Files[0].SHA256, "feed");
  EXPECT_EQ(android.Files[0].SHA512, "beef");
  // A failed `pm path` leaves the package without files and is logged.
  EXPECT_TRUE((*ps)[2].Files.empty());
  EXPECT_THAT(console, HasSubstr("Failed to get file paths for package odd: exit status 1: "));

  // Fast mode: the paths without a single digest command.
  phone.keys.clear();
  auto fast = adb::GetPackages(handle, true);
  ASSERT_TRUE(fast);
  EXPECT_EQ((*fast)[0].Files.size(), 2u);
  for (const auto& k : phone.keys) EXPECT_THAT(k, ::testing::Not(HasSubstr("sum ")));
}

// Paths and digests of many packages in a few device commands; a package
// whose answer was cut off is asked alone, nothing is invented.
TEST(GetPackages, BatchedPathsAndDigests) {
  FakeDevice phone;
  phone
      .On("shell pm list packages -U -u -i",
          A::Ok("package:a installer=null uid:1\npackage:b installer=null uid:2\n"
                "package:c installer=null uid:3\n"))
      .On("shell for p in 'a' 'b' 'c'; do echo \"<<kestrel-pkg $p\"; pm path \"$p\" 2>&1; "
          "echo \">>kestrel-pkg $?\"; done",
          A::Cut("<<kestrel-pkg a\npackage:/data/app/a.apk\npackage:/data/app/a2.apk\n"
                 ">>kestrel-pkg 0\n<<kestrel-pkg b\nError: unknown package\n>>kestrel-pkg 1\n"
                 "<<kestrel-pkg c\npackage:/data/app/c-fake.apk\n"))
      .On("shell pm path 'c'", A::Ok("package:/data/app/c.apk"))
      .On("shell sha256sum '/data/app/c.apk'", A::Ok("5c5c  /data/app/c.apk"))
      .Otherwise(A::Status(1));
  // One command for the four tools; a line of one tool's answer is never
  // taken for another's.
  std::vector<std::string> scripts;
  AnswerDigests(phone,
                {{"md5sum", A::Status(1,
                                      "aa11  /data/app/a.apk\nmd5sum: /data/app/a2.apk: "
                                      "Permission denied")},
                 {"sha256sum", A::Ok("5a5a  /data/app/a.apk\n5b5b  /data/app/a2.apk")}},
                &scripts);
  adb::ADB handle = phone.Handle();
  ConsoleCapture console;
  auto ps = adb::GetPackages(handle, false);
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 3u);
  const auto& a = (*ps)[0];
  ASSERT_EQ(a.Files.size(), 2u);
  EXPECT_EQ(a.Files[0].MD5, "aa11");
  EXPECT_EQ(a.Files[1].MD5, "") << "unreadable for md5sum";
  EXPECT_EQ(a.Files[0].SHA256, "5a5a");
  EXPECT_EQ(a.Files[1].SHA256, "5b5b");
  EXPECT_TRUE((*ps)[1].Files.empty());
  EXPECT_THAT(console.text,
              HasSubstr("Failed to get file paths for package b: exit status 1: Error: unknown "
                        "package"));
  ASSERT_EQ((*ps)[2].Files.size(), 1u);
  EXPECT_EQ((*ps)[2].Files[0].Path, "/data/app/c.apk");
  EXPECT_EQ((*ps)[2].Files[0].SHA256, "5c5c");
  for (const auto& f : a.Files) EXPECT_EQ(f.SHA1 + f.SHA512, "") << "their tools printed nothing";
  // The paths are named once, for all four tools.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], HasSubstr("; set -- '/data/app/a.apk' '/data/app/a2.apk'; for d in "
                                    "md5sum sha1sum sha256sum sha512sum; do"));
  // Two listings (the second, of base paths, refused), one batch, c alone
  // (path and four digests), one batched digest command, three filters.
  EXPECT_EQ(phone.keys.size(), 2u + 1 + 5 + 1 + 3) << ::testing::PrintToString(phone.keys);
}

// A digest command cut short keeps the answers that arrived whole; the last
// line, which may name a file cut short, is not read.
TEST(GetPackages, CutDigestsKeepWhatArrived) {
  FakeDevice phone;
  phone
      .On("shell pm list packages -U -u -i",
          A::Ok("package:a installer=null uid:1\npackage:b installer=null uid:2\n"))
      .On("shell pm list packages -f -u",
          A::Ok("package:/data/app/a.apk2=a\npackage:/data/app/b.apk=b\n"))
      .Otherwise(A::Status(1));
  const std::string md5 = "aa11  /data/app/a.apk2\nbb22  /data/app/b.apk";
  const std::string sha1 = "1111  /data/app/b.apk\n2222  /data/app/a.apk2";
  // Everything up to the cut inside sha1sum's last line: "2222  /data/app/a.apk".
  std::vector<std::string> scripts;
  const std::string frames = "kestrel-digests-KESTREL-END-0123456789abcdef md5sum\n" + md5 +
                             "\nkestrel-digests-KESTREL-END-0123456789abcdef end 0\n"
                             "kestrel-digests-KESTREL-END-0123456789abcdef sha1sum\n";
  AnswerDigests(phone, {{"md5sum", A::Ok(md5)}, {"sha1sum", A::Ok(sha1)}}, &scripts,
                frames.size() + sha1.size() - 1);
  adb::ADB handle = phone.Handle();
  auto ps = adb::GetPackages(handle, false);
  ASSERT_TRUE(ps);
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(scripts[0].find("t=kestrel-digests-"), 0u);
  ASSERT_EQ(scripts[0].find(';'), frames.find(' ') + 2) << "the test's token has the real length";
  const auto& a = (*ps)[0].Files.at(0);
  const auto& b = (*ps)[1].Files.at(0);
  EXPECT_EQ(a.MD5, "aa11");
  EXPECT_EQ(b.MD5, "bb22");
  EXPECT_EQ(b.SHA1, "1111");
  EXPECT_EQ(a.SHA1, "") << "the cut line named /data/app/a.apk, not a.apk2";
  EXPECT_EQ(a.SHA256 + b.SHA256 + a.SHA512 + b.SHA512, "");
}

// Base paths from one listing (paths may hold "="), splits from one listing of
// the packages' own folders; a folder shared by several packages is listed
// for none of them.
TEST(GetPackages, PathsFromListings) {
  FakeDevice phone;
  phone
      .On("shell pm list packages -U -u -i",
          A::Ok("package:a installer=null uid:1\npackage:android installer=null uid:1000\n"
                "package:fw2 installer=null uid:1000\npackage:gone installer=null uid:5\n"))
      .On("shell pm list packages -f -u",
          A::Ok("package:/data/app/~~x==/a-y==/base.apk=a\n"
                "package:/system/framework/framework-res.apk=android\n"
                "package:/system/framework/fw2.apk=fw2\n"))
      .On("shell for d in '/data/app/~~x==/a-y=='; do for f in \"$d\"/split_*.apk; do [ -f "
          "\"$f\" ] && echo \"$f\"; done; done",
          A::Ok("/data/app/~~x==/a-y==/split_config.en.apk\n"))
      .On("shell for p in 'gone'; do echo \"<<kestrel-pkg $p\"; pm path \"$p\" 2>&1; echo "
          "\">>kestrel-pkg $?\"; done",
          A::Ok("<<kestrel-pkg gone\npackage:/data/app/gone/base.apk\n>>kestrel-pkg 0\n"))
      .Otherwise(A::Status(1));
  adb::ADB handle = phone.Handle();
  auto ps = adb::GetPackages(handle, true);
  ASSERT_TRUE(ps);
  auto paths = [&](size_t i) {
    std::vector<std::string> out;
    for (const auto& f : (*ps)[i].Files) out.push_back(f.Path);
    return out;
  };
  EXPECT_EQ(paths(0), (std::vector<std::string>{"/data/app/~~x==/a-y==/base.apk",
                                                "/data/app/~~x==/a-y==/split_config.en.apk"}));
  EXPECT_EQ(paths(1), std::vector<std::string>{"/system/framework/framework-res.apk"});
  EXPECT_EQ(paths(2), std::vector<std::string>{"/system/framework/fw2.apk"});
  EXPECT_EQ(paths(3), std::vector<std::string>{"/data/app/gone/base.apk"});
  for (const auto& k : phone.keys) EXPECT_FALSE(k.starts_with("shell pm path")) << k;
}

TEST(PackagesNaming, ExamplesCounterAndUnsafeNames) {
  testing::ScratchDir dir;
  Packages m;
  ASSERT_TRUE(m.InitStorage(dir.path()));
  fs::create_directories(dir / "apks");
  auto folder = acquisition::NewFolderStore(dir.path());
  auto local_name = [&](const std::string& name, const std::string& path) {
    AssignedNames assigned;
    return m.outputName(name, path, *folder, assigned);
  };
  // The name of the same file as an entry of an archive of its own.
  auto entry_name = [&](const std::string& name, const std::string& path) {
    testing::MemoryStore archive;
    AssignedNames assigned;
    return m.outputName(name, path, archive, assigned);
  };
  const std::string n = "org.example.notes";
  struct Case {
    std::string name, path, want;  // want: the base name, or "error: ..."
  };
  const Case cases[] = {
      {n, "/data/app/~~AbC==/org.example.notes-XyZ==/base.apk",
       "org.example.notes_org.example.notes-XyZ.apk"},
      {n, "/data/app/org.example.notes-XyZ==/base.apk", "org.example.notes_base.apk"},
      {n, "/system/app/Notes/Notes.apk", "org.example.notes.apk"},
      {n, "/data/app/x==/.apk", "org.example.notes.apk"},
      {n, "/data/app/x==/../../etc==/", "error: non-local APK path component: \"../../etc\""},
      {n, "/a==//etc/passwd", "error: non-local APK path component: \"/etc/passwd\""},
      {"../../evil", "/system/app/E.apk", "error: non-local APK basename: \"../../evil.apk\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto local = local_name(c.name, c.path);
    auto entry = entry_name(c.name, c.path);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(local);
      ASSERT_FALSE(entry);
      EXPECT_EQ("error: " + local.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(local && entry);
    EXPECT_EQ(*local, "apks/" + c.want);
    EXPECT_EQ(*entry, "apks/" + c.want);
  }
  auto bad_entry = entry_name("../x", "/a.apk");
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().message(), "non-local zip entry basename: \"../x.apk\"");

  // Names taken in the folder push the counter on; files on the disk do not
  // count for the archive.
  testing::WriteFile(dir / "apks/org.example.notes.apk", "earlier run");
  fs::create_directory(dir / "apks/org.example.notes_1.apk");
  EXPECT_EQ(*local_name(n, "/system/app/Notes/Notes.apk"), "apks/org.example.notes_2.apk");
  // Names given earlier in the run push it on too, in either store.
  testing::MemoryStore archive;
  AssignedNames assigned;
  EXPECT_EQ(*m.outputName(n, "/system/app/Notes/Notes.apk", archive, assigned),
            "apks/org.example.notes.apk");
  EXPECT_EQ(*m.outputName(n, "/system/app/Notes/Notes2.apk", archive, assigned),
            "apks/org.example.notes_1.apk");
  EXPECT_EQ(*entry_name(n, "/system/app/Notes/Notes.apk"), "apks/org.example.notes.apk");
}

// A store that counts the names it is asked about, answering from `inner`.
struct CountingStore : testing::MemoryStore {
  explicit CountingStore(const acquisition::Store& inner) : inner(inner) {}
  bool Streaming() const override { return inner.Streaming(); }
  Result<bool> Taken(const std::string& name) const override {
    ++asked;
    return inner.Taken(name);
  }
  const acquisition::Store& inner;
  mutable int asked = 0;
};

// A package name longer than a file name may be is shortened at once, not
// searched for among numbered names that can never exist; the short name
// stays unique and can be created.
TEST(PackagesNaming, OverlongNamesAreShortenedAfterOneLookup) {
  testing::ScratchDir dir;
  Packages m;
  ASSERT_TRUE(m.InitStorage(dir.path()));
  fs::create_directories(dir / "apks");
  auto folder = acquisition::NewFolderStore(dir.path());
  CountingStore counting(*folder);
  const std::string n = "org." + std::string(296, 'x');
  AssignedNames assigned;
  std::vector<std::string> names;
  for (const char* path : {"/system/app/X/X.apk", "/system/app/X/Y.apk"}) {
    SCOPED_TRACE(path);
    counting.asked = 0;
    auto name = m.outputName(n, path, counting, assigned);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(counting.asked, 1) << "one look-up for a name that is free";
    ASSERT_TRUE(name->starts_with("apks/" + n.substr(0, 150))) << *name;
    EXPECT_TRUE(name->ends_with(".apk")) << *name;
    EXPECT_LE(name->size() - 5, 200u) << *name;
    auto out = folder->Create(*name);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE((*out)->Close());
    names.push_back(*name);
  }
  EXPECT_NE(names[0], names[1]);
}

// Many files of one name (a phone may list one path again and again) take
// the numbered names in turn, each after at most two look-ups, never by
// searching from the first number again.
TEST(PackagesNaming, RepeatedNamesCostLookupsInProportion) {
  testing::ScratchDir dir;
  Packages m;
  ASSERT_TRUE(m.InitStorage(dir.path()));
  fs::create_directories(dir / "apks");
  testing::WriteFile(dir / "apks/org.example.notes_2.apk", "earlier run");
  auto folder = acquisition::NewFolderStore(dir.path());
  CountingStore counting(*folder);
  AssignedNames assigned;
  constexpr int kFiles = 300;
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    auto name =
        m.outputName("org.example.notes", "/system/app/Notes/Notes.apk", counting, assigned);
    ASSERT_TRUE(name) << name.error().message();
    names.insert(*name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(names.count("apks/org.example.notes_2.apk"), 0u) << "the earlier run's file";
  EXPECT_TRUE(names.contains("apks/org.example.notes_300.apk"));
  EXPECT_LE(counting.asked, kFiles + 1);
}

// A name whose status cannot be read is no free name and no taken one: the
// file is skipped with the reason, after one look-up.
TEST(PackagesNaming, ALookupThatFailsIsAnError) {
  testing::ScratchDir dir;
  Packages m;
  ASSERT_TRUE(m.InitStorage(dir.path()));
  testing::WriteFile(dir / "apks", "not a folder");
  auto folder = acquisition::NewFolderStore(dir.path());
  CountingStore counting(*folder);
  AssignedNames assigned;
  auto name = m.outputName("org.example.notes", "/system/app/Notes/Notes.apk", counting, assigned);
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().message(), HasSubstr("not a directory"));
  EXPECT_EQ(counting.asked, 1);

  // A name that no output may have (a NUL byte, which a look-up would cut
  // off and find the folder) is refused before any look-up.
  fs::remove(dir / "apks");
  fs::create_directories(dir / "apks");
  counting.asked = 0;
  auto nul =
      m.outputName(std::string("org\0x", 5), "/system/app/Notes/Notes.apk", counting, assigned);
  ASSERT_FALSE(nul);
  EXPECT_LE(counting.asked, 1);
}

// Signed APKs of the simulated phone's profile, three apps apart.
std::string ProfileApk(const std::string& path) {
  return testing::ReadFile(
      fs::path(PROFILE_APK).parent_path().parent_path().parent_path().parent_path() / path);
}

class PackagesModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PROFILE_APK)) << "build the devsim profile first (scripts/build)";
    phone_.File("/product/app/Chrome/Chrome.apk", ProfileApk("product/app/Chrome/Chrome.apk"))
        .File("/system/app/App/App.apk",
              ProfileApk("system/priv-app/TelephonyProvider/TelephonyProvider.apk"))
        .File("/system/app/App/Split.apk", ProfileApk("system/priv-app/Shell/Shell.apk"));
    for (const auto& [path, file] : phone_.files) ASSERT_GT(file.content.size(), 1000u) << path;
    phone_
        .On("shell pm list packages -U -u -i",
            A::Ok("package:com.android.chrome installer=com.android.vending uid:10160\n"
                  "package:org.example.app installer=null uid:10200\n"))
        .On("shell pm list packages -s", A::Ok("package:com.android.chrome\n"))
        .On("shell pm list packages -d", A::Ok(""))
        .On("shell pm list packages -3", A::Ok("package:org.example.app\n"))
        .On("shell pm path 'com.android.chrome'", A::Ok("package:/product/app/Chrome/Chrome.apk"))
        .On("shell pm path 'org.example.app'",
            A::Ok("package:/system/app/App/App.apk\npackage:/system/app/App/Split.apk"))
        .Otherwise(A::Status(1));
    adb_ = phone_.Handle();
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
    acq_.store = acquisition::NewFolderStore(dir_.path());
    ASSERT_TRUE(module_.InitStorage(dir_.path()));
  }
  nlohmann::json Json() { return nlohmann::json::parse(testing::ReadFile(dir_ / "packages.json")); }
  int Pulls() {
    int n = 0;
    for (const auto& k : phone_.keys) n += k.starts_with("exec-out cat ");
    return n;
  }
  // Copy `name` holds the bytes of the phone's `device_path`, and the hash
  // list will give their digest.
  void ExpectCopyOf(const std::string& name, const std::string& device_path) {
    SCOPED_TRACE(name);
    const std::string& bytes = phone_.files.at(device_path).content;
    EXPECT_TRUE(testing::ReadFile(dir_ / name) == bytes)
        << "the copy differs from the phone's file";
    acq_.store->Settle();
    const auto* entry = acq_.store->ledger().Find(name);
    ASSERT_NE(entry, nullptr);
    crypto::Sha256 digest;
    digest.Update(bytes);
    EXPECT_EQ(entry->sha256, digest.HexDigest());
    EXPECT_EQ(entry->bytes, bytes.size());
  }

  FakeDevice phone_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  testing::ScratchDir dir_;
  Packages module_;
};

TEST_F(PackagesModule, DoNotDownloadAnyListsEveryPackageAndAsksNothingMore) {
  console::ScriptedAnswers answers("3\n");  // a second question would meet the end of input
  phone_.On("shell pm list packages -d", A::Status(255, "Unknown option: -d"));
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 0);
  auto j = Json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["name"], "com.android.chrome");
  EXPECT_EQ(j[0]["system"], true);
  EXPECT_TRUE(j[0]["disabled"].is_null()) << "its listing was refused";
  EXPECT_EQ(j[1]["system"], false);
  EXPECT_EQ(j[1]["third_party"], true);
  EXPECT_EQ(j[1]["files"].size(), 2u);
  EXPECT_EQ(j[1]["files"][0]["local_name"], "");
  EXPECT_EQ(j[1]["files"][0]["certificate"]["ValidFrom"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j[1]["files"][0]["certificate"]["SerialNumber"].is_null());
}

TEST_F(PackagesModule, TrustedCopiesAreRemovedAndKeepTheirEntry) {
  module_.trusted = [](const apk::CertificateRecord&) { return true; };
  console::ScriptedAnswers answers("\n\n");  // All, then Yes
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 3);
  auto j = Json();
  for (const auto& p : j) {
    for (const auto& f : p["files"]) {
      EXPECT_EQ(f["verified_certificate"], true) << f;
      EXPECT_EQ(f["trusted_certificate"], true);
      EXPECT_EQ(f["certificate"]["Sha256"].get<std::string>().size(), 64u);
      EXPECT_EQ(f["error"], "");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "apks")) << "every trusted copy removed";
  // Removed through the store: the hash list names none of them.
  ASSERT_TRUE(acq_.store->WriteHashList());
  EXPECT_THAT(testing::ReadFile(dir_ / "hashes.csv"), ::testing::Not(HasSubstr("/apks/")));
}

// A trusted copy that cannot be removed is said, never reported removed;
// it stays in the hash list.
TEST_F(PackagesModule, ATrustedCopyThatCannotBeRemovedIsSaid) {
  // Each copy becomes a folder with a file in it once checked, which no
  // file removal takes away.
  module_.trusted = [&](const apk::CertificateRecord&) {
    for (const auto& e : fs::directory_iterator(dir_ / "apks")) {
      if (!e.is_regular_file()) continue;
      fs::path p = e.path();
      fs::remove(p);
      fs::create_directories(p / "in-the-way");
    }
    return true;
  };
  std::string console;
  log::Get().SetConsole([&](std::string_view line) { console += line; }, false);
  log::SetLogLevel(log::Level::kDebug);
  console::ScriptedAnswers answers("\n\n");  // All, then Yes
  auto ran = module_.Run(acq_, true);
  log::Get().SetConsole(nullptr, false);
  log::SetLogLevel(log::Level::kInfo);
  ASSERT_TRUE(ran);
  EXPECT_THAT(console, HasSubstr("ERROR: the trusted APK "));
  EXPECT_THAT(console, HasSubstr(" could not be removed: "));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("Trusted APK removed")));
}

// A copy made without tar goes through the store like any other: the hash
// list holds the digest of the bytes stored, and the certificate check
// reads what was stored, so a copy whose bytes were altered fails it.
TEST_F(PackagesModule, CopiesAreHashedAndCheckedAsStored) {
  std::string tampered = testing::ReadFile(PROFILE_APK);
  tampered[tampered.size() / 2] ^= 0x01;
  phone_.File("/system/app/App/App.apk", tampered).File("/system/app/App/Split.apk", tampered);
  console::ScriptedAnswers answers("2\nYes\n");
  module_.trusted = [](const apk::CertificateRecord&) { return true; };
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 2);
  auto j = Json();
  for (const auto& f : j[1]["files"]) {
    EXPECT_EQ(f["error"], "") << f;
    EXPECT_EQ(f["verified_certificate"], false) << f;
    EXPECT_EQ(f["trusted_certificate"], false) << "never removed";
    EXPECT_NE(f["certificate_error"], "");
    EXPECT_EQ(f["certificate"]["Sha256"].get<std::string>().size(), 64u) << "still read";
  }
  ASSERT_TRUE(acq_.store->WriteHashList());
  crypto::Sha256 digest;
  digest.Update(tampered);
  std::string hashes = testing::ReadFile(dir_ / "hashes.csv");
  for (const char* name : {"apks/org.example.app.apk", "apks/org.example.app_1.apk"}) {
    EXPECT_EQ(testing::ReadFile(dir_ / name), tampered);
    EXPECT_THAT(hashes, HasSubstr(dir_ / name + "," + digest.HexDigest() + "\n"));
  }
}

TEST_F(PackagesModule, NonSystemCopiesKeptWhenRemovalDeclinedOrUntrusted) {
  console::ScriptedAnswers answers("2\nNo\n");
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 2) << "only org.example.app's two files";
  ExpectCopyOf("apks/org.example.app.apk", "/system/app/App/App.apk");
  ExpectCopyOf("apks/org.example.app_1.apk", "/system/app/App/Split.apk");
  EXPECT_EQ(testing::ReadFile(dir_ / "apks/org.example.app.apk"),
            ProfileApk("system/priv-app/TelephonyProvider/TelephonyProvider.apk"));
  auto j = Json();
  EXPECT_EQ(j[0]["files"][0]["verified_certificate"], false) << "not downloaded";
  EXPECT_EQ(j[1]["files"][0]["verified_certificate"], true);
  EXPECT_EQ(j[1]["files"][1]["trusted_certificate"], false);
}

// A phone with tar: the same copies travel in one stream, none pulled alone.
TEST_F(PackagesModule, StreamedCopiesHoldThePhonesBytes) {
  phone_.tar = true;
  console::ScriptedAnswers answers("\nNo\n");  // All, keep every copy
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 0);
  ExpectCopyOf("apks/com.android.chrome.apk", "/product/app/Chrome/Chrome.apk");
  ExpectCopyOf("apks/org.example.app.apk", "/system/app/App/App.apk");
  ExpectCopyOf("apks/org.example.app_1.apk", "/system/app/App/Split.apk");
  for (const auto& p : Json()) {
    for (const auto& f : p["files"]) {
      EXPECT_EQ(f["verified_certificate"], true) << f;
      EXPECT_EQ(f["error"], "") << f;
    }
  }
}

// The status line of the copies, drawn on a screen of the test with a clock
// that moves a second each time it is read (so that no figure is held back
// by the redraw limit): each line drawn, in order.
class DrawnLines {
 public:
  explicit DrawnLines(Packages& module) {
    module.newProgress = [this](std::string label) {
      return std::make_unique<console::Progress>(
          std::move(label), &screen_, [this] { return now_ += std::chrono::seconds(1); });
    };
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& l : Split(screen_.str(), '\r')) {
      if (l.starts_with("\x1b[K") && l.size() > 3) lines.push_back(l.substr(3));
    }
    return lines;
  }
  // The counts "APK files: N/T" drawn, each change once.
  std::vector<std::string> Counts() const {
    std::vector<std::string> counts;
    for (const auto& l : Lines()) {
      std::string count = l.substr(0, l.find(' ', 11));
      if (counts.empty() || counts.back() != count) counts.push_back(count);
    }
    return counts;
  }

 private:
  StringWriter screen_;
  std::chrono::steady_clock::time_point now_{};
};

// The line counts the APK files as each one arrives, and the last count it
// shows is the whole. In one tar stream the counts move while the stream
// runs: the line that shows them holds the stream's bytes, and names the
// package whose file is arriving.
TEST_F(PackagesModule, TheLineCountsEachCopyAsItArrives) {
  phone_.tar = true;
  DrawnLines drawn(module_);
  console::ScriptedAnswers answers("\nNo\n");
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(drawn.Counts(), (std::vector<std::string>{"APK files: 0/3", "APK files: 1/3",
                                                      "APK files: 2/3", "APK files: 3/3"}));
  for (const auto& line : drawn.Lines()) {
    if (line.starts_with("APK files: 1/3") || line.starts_with("APK files: 2/3")) {
      EXPECT_THAT(line, ::testing::MatchesRegex("APK files: ./3 copied, [0-9.]+ (B|KiB), "
                                                "00:[0-9]+, (com.android.chrome|org.example.app)"))
          << "drawn while the stream runs";
    }
  }
  EXPECT_EQ(drawn.Lines().back().substr(0, 22), "APK files: 3/3 copied,");
}

// Without tar each file is copied alone: the count moves with each copy.
TEST_F(PackagesModule, TheLineCountsCopiesMadeOneByOne) {
  DrawnLines drawn(module_);
  console::ScriptedAnswers answers("2\nNo\n");
  ASSERT_TRUE(module_.Run(acq_, true));
  EXPECT_EQ(Pulls(), 2);
  EXPECT_EQ(drawn.Counts(),
            (std::vector<std::string>{"APK files: 0/2", "APK files: 1/2", "APK files: 2/2"}));
}

TEST_F(PackagesModule, FailedPullIsRecordedAndAnUnansweredQuestionStillStoresTheList) {
  FakeDevice phone;
  phone.On("shell pm list packages -U -u -i", A::Ok("package:a installer=null uid:1\n"))
      .On("shell pm path 'a'", A::Ok("package:/data/app/a.apk"))
      .Otherwise(A::Status(1));
  adb::ADB handle = phone.Handle();
  acq_.Adb = &handle;
  {
    console::ScriptedAnswers answers("1\n2\n");
    // The one copy failed: so did the module, which still stored the list.
    auto ran = module_.Run(acq_, true);
    ASSERT_FALSE(ran);
    EXPECT_FALSE(adb::IsIncomplete(ran.error()));
    EXPECT_THAT(ran.error().message(),
                ::testing::StartsWith("1 of 1 copies failed or were cut; the first: "
                                      "/data/app/a.apk: failed to pull APK"));
    auto f = Json()[0]["files"][0];
    // The device's tar and cat both failed: the error says why the copy is
    // missing, and nothing is stored under its name.
    EXPECT_EQ(f["error"],
              "failed to pull APK \"/data/app/a.apk\": failed to pull \"/data/app/a.apk\" to "
              "writer: exit status 1");
    EXPECT_FALSE(fs::exists(dir_ / "apks/a.apk"));
  }
  {
    // A copy cut in the middle leaves part of the file: it is kept, but not
    // under the name of a whole copy, and the failure is said.
    class CuttingDevice : public FakeDevice {
     public:
      kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                          const std::string& cwd) override {
        if (argv.size() == 4 && argv[1] == "exec-out" && argv[2] == "cat") {
          if (auto s = out->Write("partial"); !s) return s;
          return std::unexpected(adb::IncompleteError(7));
        }
        return FakeDevice::Run(argv, out, err, cwd);
      }
    } cutting;
    cutting.On("shell pm list packages -U -u -i", A::Ok("package:b installer=null uid:1\n"))
        .On("shell pm path 'b'", A::Ok("package:/data/app/b.apk"))
        .Otherwise(A::Status(1));
    adb::ADB h = cutting.Handle();
    acq_.Adb = &h;
    ConsoleCapture capture;
    console::ScriptedAnswers answers("1\n2\n");
    // Part of it arrived: the module is incomplete.
    auto ran = module_.Run(acq_, true);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(adb::IsIncomplete(ran.error()));
    EXPECT_FALSE(fs::exists(dir_ / "apks/b.apk"));
    EXPECT_EQ(testing::ReadFile(dir_ / "apks/b.apk.partial"), "partial");
    EXPECT_NE(acq_.store->ledger().Find("apks/b.apk.partial"), nullptr) << "one of the run's files";
    std::string error = Json()[0]["files"][0]["error"];
    EXPECT_THAT(error, ::testing::StartsWith("failed to pull APK \"/data/app/b.apk\": "));
    EXPECT_THAT(error, HasSubstr("output incomplete"));
    EXPECT_THAT(error, ::testing::EndsWith(" (7 bytes kept as " + dir_ / "apks/b.apk.partial)"));
    EXPECT_THAT(capture.text, HasSubstr("Failed to download APK /data/app/b.apk: " + error));
    ASSERT_EQ(acq_.run.not_copied.size(), 2u);
    EXPECT_EQ(acq_.run.not_copied[1].path, "/data/app/b.apk");
    acq_.Adb = &handle;
  }
  // An unanswered question names itself, copies nothing, and the package
  // list is stored all the same.
  struct Case {
    std::string answers, error;
  };
  const Case cases[] = {
      {"", "failed to make selection for download option: end of input"},
      {"1\n", "failed to make selection for remove option: end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    fs::remove(dir_ / "packages.json");
    size_t commands = phone.keys.size();
    console::ScriptedAnswers answers(c.answers);
    auto s = module_.Run(acq_, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    ASSERT_TRUE(fs::exists(dir_ / "packages.json"));
    EXPECT_EQ(Json()[0]["name"], "a");
    for (size_t i = commands; i < phone.keys.size(); ++i) {
      EXPECT_FALSE(phone.keys[i].starts_with("exec-out cat ")) << phone.keys[i];
    }
  }
}

// A package whose name is too long for a file name: its APK is copied
// under the shortened name, and run.json pairs that name with the device's.
TEST_F(PackagesModule, AnOverlongPackageNameIsStoredShortAndRecorded) {
  const std::string name = "org.example." + std::string(300, 'a');
  phone_
      .On("shell pm list packages -U -u -i",
          A::Ok("package:" + name + " installer=null uid:10200\n"))
      .On("shell pm list packages -s", A::Ok(""))
      .On("shell pm list packages -3", A::Ok("package:" + name + "\n"))
      .On("shell pm path '" + name + "'", A::Ok("package:/system/app/App/App.apk"));
  console::ScriptedAnswers answers("2\nNo\n");
  auto ran = module_.Run(acq_, true);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(acq_.run.renamed.size(), 1u);
  const auto& r = acq_.run.renamed[0];
  EXPECT_EQ(r.module, "packages");
  EXPECT_EQ(r.device_path, "/system/app/App/App.apk");
  EXPECT_TRUE(r.stored_name.starts_with("apks/org.example.aaa")) << r.stored_name;
  EXPECT_LE(r.stored_name.size(), 5u + 200u);
  ExpectCopyOf(r.stored_name, "/system/app/App/App.apk");
  EXPECT_EQ(Json()[0]["files"][0]["error"], "");
}

}  // namespace
}  // namespace kestrel::modules
