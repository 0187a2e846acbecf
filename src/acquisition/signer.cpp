/*
 * Signs data and files by running the OpenSSH tools against a private ssh-agent that holds the
 * unlocked key. Start brings up the agent in a temporary folder, loads the key, writes its public
 * half beside the socket and makes a trial signature. Sign and SignFile then pass ssh-keygen that
 * public file, and the socket in the environment leads it to the private half. Stop undoes all
 * this in order, and the destructor calls it, so a Start that fails midway is cleaned up too.
 */
#include "acquisition/signer.h"

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

// What an OpenSSH tool said on standard error, on one line.
std::string Said(const platform::ChildAnswer& a) {
  std::string text(TrimSpace(a.err));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // A tool that failed silently is described by its status error instead, so the message is not
  // left blank.
  if (text.empty()) return a.status ? "no answer" : a.status.error().message();
  return text;
}

// Lstat does not follow links, so a dangling link counts as existing; a failed lookup counts as
// absent.
bool Exists(const std::string& path) { return platform::Lstat(path).has_value(); }

}  // namespace

std::vector<std::string> Signer::Env() const { return {"SSH_AUTH_SOCK=" + socket_}; }

platform::ChildIo Signer::Io(std::string input, bool own_input) const {
  platform::ChildIo io;
  io.input = std::move(input);
  io.own_input = own_input;
  // Points the tools at this run's agent rather than one the user may already have running.
  io.env = Env();
  return io;
}

Result<std::unique_ptr<Signer>> Signer::Start(const std::string& key_path) {
  auto st = platform::Stat(key_path);
  if (!st) return Wrap(st.error(), "cannot read the signing key");
  if (!S_ISREG(st->st_mode)) return Failf("the signing key {} is not a file", key_path);
  if (platform::LookPath("ssh-agent").empty() || platform::LookPath("ssh-add").empty() ||
      platform::LookPath("ssh-keygen").empty()) {
    return Fail("signing needs OpenSSH's ssh-agent, ssh-add and ssh-keygen (openssh-client)");
  }
  // From here each early return destroys `s`, whose Stop ends whatever was started and removes the
  // folder.
  std::unique_ptr<Signer> s(new Signer());
  auto folder = platform::MakeTempDir("kestrel-sign-");
  if (!folder) return std::unexpected(folder.error());
  s->folder_ = *folder;
  s->socket_ = platform::JoinPath(s->folder_, "agent");
  s->public_key_path_ = platform::JoinPath(s->folder_, "key.pub");

  auto agent = platform::SessionProcess::Start({"ssh-agent", "-a", s->socket_, "cat"});
  if (!agent) return Wrap(agent.error(), "failed to start ssh-agent");
  s->agent_ = std::move(*agent);
  // Waits up to about five seconds (500 times 10 ms) for the socket, which the tools need to reach
  // the agent.
  for (int i = 0; i < 500 && !Exists(s->socket_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!Exists(s->socket_)) return Fail("ssh-agent did not start");
  // The agent tells its command (cat, our child) its process id, so that
  // Stop can end it at once.
  std::string environ_path = fmt::format("/proc/{}/environ", s->agent_->pid());
  // A process id that is not found in time is no error: agent_pid_ stays 0 and Stop skips the
  // direct termination.
  for (int i = 0; i < 500 && s->agent_pid_ <= 0; ++i) {
    if (auto env = platform::ReadFile(environ_path); env) {
      for (const auto& entry : Split(*env, '\0')) {
        if (!entry.starts_with("SSH_AGENT_PID=")) continue;
        std::string_view digits = std::string_view(entry).substr(14);
        int pid = 0;
        // A character that is no digit makes the value negative, and later digits keep it so:
        // "1x9" goes 1, -1, -1 and is rejected below.
        for (char c : digits) pid = c >= '0' && c <= '9' ? pid * 10 + (c - '0') : -1;
        if (pid > 0) s->agent_pid_ = pid;
      }
    }
    if (s->agent_pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // ssh-add asks for the passphrase itself, on the terminal.
  auto added = platform::RunWith({"ssh-add", "-q", "--", key_path}, s->Io("", true));
  if (!added.status) return Failf("the key {} could not be unlocked: {}", key_path, Said(added));
  auto listed = platform::RunWith({"ssh-add", "-L"}, s->Io());
  if (!listed.status) return Failf("the key {} is not in the agent: {}", key_path, Said(listed));
  std::string pub(TrimSpace(listed.out));
  // The agent was started empty, so the first line is taken as the key just added.
  if (pub.find('\n') != std::string::npos) pub = pub.substr(0, pub.find('\n'));
  if (!pub.starts_with("ssh-ed25519 ")) {
    return Failf("the key {} is not an Ed25519 key ({})", key_path, pub.substr(0, pub.find(' ')));
  }
  s->public_key_ = pub;
  // ssh-keygen is given this file as its key; finding a public key there, it asks the agent for
  // the signature.
  if (auto w = platform::WriteFile(s->public_key_path_, pub + "\n", 0600); !w) {
    return std::unexpected(w.error());
  }
  // Proven now, so that the end of the run cannot find the key unusable.
  if (auto proof = s->Sign("kestrel"); !proof) return std::unexpected(proof.error());
  return s;
}

Result<std::string> Signer::Sign(std::string_view data) {
  if (!agent_) return Fail("the signing agent has ended");
  // With no file named, ssh-keygen signs its standard input and prints the signature on standard
  // output.
  auto signed_ =
      platform::RunWith({"ssh-keygen", "-q", "-Y", "sign", "-f", public_key_path_, "-n", "file"},
                        Io(std::string(data)));
  if (!signed_.status || !signed_.out.starts_with("-----BEGIN SSH SIGNATURE-----")) {
    return Failf("ssh-keygen could not sign: {}", Said(signed_));
  }
  return signed_.out;
}

Status Signer::SignFile(const std::string& path) {
  if (!agent_) return Fail("the signing agent has ended");
  // Refused beforehand, so that the check after the run shows a signature this call made, not an
  // older one.
  if (Exists(path + ".sig")) return Failf("{}.sig exists already", path);
  auto signed_ = platform::RunWith(
      {"ssh-keygen", "-q", "-Y", "sign", "-f", public_key_path_, "-n", "file", "--", path}, Io());
  if (!signed_.status || !Exists(path + ".sig")) {
    return Failf("ssh-keygen could not sign: {}", Said(signed_));
  }
  return {};
}

void Signer::Stop() {
  if (agent_) {
    // The key leaves the agent at once, whatever happens next.
    (void)platform::RunWith({"ssh-add", "-D"}, Io());
    agent_->Close(std::chrono::milliseconds(500));
    agent_.reset();
    // Only the agent this run started: its command line names our socket.
    if (agent_pid_ > 0) {
      auto cmdline = platform::ReadFile(fmt::format("/proc/{}/cmdline", agent_pid_));
      // The process id may have passed to another process by now, so both the program name and the
      // socket path must match.
      if (cmdline && cmdline->starts_with("ssh-agent") &&
          cmdline->find(socket_) != std::string::npos) {
        platform::Terminate(agent_pid_);
      }
    }
    // The agent removes its socket as it exits; up to about two seconds are allowed, since the
    // folder must be empty to be removed.
    for (int i = 0; i < 200 && Exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Outside the agent_ branch, so that a folder made before the agent failed to start is removed
  // as well; clearing the name makes a second Stop do nothing.
  if (!folder_.empty()) {
    (void)platform::Remove(public_key_path_);
    (void)platform::RemoveDir(folder_);
    folder_.clear();
  }
}

Signer::~Signer() { Stop(); }

}  // namespace kestrel::acquisition
