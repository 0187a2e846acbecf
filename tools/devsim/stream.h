// One open stream of a connection: the device process that serves it and the
// pump between that process and the link.
//
// A stream sends its next WRTE only after the host's OKAY for the previous
// one, and acknowledges the host's WRTE only once its process took the bytes.
// The host's packets arrive on the connection's reader thread (OnOkay, OnData,
// OnClose); the pump runs on a thread of the stream's own (Start).
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service.h"
#include "transport.h"

namespace devsim {

class Stream {
 public:
  Stream(Connection& conn, uint32_t local, uint32_t remote, ServiceSpec spec);
  ~Stream();

  // Serves the stream on a thread of its own, which tells the connection
  // (StreamFinished) when it is done.
  void Start(std::shared_ptr<Stream> self);

  void OnOkay();
  void OnData(std::string data);
  void OnClose();

 private:
  void Wake();
  void ClearWake();
  bool Closed();
  // Waits for nothing but the host's CLSE (the hang fault).
  void WaitClose();

  // The steps of Run: start the process, pump until its outputs end, the
  // host closes the stream or the link fails, then finish (the exit status
  // under shell,v2, CLSE).
  void Run();
  void Pump(bool& host_closed, bool& link_ok);
  void Finish(bool host_closed, bool link_ok);

  // Once the process took all of the host's last payload: acknowledges it
  // and takes the next. True when the pump should look again at once.
  bool NextInput();
  // Writes what the process will take of the host's input.
  void FeedInput();
  // Sends one WRTE from the first output in `fds` that has data, or drops
  // an output that ended. False once the link is gone.
  bool SendOutput(const std::vector<pollfd>& fds, int in_index, std::vector<char>& buf);

  // Sends one WRTE (v2: with a shell packet header) and marks the stream as
  // waiting for the host's OKAY. Applies the drop fault.
  bool Write(uint8_t shell_id, const char* data, size_t n);
  // Write() for n bytes that wait in the pipe fd.
  bool Splice(uint8_t shell_id, int fd, size_t n);
  // Waits until pid ends (true) or the host closes the stream (false).
  bool WaitForExitOrClose(pid_t pid);
  // Waits until the host acknowledged the last WRTE; false when closed.
  bool WaitOkay();
  // Pulls the next host payload into stdin_buf_; v2 payloads are unframed.
  void TakeInput();
  // "ROWSxCOLS,XPIXELSxYPIXELS", as the adb client sends it.
  void Resize(const std::string& text);

  Connection& conn_;
  const uint32_t local_, remote_;
  const ServiceSpec spec_;
  int event_ = -1;

  std::mutex mu_;
  bool awaiting_okay_ = false;
  bool closed_ = false;
  std::deque<std::string> inbox_;

  ServiceProcess proc_;
  std::string stdin_buf_;
  size_t stdin_off_ = 0;
  std::string v2_in_;
  bool need_okay_ = false;
  size_t okay_bytes_ = 0;  // size of the host packet that need_okay_ answers
  bool close_stdin_after_ = false;
  bool hung_ = false;  // the fault.hang text came on the input: no more output
  uint64_t sent_ = 0;
  bool cut_short_ = false;  // the short fault ended the output: CLSE, the link stays
};

}  // namespace devsim
