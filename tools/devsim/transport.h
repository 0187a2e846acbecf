// The device end of one adb transport (one TCP connection from an adb
// server): the CNXN/AUTH handshake, and the streams that OPEN creates.
//
// One reader thread per connection parses packets; every stream has a thread
// of its own that pumps data between its device process and the link. A
// stream sends its next WRTE only after the host's OKAY for the previous one,
// and acknowledges the host's WRTE only once its process took the bytes, so
// neither side ever queues more than one payload per stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "options.h"
#include "sandbox.h"

namespace devsim {

// What every connection shares: the switches, the sandbox and the banner.
struct Device {
  const Config* config;
  const Sandbox* sandbox;
  std::string banner;  // the CNXN payload
};

class Stream;

class Connection {
 public:
  Connection(int fd, const Device& device);
  ~Connection();

  // Serves the link until it ends; returns once every stream has finished.
  void Run();

  // Sends one packet; payload = a then b. False once the link is gone.
  bool Send(uint32_t command, uint32_t arg0, uint32_t arg1, const void* a = nullptr,
            size_t a_len = 0, const void* b = nullptr, size_t b_len = 0);
  // Cuts the link at once (fault injection, fatal protocol errors).
  void Drop();

  uint32_t max_payload() const { return max_payload_; }
  const Device& device() const { return device_; }
  void StreamFinished(uint32_t local_id);

 private:
  bool ReadPacket(struct Header& h, std::string& payload);
  void HandleOpen(uint32_t remote_id, std::string service);
  void SendToken();
  void Throttle(size_t bytes);

  int fd_;
  const Device& device_;
  std::mutex write_mu_;
  std::atomic<bool> dead_{false};
  uint32_t peer_version_ = 0;
  uint32_t max_payload_ = 4096;
  bool online_ = false;

  std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_ = 1;

  std::mutex rate_mu_;
  double rate_clock_ = 0;  // seconds (steady clock) when the link is free again
};

}  // namespace devsim
