#include "adb/session.h"

#include <algorithm>
#include <optional>

#include "adb/adb.h"
#include "log/logger.h"
#include "platform/signals.h"
#include "util/strings.h"

namespace kestrel::adb {
namespace {

// The command's error text kept for a failure's message, as for a child.
constexpr size_t kErrorsKept = 16 * 1024;

// What the session's adb runs on the device: a shell that reads the
// requests from its standard input. "-T": no terminal (no echo, no line-end
// translation); adb refuses it for a device without the shell protocol,
// which could not keep the command's standard error apart anyway.
const std::vector<std::string> kSessionCommand = {"shell", "-T", "sh"};

// The most line feeds sent to have a command's pieces acknowledged (see
// RunInSession).
constexpr int kMostNudges = 16;

// The probe: one line on each stream, nothing else.
constexpr std::string_view kProbe = "echo out; echo err >&2";

std::string Shown(std::string_view text) {
  constexpr size_t kMost = 200;
  return Quote(text.substr(0, kMost)) + (text.size() > kMost ? "..." : "");
}

}  // namespace

ErrorEndScanner::ErrorEndScanner(const std::string& marker) : needle_("\n" + marker + "\n") {}

void ErrorEndScanner::Write(std::string_view data) {
  if (done_) return;
  const uint64_t window_start = seen_ - window_.size();
  window_.append(data);
  seen_ += data.size();
  size_t at = window_.find(needle_);
  // Everything before the end, up to the first kErrorsKept bytes.
  uint64_t end = at == std::string::npos ? seen_ : window_start + at;
  if (kept_.size() < kErrorsKept && end > kept_.size()) {
    uint64_t want = std::min<uint64_t>(end, kErrorsKept);
    kept_.append(window_, static_cast<size_t>(kept_.size() - window_start),
                 static_cast<size_t>(want - kept_.size()));
  }
  if (at != std::string::npos) {
    if (kept_.size() > end) kept_.resize(static_cast<size_t>(end));
    done_ = true;
    window_.clear();
    return;
  }
  if (window_.size() >= needle_.size()) window_.erase(0, window_.size() - (needle_.size() - 1));
}

std::string SessionRequest(std::string_view line, const std::string& marker, platform::Stderr err) {
  std::string r = "( eval " + shellQuote(line) + " ) </dev/null";
  if (err == platform::Stderr::kJoin) r += " 2>&1";
  // Each end in one write (the line feed inside the quotes): one packet
  // each on the way back.
  r += "\ns=$?;echo >&2 '\n" + marker + "';echo '\n" + marker + " '$s\n";
  return r;
}

SessionRunner::SessionRunner(CommandRunner& fallback) : fallback_(fallback) {}

SessionRunner::~SessionRunner() { Close(); }

void SessionRunner::Close() {
  if (!session_) return;
  // The device's shell ends at the end of its input; adb with it.
  session_->Close(std::chrono::seconds(1));
  session_.reset();
}

void SessionRunner::SetWatch(WatchSettings settings) {
  fallback_.SetWatch(settings);
  CommandRunner::SetWatch(std::move(settings));
}

Status SessionRunner::Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                          const std::string& cwd) {
  const size_t at = CommandIndex(argv);
  bool in_session = at + 1 < argv.size() && argv[at] == "shell" && cwd.empty() &&
                    !argv[at + 1].starts_with('-') && !busy_ && !gave_up_ &&
                    !platform::Interrupted();
  for (size_t i = at + 1; in_session && i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) in_session = false;
  }
  if (!in_session) {
    // The session goes before the server it runs on.
    if (CommandWord(argv) == "kill-server") Close();
    ++counts_.handed_on;
    return fallback_.Run(argv, out, err, cwd);
  }
  if (SessionFor(argv) == nullptr) {
    ++counts_.handed_on;
    return fallback_.Run(argv, out, err, cwd);
  }
  std::string line = argv[at + 1];
  for (size_t i = at + 2; i < argv.size(); ++i) line += " " + argv[i];
  busy_ = true;
  Status s = RunInSession(line, out, err, ChildWatch(argv, "", watch(), nullptr), nullptr);
  busy_ = false;
  ++counts_.in_session;
  return s;
}

Status SessionRunner::RunInSession(const std::string& line, Writer* out, platform::Stderr err,
                                   const platform::Watch& watch, std::string* errors) {
  // Standard error joins the output only where the output is kept.
  if (out == nullptr) err = platform::Stderr::kDiscard;
  const std::string marker = NewMarker();
  std::optional<CountingWriter> refusal;
  if (out != nullptr) refusal.emplace(out);
  TrailerScanner scanner(refusal ? &*refusal : nullptr, marker);
  ErrorEndScanner err_end(marker);
  const std::string request = SessionRequest(line, marker, err);
  platform::SessionProcess::Exchange x;
  x.input = request;
  x.done = [&] { return scanner.done() && err_end.done(); };
  // The adb server hands what the device sends to the adb client in
  // writes on a TCP socket: a write smaller than a segment (64 KiB on the
  // loopback, so nearly every piece of an answer) waits for the
  // acknowledgement of the one before, which the client delays by some
  // 40 ms as it has nothing to send, so a command's pieces (its output, the
  // two ends) would cost 40 ms each. After each piece, a line feed (an
  // empty line to the device's shell, whose commands read /dev/null) gives
  // the client something to send, and the acknowledgement goes with it.
  x.out = [&](std::string_view d) { return scanner.Write(d); };
  x.err = [&](std::string_view d) { err_end.Write(d); };
  // A few per command: a shell that echoes its input must not keep the
  // exchange going. (An answer of more pieces may wait once at its end.)
  int nudges = 0;
  x.more = [&]() -> std::string {
    if (nudges == kMostNudges) return {};
    ++nudges;
    return "\n";
  };
  Status talked = session_->Talk(x, watch);
  ended_ = !talked && platform::IsEnded(talked.error());
  if (errors != nullptr) *errors = err_end.text();
  auto refused = [&]() -> const Status* {
    return refusal && !refusal->refused() ? &refusal->refused() : nullptr;
  };
  if (!talked) {
    // The session is gone whatever ended the exchange.
    Status adb_status = session_->ExitStatus();
    session_.reset();
    if (const Status* r = refused()) return *r;
    if (platform::IsEnded(talked.error())) {
      Error cut = scanner.Cut(WithWords(adb_status, err_end.text()));
      if (const Status* r = refused()) return *r;
      return std::unexpected(cut);
    }
    // Stopped (interrupt, stall limit): what arrived is evidence like a cut's.
    (void)scanner.Flush();
    if (const Status* r = refused()) return *r;
    return std::unexpected(
        StoppedError(talked.error(), "shell", CommandKind::kDevice, scanner.received()));
  }
  if (!scanner.after().empty()) {
    // Output after the end of a command cannot be told from the next one's:
    // the next command gets a new session.
    log::Debugf(
        "The device shell session sent {} bytes after the end of a command; starting a "
        "new one",
        scanner.after().size());
    session_.reset();
  }
  if (scanner.status() != 0) {
    return WithWords(Failf("exit status {}", scanner.status()), err_end.text());
  }
  return {};
}

platform::SessionProcess* SessionRunner::SessionFor(const std::vector<std::string>& argv) {
  std::vector<std::string> prefix(argv.begin(),
                                  argv.begin() + static_cast<long>(CommandIndex(argv)));
  if (session_ && prefix == prefix_ && session_->Alive()) return session_.get();
  Close();
  std::vector<std::string> command = prefix;
  command.insert(command.end(), kSessionCommand.begin(), kSessionCommand.end());
  auto started = platform::SessionProcess::Start(command);
  if (!started) {
    gave_up_ = true;
    log::Debugf(
        "The device shell session cannot start ({}); every device command runs as its own "
        "adb process",
        started.error());
    return nullptr;
  }
  session_ = std::move(*started);
  prefix_ = prefix;
  platform::Watch probe_watch;
  probe_watch.stall_after = probe_timeout_;
  StringWriter out;
  std::string errors;
  Status s =
      RunInSession(std::string(kProbe), &out, platform::Stderr::kDiscard, probe_watch, &errors);
  // adb may say something of its own first (a server it starts); the
  // command's output must be exactly its own, on its own stream.
  if (s && session_ && out.str() == "out\n" && errors.ends_with("err\n")) {
    ++counts_.sessions;
    log::Debug("Started a device shell session for the small device commands");
    return session_.get();
  }
  if (!s && ended_ && out.str().empty()) {
    // adb ended at once (a device gone or not yet back): this command runs
    // as its own process and says why; the next one tries a session again.
    log::Debugf(
        "The device shell session ended before it answered ({}); the command runs as its "
        "own adb process",
        s.error());
    Close();
    return nullptr;
  }
  gave_up_ = true;
  log::Debugf(
      "The device shell session did not answer as expected ({}); every device command "
      "runs as its own adb process from now on",
      !s ? s.error().message()
         : fmt::format("output {}, errors {}", Shown(out.str()), Shown(errors)));
  Close();
  return nullptr;
}

}  // namespace kestrel::adb
