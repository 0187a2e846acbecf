// The examiner's signature over what the run made, by OpenSSH: the
// signature files are those of `ssh-keygen -Y sign -n file`, checked with
// `ssh-keygen -Y verify` on any workstation, without kestrel.
//
// The key is unlocked once, at the start, before any question: a private
// ssh-agent (its socket in a 0700 folder of this run's own) takes the key
// with `ssh-add`, which asks for a passphrase on the terminal (or through
// SSH_ASKPASS) when the key has one; at the end `ssh-keygen` signs with the
// public half through that agent. kestrel never reads the private key or
// the passphrase, and writes neither anywhere. The agent ends with Stop,
// and, should this program die, by itself: its command (`cat`) reads a pipe
// that only this program holds open, and an agent whose command ended
// exits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/session_process.h"
#include "util/error.h"

namespace kestrel::acquisition {

class Signer {
 public:
  // Starts the agent, adds the OpenSSH Ed25519 private key `key_path` and
  // proves that it signs. Errors say why the key cannot be used.
  static Result<std::unique_ptr<Signer>> Start(const std::string& key_path);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The signature (namespace "file") of `data`.
  Result<std::string> Sign(std::string_view data);
  // Signs the file at `path` (read by ssh-keygen, streamed) into
  // "<path>.sig", which must not exist yet.
  Status SignFile(const std::string& path);
  // "ssh-ed25519 AAAA... comment", the key's public half.
  const std::string& public_key() const { return public_key_; }
  // Ends the agent and removes its folder. Safe to call more than once.
  void Stop();

 private:
  Signer() = default;
  std::vector<std::string> Env() const;
  platform::ChildIo Io(std::string input = "", bool own_input = false) const;

  std::string folder_;
  std::string socket_;
  std::string public_key_path_;
  std::string public_key_;
  std::unique_ptr<platform::SessionProcess> agent_;
  int agent_pid_ = 0;  // the agent itself (agent_ runs its command)
};

}  // namespace kestrel::acquisition
