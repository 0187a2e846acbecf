#include "transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "protocol.h"
#include "sync_service.h"

namespace devsim {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Kind { kShellRaw, kShellV2, kExec, kSync, kBackup };

struct ServiceSpec {
  Kind kind;
  std::string command;
  bool pty = false;           // a terminal instead of pipes
  std::string term = "dumb";  // $TERM of the shell
};

// Maps a service name to what serves it; false for services this phone lacks.
bool ParseService(const std::string& name, ServiceSpec& spec) {
  if (name.starts_with("shell:") || name.starts_with("shell,")) {
    // shell[,ARG...]:COMMAND with ARG one of v2, raw, pty, TERM=...; as adbd,
    // an empty command gets a terminal unless raw is asked for.
    auto colon = name.find(':');
    if (colon == std::string::npos) return false;
    std::string args = name.substr(5, colon - 5);
    spec.command = name.substr(colon + 1);
    spec.kind = Kind::kShellRaw;
    spec.pty = spec.command.empty();
    size_t start = 0;
    while (start < args.size()) {
      size_t comma = args.find(',', start);
      if (comma == std::string::npos) comma = args.size();
      std::string arg = args.substr(start, comma - start);
      if (arg == "v2")
        spec.kind = Kind::kShellV2;
      else if (arg == "raw")
        spec.pty = false;
      else if (arg == "pty")
        spec.pty = true;
      else if (arg.starts_with("TERM="))
        spec.term = arg.substr(5);
      start = comma + 1;
    }
    return true;
  }
  if (name.starts_with("exec:")) {
    spec.kind = Kind::kExec;
    spec.command = name.substr(5);
    return true;
  }
  if (name == "sync:") {
    spec.kind = Kind::kSync;
    return true;
  }
  if (name.starts_with("backup:")) {
    // adb sends each argument quoted and preceded by a blank.
    spec.kind = Kind::kBackup;
    spec.command = "bu backup" + name.substr(7);
    return true;
  }
  return false;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends "KIND<tab>NAME" to the service log (--services), one line per
// stream the host opens, refused ones included (kind "other"). The name is
// cut at 160 bytes and its control bytes become '?', so that every open is
// exactly one line. One write per line on an O_APPEND descriptor: lines of
// concurrent connections never mix.
void NoteService(const Config& config, const ServiceSpec* spec, const std::string& name) {
  if (config.services_log.empty()) return;
  static const int fd =
      ::open(config.services_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* kind = "other";
  if (spec) {
    switch (spec->kind) {
      case Kind::kShellRaw:
        kind = "shell";
        break;
      case Kind::kShellV2:
        kind = "shell-v2";
        break;
      case Kind::kExec:
        kind = "exec";
        break;
      case Kind::kSync:
        kind = "sync";
        break;
      case Kind::kBackup:
        kind = "backup";
        break;
    }
  }
  std::string line = std::string(kind) + "\t" + name.substr(0, 160);
  for (size_t i = std::strlen(kind) + 1; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) line[i] = '?';
  }
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

}  // namespace

// One open stream: a device process (or the sync server) and its pump.
class Stream {
 public:
  Stream(Connection& conn, uint32_t local, uint32_t remote, ServiceSpec spec)
      : conn_(conn), local_(local), remote_(remote), spec_(std::move(spec)) {
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Stream() {
    if (event_ >= 0) close(event_);
  }

  void Start(std::shared_ptr<Stream> self) {
    std::thread([self] {
      self->Run();
      self->conn_.StreamFinished(self->local_);
    }).detach();
  }

  void OnOkay() {
    {
      std::lock_guard lock(mu_);
      awaiting_okay_ = false;
    }
    Wake();
  }
  void OnData(std::string data) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(data));
    }
    Wake();
  }
  void OnClose() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (write(event_, &one, sizeof one) < 0) {
    }
  }
  void ClearWake() {
    uint64_t v;
    if (read(event_, &v, sizeof v) < 0) {
    }
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Sends one WRTE (v2: with a shell packet header) and marks the stream as
  // waiting for the host's OKAY. Applies the drop fault.
  bool Write(uint8_t shell_id, const char* data, size_t n) {
    const Faults& f = conn_.device().config->faults;
    bool drop = false;
    if (f.drop_after) {
      if (sent_ + n >= f.drop_after) {
        n = size_t(f.drop_after - sent_);
        drop = true;
      }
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
    if (drop) {
      // Give the bytes a moment to leave before the link goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      conn_.Drop();
      return false;
    }
    return ok;
  }

  // Waits until pid ends (true) or the host closes the stream (false).
  bool WaitForExitOrClose(pid_t pid) {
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
        exited =
            waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      }
    }
    if (pidfd >= 0) close(pidfd);
    return exited;
  }

  // Write() for n bytes that wait in the pipe fd.
  bool Splice(uint8_t shell_id, int fd, size_t n) {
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

  // Waits until the host acknowledged the last WRTE; false when closed.
  bool WaitOkay() {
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

  // Pulls the next host payload into stdin_buf_; v2 payloads are unframed.
  void TakeInput() {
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
      if (id == kShellCloseStdin && !spec_.pty) close_stdin_after_ = true;
      if (id == kShellWindowSize && pty_ >= 0) Resize(v2_in_.substr(kShellHeader, len));
      v2_in_.erase(0, kShellHeader + len);
    }
  }

  // "ROWSxCOLS,XPIXELSxYPIXELS", as the adb client sends it.
  void Resize(const std::string& text) {
    winsize ws{};
    if (std::sscanf(text.c_str(), "%hux%hu,%hux%hu", &ws.ws_row, &ws.ws_col, &ws.ws_xpixel,
                    &ws.ws_ypixel) >= 2) {
      ioctl(pty_, TIOCSWINSZ, &ws);
    }
  }

  void Run();

  Connection& conn_;
  const uint32_t local_, remote_;
  const ServiceSpec spec_;
  int event_ = -1;

  std::mutex mu_;
  bool awaiting_okay_ = false;
  bool closed_ = false;
  std::deque<std::string> inbox_;

  std::string stdin_buf_;
  size_t stdin_off_ = 0;
  std::string v2_in_;
  bool need_okay_ = false;
  size_t okay_bytes_ = 0;  // size of the host packet that need_okay_ answers
  bool close_stdin_after_ = false;
  bool hung_ = false;  // the fault.hang text came on the input: no more output
  uint64_t sent_ = 0;
  int pty_ = -1;  // the terminal's master side (closed with outs)
};

void Stream::Run() {
  const Device& dev = conn_.device();
  const Faults& faults = dev.config->faults;
  if (faults.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  if (!faults.hang.empty() && spec_.command.find(faults.hang) != std::string::npos) {
    while (!Closed()) {
      pollfd p{event_, POLLIN, 0};
      poll(&p, 1, -1);
      ClearWake();
    }
    return;
  }

  struct Out {
    int fd;
    uint8_t id;
    bool pipe = false;  // a pipe: its bytes can be spliced into the link
  };
  std::vector<Out> outs;
  int in_fd = -1;
  pid_t pid = -1;

  if (spec_.kind == Kind::kSync) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      int size = 4 << 20;
      setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      pid = dev.sandbox->Serve(sv[1], ServeSync);
      close(sv[1]);
      outs.push_back({sv[0], kShellStdout});
      in_fd = dup(sv[0]);
    }
  } else if (spec_.pty) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      pid = dev.sandbox->Shell(spec_.command, slave, slave, slave, Sandbox::Terminal::kPty,
                               spec_.term);
      close(slave);
      pty_ = master;
      outs.push_back({master, kShellStdout});
      in_fd = dup(master);
    }
  } else {
    int out[2], in[2], err[2] = {-1, -1};
    bool ok = pipe2(out, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0;
    if (ok && spec_.kind == Kind::kShellV2) ok = pipe2(err, O_CLOEXEC) == 0;
    if (ok) {
      fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
      pid = dev.sandbox->Shell(spec_.command, in[0], out[1], err[1] >= 0 ? err[1] : out[1]);
      close(in[0]);
      close(out[1]);
      outs.push_back({out[0], kShellStdout, true});
      if (err[1] >= 0) {
        close(err[1]);
        outs.push_back({err[0], kShellStderr, true});
      }
      in_fd = in[1];
    }
  }
  if (pid < 0) {
    for (auto& o : outs) close(o.fd);
    if (in_fd >= 0) close(in_fd);
    conn_.Send(kCmdClse, local_, remote_);
    return;
  }
  if (in_fd >= 0) SetNonBlocking(in_fd);

  const size_t room = conn_.max_payload() - (spec_.kind == Kind::kShellV2 ? kShellHeader : 0);
  std::vector<char> buf(room);
  bool host_closed = false;
  bool link_ok = true;

  while (!outs.empty()) {
    bool can_send;
    {
      std::lock_guard lock(mu_);
      host_closed = closed_;
      can_send = !awaiting_okay_ && !hung_;
    }
    if (host_closed) break;
    if (stdin_off_ >= stdin_buf_.size()) {
      stdin_buf_.clear();
      stdin_off_ = 0;
      if (close_stdin_after_ && in_fd >= 0 && spec_.kind != Kind::kSync) {
        close(in_fd);
        in_fd = -1;
      }
      if (need_okay_) {
        // The rate limit holds for what the host sends too (push).
        need_okay_ = false;
        conn_.Throttle(okay_bytes_);
        conn_.Send(kCmdOkay, local_, remote_);
      }
      TakeInput();
      if (!stdin_buf_.empty() && in_fd < 0) stdin_buf_.clear();
      // A command written to a shell's input hangs like a service's own.
      hung_ = hung_ || (!faults.hang.empty() && spec_.kind != Kind::kSync &&
                        stdin_buf_.find(faults.hang) != std::string::npos);
      if (need_okay_ && stdin_buf_.empty()) continue;  // acknowledge at once
    }

    std::vector<pollfd> fds;
    fds.push_back({event_, POLLIN, 0});
    if (can_send) {
      for (auto& o : outs) fds.push_back({o.fd, POLLIN, 0});
    }
    int in_index = -1;
    if (in_fd >= 0 && stdin_off_ < stdin_buf_.size()) {
      in_index = int(fds.size());
      fds.push_back({in_fd, POLLOUT, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) ClearWake();
    if (in_index >= 0 && fds[size_t(in_index)].revents) {
      ssize_t n = write(in_fd, stdin_buf_.data() + stdin_off_, stdin_buf_.size() - stdin_off_);
      if (n > 0) {
        stdin_off_ += size_t(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The process stopped reading: drop what it will never take.
        stdin_off_ = stdin_buf_.size();
        if (spec_.kind != Kind::kSync) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
    if (!can_send) continue;
    for (size_t i = 1; i < fds.size() && link_ok; ++i) {
      if (int(i) == in_index || !fds[i].revents) continue;
      auto it =
          std::find_if(outs.begin(), outs.end(), [&](const Out& o) { return o.fd == fds[i].fd; });
      if (it == outs.end()) continue;
      // Bulk output moves from the pipe to the socket without passing
      // through this process (the drop fault counts bytes, so it reads).
      int avail = 0;
      if (it->pipe && !faults.drop_after && conn_.CanSplice() &&
          ioctl(it->fd, FIONREAD, &avail) == 0 && avail > 0) {
        link_ok = Splice(it->id, it->fd, std::min(size_t(avail), buf.size()));
        break;
      }
      ssize_t n = read(it->fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(it->fd);
        outs.erase(it);
        continue;
      }
      link_ok = Write(it->id, buf.data(), size_t(n));
      break;  // one WRTE in flight at a time
    }
    if (!link_ok) break;
  }

  if (host_closed || !link_ok) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  for (auto& o : outs) close(o.fd);
  if (in_fd >= 0) close(in_fd);
  // The process may outlive its output (it closed or redirected it); the
  // host may give up on it meanwhile.
  if (!host_closed && link_ok) host_closed = !WaitForExitOrClose(pid);
  if (host_closed) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int status = WaitExit(pid);
  if (host_closed || !link_ok) return;
  if (need_okay_) conn_.Send(kCmdOkay, local_, remote_);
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

Connection::Connection(int fd, const Device& device) : fd_(fd), device_(device) {}

Connection::~Connection() { close(fd_); }

void Connection::Drop() {
  dead_ = true;
  shutdown(fd_, SHUT_RDWR);
}

void Connection::Throttle(size_t bytes) {
  const uint64_t rate = device_.config->faults.rate;
  if (!rate) return;
  double wait;
  {
    std::lock_guard lock(rate_mu_);
    double now = Now();
    if (rate_clock_ < now) rate_clock_ = now;
    rate_clock_ += double(bytes) / double(rate);
    wait = rate_clock_ - now;
  }
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

bool Connection::Send(uint32_t command, uint32_t arg0, uint32_t arg1, const void* a, size_t a_len,
                      const void* b, size_t b_len) {
  if (dead_) return false;
  if (command == kCmdWrte) Throttle(a_len + b_len);
  Header h{command, arg0, arg1, uint32_t(a_len + b_len), 0, command ^ 0xffffffffu};
  if (peer_version_ < kVersionSkipChecksum || command == kCmdCnxn || command == kCmdAuth) {
    h.checksum = (a ? Checksum(a, a_len) : 0) + (b ? Checksum(b, b_len) : 0);
  }
  iovec iov[3] = {{&h, sizeof h}, {const_cast<void*>(a), a_len}, {const_cast<void*>(b), b_len}};
  int iovcnt = b_len ? 3 : (a_len ? 2 : 1);
  iovec* v = iov;
  std::lock_guard lock(write_mu_);
  while (iovcnt > 0) {
    ssize_t n = writev(fd_, v, iovcnt);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dead_ = true;
      shutdown(fd_, SHUT_RDWR);
      return false;
    }
    size_t left = size_t(n);
    while (iovcnt > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --iovcnt;
    }
    if (iovcnt > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool Connection::SendSplice(uint32_t command, uint32_t arg0, uint32_t arg1, const void* prefix,
                            size_t prefix_len, int pipe_fd, size_t n) {
  if (dead_) return false;
  if (command == kCmdWrte) Throttle(prefix_len + n);
  Header h{command, arg0, arg1, uint32_t(prefix_len + n), 0, command ^ 0xffffffffu};
  char head[sizeof h + kShellHeader];
  std::memcpy(head, &h, sizeof h);
  if (prefix_len) std::memcpy(head + sizeof h, prefix, prefix_len);
  std::lock_guard lock(write_mu_);
  size_t off = 0, head_len = sizeof h + prefix_len;
  while (off < head_len) {
    ssize_t w = send(fd_, head + off, head_len - off, MSG_MORE | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      dead_ = true;
      shutdown(fd_, SHUT_RDWR);
      return false;
    }
    off += size_t(w);
  }
  while (n > 0) {
    ssize_t w = splice(pipe_fd, nullptr, fd_, nullptr, n, SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The packet is cut short: the link cannot go on.
      dead_ = true;
      shutdown(fd_, SHUT_RDWR);
      return false;
    }
    n -= size_t(w);
  }
  return true;
}

bool Connection::ReadPacket(Header& h, std::string& payload) {
  // The adb server writes a packet's header and payload separately, with
  // Nagle's algorithm on: the payload waits for our ACK of the header. Quick
  // ACKs (which the kernel turns off again by itself) avoid the 40 ms
  // delayed-ACK stall per small request.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  if (!ReadFull(fd_, &h, sizeof h)) return false;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  if (h.magic != (h.command ^ 0xffffffffu)) return false;
  if (h.length > kMaxPayload) return false;
  payload.resize(h.length);
  return h.length == 0 || ReadFull(fd_, payload.data(), h.length);
}

void Connection::SendToken() {
  static std::mutex mu;
  static std::mt19937 rng(12345);
  unsigned char token[20];
  {
    std::lock_guard lock(mu);
    for (auto& c : token) c = static_cast<unsigned char>(rng());
  }
  Send(kCmdAuth, kAuthToken, 0, token, sizeof token);
}

void Connection::HandleOpen(uint32_t remote_id, std::string service) {
  while (!service.empty() && service.back() == '\0') service.pop_back();
  ServiceSpec spec;
  if (remote_id == 0 || !ParseService(service, spec)) {
    NoteService(*device_.config, nullptr, service);
    Send(kCmdClse, 0, remote_id);
    return;
  }
  NoteService(*device_.config, &spec, service);
  std::shared_ptr<Stream> stream;
  uint32_t local;
  {
    std::lock_guard lock(streams_mu_);
    local = next_id_++;
    stream = std::make_shared<Stream>(*this, local, remote_id, std::move(spec));
    streams_[local] = stream;
  }
  Send(kCmdOkay, local, remote_id);
  stream->Start(stream);
}

void Connection::StreamFinished(uint32_t local_id) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(local_id);
  streams_cv_.notify_all();
}

void Connection::Run() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  Header h;
  std::string payload;
  while (!dead_ && ReadPacket(h, payload)) {
    switch (h.command) {
      case kCmdCnxn:
        peer_version_ = std::min(h.arg0, kVersionSkipChecksum);
        max_payload_ = std::max(std::min(h.arg1, kMaxPayload), kMaxPayloadV1);
        if (device_.config->unauthorized) {
          online_ = false;
          SendToken();
        } else {
          online_ = true;
          Send(kCmdCnxn, kVersionSkipChecksum, max_payload_, device_.banner.data(),
               device_.banner.size());
        }
        break;
      case kCmdAuth:
        if (!device_.config->unauthorized) {
          // No key check: this phone trusts every workstation.
          online_ = true;
          Send(kCmdCnxn, kVersionSkipChecksum, max_payload_, device_.banner.data(),
               device_.banner.size());
        } else if (h.arg0 == kAuthSignature) {
          SendToken();
        }
        // A public key would wait for the user's consent, which never comes.
        break;
      case kCmdOpen:
        if (online_) HandleOpen(h.arg0, std::move(payload));
        break;
      case kCmdOkay:
      case kCmdWrte:
      case kCmdClse: {
        std::shared_ptr<Stream> s;
        {
          std::lock_guard lock(streams_mu_);
          auto it = streams_.find(h.arg1);
          if (it != streams_.end()) s = it->second;
        }
        if (!s) break;
        if (h.command == kCmdOkay)
          s->OnOkay();
        else if (h.command == kCmdWrte)
          s->OnData(std::move(payload));
        else
          s->OnClose();
        break;
      }
      default:
        break;  // SYNC and unknown commands are ignored, as adbd does
    }
    payload = std::string();
  }
  dead_ = true;
  shutdown(fd_, SHUT_RDWR);
  std::unique_lock lock(streams_mu_);
  for (auto& [id, s] : streams_) s->OnClose();
  streams_cv_.wait(lock, [&] { return streams_.empty(); });
}

}  // namespace devsim
