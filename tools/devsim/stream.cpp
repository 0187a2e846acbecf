/*
 * Carries bytes between one device process and the host. The connection's reader thread leaves
 * OKAYs, payloads and closes in fields under mu_ and signals event_; the stream's own thread polls
 * that eventfd beside the process's descriptors. Run starts the process, Pump takes turns between
 * input and output, and Finish reaps the process and closes the stream towards the host. Fields
 * not under mu_, such as proc_ and stdin_buf_, belong to the stream's thread alone.
 */
#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "protocol.h"
#include "shell_service.h"
#include "sync_service.h"

namespace devsim {
namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Signals the whole group first, so that children of the shell die too, then the pid itself in
// case it leads no group. Call it before WaitExit has reaped the pid.
void KillGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

}  // namespace

Stream::Stream(Connection& conn, uint32_t local, uint32_t remote, ServiceSpec spec)
    : conn_(conn), local_(local), remote_(remote), spec_(std::move(spec)) {
  event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Stream::~Stream() {
  if (event_ >= 0) close(event_);
}

// The captured pointer keeps the stream alive until its thread ends, even after StreamFinished has
// erased the connection's own reference. The connection may stop waiting after that call, so
// nothing later on this thread may use conn_.
void Stream::Start(std::shared_ptr<Stream> self) {
  std::thread([self] {
    self->Run();
    self->conn_.StreamFinished(self->local_);
  }).detach();
}

void Stream::OnOkay() {
  {
    std::lock_guard lock(mu_);
    awaiting_okay_ = false;
  }
  Wake();
}

void Stream::OnData(std::string data) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(data));
  }
  Wake();
}

void Stream::OnClose() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Wake();
}

// Adds one to the eventfd's counter. Several wakes before a read merge into one, so the woken
// thread must look at the state under mu_ and not count events.
void Stream::Wake() {
  uint64_t one = 1;
  if (write(event_, &one, sizeof one) < 0) {
  }
}

void Stream::ClearWake() {
  uint64_t v;
  if (read(event_, &v, sizeof v) < 0) {
  }
}

bool Stream::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// A close that lands between the Closed() check and poll leaves event_ readable, so it is not
// missed.
void Stream::WaitClose() {
  while (!Closed()) {
    pollfd p{event_, POLLIN, 0};
    poll(&p, 1, -1);
    ClearWake();
  }
}

void Stream::Run() {
  const Device& dev = conn_.device();
  const Faults& faults = dev.config->faults;
  if (faults.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  // A hanging command is never started: the host already has its OKAY for the OPEN, but gets
  // neither output nor CLSE.
  if (!faults.hang.empty() && spec_.command.find(faults.hang) != std::string::npos) {
    WaitClose();
    return;
  }
  proc_ = spec_.kind == Kind::kSync ? StartSync(*dev.sandbox) : StartShell(*dev.sandbox, spec_);
  if (proc_.pid < 0) {
    for (auto& o : proc_.outs) close(o.fd);
    if (proc_.in_fd >= 0) close(proc_.in_fd);
    conn_.Send(kCmdClse, local_, remote_);
    return;
  }
  // A process that stops reading its input must not stall the thread that also drains its output.
  // For a terminal or sync, in_fd is a dup of the output descriptor and shares this flag, so
  // SendOutput has to expect EAGAIN.
  if (proc_.in_fd >= 0) SetNonBlocking(proc_.in_fd);
  bool host_closed = false;
  bool link_ok = true;
  Pump(host_closed, link_ok);
  Finish(host_closed, link_ok);
}

void Stream::Pump(bool& host_closed, bool& link_ok) {
  // The shell header counts towards the packet's payload, so under shell,v2 the data gets that
  // much less.
  size_t room = conn_.max_payload() - (spec_.kind == Kind::kShellV2 ? kShellHeader : 0);
  // A slow link delivers its bytes as they go, not a whole packet after
  // seconds of nothing: on a rate-limited link a packet holds about an
  // eighth of a second of it.
  if (const uint64_t rate = conn_.device().config->faults.rate; rate != 0) {
    // With ample room, a rate of 80000 gives packets of 10000 bytes, while 8000 would give 1000
    // and is raised to 4096. The inner min keeps the lower bound from passing the upper one, which
    // clamp requires.
    room = std::clamp<size_t>(rate / 8, std::min<size_t>(room, 4096), room);
  }
  std::vector<char> buf(room);
  while (!proc_.outs.empty()) {
    bool can_send;
    {
      std::lock_guard lock(mu_);
      host_closed = closed_;
      can_send = !awaiting_okay_ && !hung_;
    }
    if (host_closed) break;
    // New input is taken only when the last payload is fully written or dropped. That delays its
    // OKAY and so holds the host back to the pace of the process.
    if (stdin_off_ >= stdin_buf_.size() && NextInput()) continue;

    std::vector<pollfd> fds;
    fds.push_back({event_, POLLIN, 0});
    // While an OKAY is outstanding the outputs stay out of the poll set; a readable one would
    // otherwise make poll return at once, again and again.
    if (can_send) {
      for (auto& o : proc_.outs) fds.push_back({o.fd, POLLIN, 0});
    }
    int in_index = -1;
    if (proc_.in_fd >= 0 && stdin_off_ < stdin_buf_.size()) {
      in_index = int(fds.size());
      fds.push_back({proc_.in_fd, POLLOUT, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) ClearWake();
    if (in_index >= 0 && fds[size_t(in_index)].revents) FeedInput();
    if (!can_send) continue;
    link_ok = SendOutput(fds, in_index, buf);
    if (!link_ok) break;
  }
}

bool Stream::NextInput() {
  const Faults& faults = conn_.device().config->faults;
  stdin_buf_.clear();
  stdin_off_ = 0;
  // The request to close may have come in the same payload as the last input bytes. Those have
  // been dealt with by the time Pump calls again, so the close cuts nothing off.
  if (close_stdin_after_ && proc_.in_fd >= 0 && spec_.kind != Kind::kSync) {
    close(proc_.in_fd);
    proc_.in_fd = -1;
  }
  if (need_okay_) {
    // The rate limit holds for what the host sends too (push).
    need_okay_ = false;
    conn_.Throttle(okay_bytes_);
    conn_.Send(kCmdOkay, local_, remote_);
  }
  TakeInput();
  // Input that arrives after the process's input was closed is discarded but still acknowledged,
  // so the host does not wait forever.
  if (!stdin_buf_.empty() && proc_.in_fd < 0) stdin_buf_.clear();
  // A command written to a shell's input hangs like a service's own.
  hung_ = hung_ || (!faults.hang.empty() && spec_.kind != Kind::kSync &&
                    stdin_buf_.find(faults.hang) != std::string::npos);
  // A payload without input bytes, such as a lone window size or part of a frame, leaves nothing
  // to poll for. Pump then comes straight back and the OKAY goes out.
  return need_okay_ && stdin_buf_.empty();  // acknowledge at once
}

void Stream::FeedInput() {
  ssize_t n = write(proc_.in_fd, stdin_buf_.data() + stdin_off_, stdin_buf_.size() - stdin_off_);
  if (n > 0) {
    stdin_off_ += size_t(n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // The process stopped reading: drop what it will never take.
    stdin_off_ = stdin_buf_.size();
    if (spec_.kind != Kind::kSync) {
      close(proc_.in_fd);
      proc_.in_fd = -1;
    }
  }
}

bool Stream::SendOutput(const std::vector<pollfd>& fds, int in_index, std::vector<char>& buf) {
  const Faults& faults = conn_.device().config->faults;
  auto& outs = proc_.outs;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (int(i) == in_index || !fds[i].revents) continue;
    // Looked up by descriptor, not by index, because an erase earlier in this loop shifts the
    // entries of outs.
    auto it = std::find_if(outs.begin(), outs.end(),
                           [&](const ServiceProcess::Out& o) { return o.fd == fds[i].fd; });
    if (it == outs.end()) continue;
    // Bulk output moves from the pipe to the socket without passing
    // through this process (the drop fault counts bytes, so it reads).
    int avail = 0;
    // The packet's header states the length before the data follows, so the number of bytes
    // waiting in the pipe must be known first.
    if (it->pipe && !faults.drop_after && !faults.short_after && conn_.CanSplice() &&
        ioctl(it->fd, FIONREAD, &avail) == 0 && avail > 0) {
      return Splice(it->id, it->fd, std::min(size_t(avail), buf.size()));
    }
    ssize_t n = read(it->fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // An error counts as the end of the output too: a terminal's master reports EIO, not end of
    // file, once its other side is closed.
    if (n <= 0) {
      close(it->fd);
      outs.erase(it);
      continue;
    }
    return Write(it->id, buf.data(), size_t(n));  // one WRTE in flight at a time
  }
  return true;
}

void Stream::Finish(bool host_closed, bool link_ok) {
  const pid_t pid = proc_.pid;
  if (host_closed || !link_ok) KillGroup(pid);
  for (auto& o : proc_.outs) close(o.fd);
  proc_.outs.clear();
  if (proc_.in_fd >= 0) close(proc_.in_fd);
  proc_.in_fd = -1;
  // The process may outlive its output (it closed or redirected it); the
  // host may give up on it meanwhile.
  if (!host_closed && link_ok) host_closed = !WaitForExitOrClose(pid);
  if (host_closed) KillGroup(pid);
  int status = WaitExit(pid);
  // Write returned false for the short fault, so link_ok is false here and the process was killed
  // above. The link still works, so CLSE must go out before the check below returns.
  if (cut_short_ && !host_closed) {
    conn_.Send(kCmdClse, local_, remote_);
    return;
  }
  if (host_closed || !link_ok) return;
  if (need_okay_) conn_.Send(kCmdOkay, local_, remote_);
  // The exit status is a WRTE of its own and has to wait for the previous OKAY. Status 3 goes out
  // as kShellExit, the length 1 in four bytes, then the byte 3.
  if (spec_.kind == Kind::kShellV2 && WaitOkay()) {
    unsigned char hdr[kShellHeader + 1];
    hdr[0] = kShellExit;
    StoreLe32(hdr + 1, 1);
    hdr[kShellHeader] = uint8_t(status);
    {
      std::lock_guard lock(mu_);
      awaiting_okay_ = true;
    }
    conn_.Send(kCmdWrte, local_, remote_, hdr, sizeof hdr);
    WaitOkay();
  } else if (spec_.kind != Kind::kShellV2) {
    WaitOkay();
  }
  conn_.Send(kCmdClse, local_, remote_);
}

bool Stream::Write(uint8_t shell_id, const char* data, size_t n) {
  const Faults& f = conn_.device().config->faults;
  bool drop = false;
  // With drop_after 1000, sent_ 900 and n 300, only 100 bytes go out before the link is dropped.
  // short_after cuts in the same way but keeps the link; when both fall in one call, the drop
  // wins. sent_ leaves shell headers out.
  if (f.drop_after) {
    if (sent_ + n >= f.drop_after) {
      n = size_t(f.drop_after - sent_);
      drop = true;
    }
  }
  bool cut_short = false;
  if (f.short_after && !drop && sent_ + n >= f.short_after) {
    n = size_t(f.short_after - sent_);
    cut_short = true;
  }
  sent_ += n;
  {
    std::lock_guard lock(mu_);
    awaiting_okay_ = true;
  }
  bool ok = true;
  if (n > 0 || !drop) {
    if (spec_.kind == Kind::kShellV2) {
      unsigned char hdr[kShellHeader];
      hdr[0] = shell_id;
      StoreLe32(hdr + 1, uint32_t(n));
      ok = conn_.Send(kCmdWrte, local_, remote_, hdr, sizeof hdr, data, n);
    } else {
      ok = conn_.Send(kCmdWrte, local_, remote_, data, n);
    }
  }
  if (cut_short) {
    // The service ends here: Finish closes the stream, the link stays.
    cut_short_ = true;
    return false;
  }
  if (drop) {
    // Give the bytes a moment to leave before the link goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn_.Drop();
    return false;
  }
  return ok;
}

bool Stream::WaitForExitOrClose(pid_t pid) {
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  while (!exited && !Closed()) {
    pollfd p[2] = {{event_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without pidfd (old kernels) the exit is polled for.
    int rc = poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (rc > 0 && p[0].revents) ClearWake();
    if (pidfd >= 0) {
      exited = rc > 0 && p[1].revents;
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the process unreaped, so WaitExit can still collect its status and the pid
      // cannot be reused before KillGroup. While it still runs, waitid also returns 0, but si_pid
      // stays 0.
      exited =
          waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return exited;
}

bool Stream::Splice(uint8_t shell_id, int fd, size_t n) {
  sent_ += n;
  {
    std::lock_guard lock(mu_);
    awaiting_okay_ = true;
  }
  unsigned char hdr[kShellHeader];
  size_t hdr_len = 0;
  if (spec_.kind == Kind::kShellV2) {
    hdr[0] = shell_id;
    StoreLe32(hdr + 1, uint32_t(n));
    hdr_len = sizeof hdr;
  }
  return conn_.SendSplice(kCmdWrte, local_, remote_, hdr, hdr_len, fd, n);
}

bool Stream::WaitOkay() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (!awaiting_okay_) return true;
    }
    pollfd p{event_, POLLIN, 0};
    poll(&p, 1, -1);
    ClearWake();
  }
}

void Stream::TakeInput() {
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (inbox_.empty()) return;
    data = std::move(inbox_.front());
    inbox_.pop_front();
  }
  need_okay_ = true;
  okay_bytes_ = data.size();
  if (spec_.kind != Kind::kShellV2) {
    stdin_buf_ = std::move(data);
    stdin_off_ = 0;
    return;
  }
  // Shell frames need not line up with packets. A frame of 100 bytes of which 60 have arrived
  // stays in v2_in_ until a later payload brings the rest.
  v2_in_ += data;
  while (v2_in_.size() >= kShellHeader) {
    uint8_t id = uint8_t(v2_in_[0]);
    uint32_t len = LoadLe32(reinterpret_cast<const unsigned char*>(v2_in_.data()) + 1);
    if (len > kMaxPayload * 16) {
      // No sane host frames stdin like this; stop listening to it.
      v2_in_.clear();
      close_stdin_after_ = true;
      break;
    }
    if (v2_in_.size() < kShellHeader + len) break;
    if (id == kShellStdin) stdin_buf_.append(v2_in_, kShellHeader, len);
    // Ignored on a terminal, where closing in_fd would not end the input: the master stays open
    // through outs.
    if (id == kShellCloseStdin && !spec_.pty) close_stdin_after_ = true;
    if (id == kShellWindowSize && proc_.pty >= 0) Resize(v2_in_.substr(kShellHeader, len));
    v2_in_.erase(0, kShellHeader + len);
  }
}

void Stream::Resize(const std::string& text) {
  winsize ws{};
  // Rows and columns are enough. "24x80" sets ws_row to 24 and ws_col to 80 and leaves the pixel
  // sizes zero.
  if (std::sscanf(text.c_str(), "%hux%hu,%hux%hu", &ws.ws_row, &ws.ws_col, &ws.ws_xpixel,
                  &ws.ws_ypixel) >= 2) {
    ioctl(proc_.pty, TIOCSWINSZ, &ws);
  }
}

}  // namespace devsim
