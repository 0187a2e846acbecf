/*
 * Runs the device's end of one adb link. Run reads packets on the calling thread, answers CNXN and
 * AUTH itself, starts a Stream for each accepted OPEN and passes OKAY, WRTE and CLSE on by stream
 * id. The streams' threads write through Send and SendSplice, which hold write_mu_ for a whole
 * packet so that packets do not mix. A failed write sets dead_ and shuts the socket down, which
 * also ends the reading; Run then closes the streams and waits for them, since they hold a
 * reference to this object.
 */
#include "transport.h"

#include <fcntl.h>  // splice
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "protocol.h"
#include "stream.h"
#include "sync_service.h"

namespace devsim {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Connection::Connection(int fd, const Device& device) : fd_(fd), device_(device) {}

Connection::~Connection() { close(fd_); }

// shutdown wakes a reader blocked on the socket, while the descriptor stays valid for other
// threads until the destructor closes it.
void Connection::Drop() {
  dead_ = true;
  shutdown(fd_, SHUT_RDWR);
}

// rate_clock_ is the moment at which the link has carried all bytes booked so far. At rate 1000,
// two threads booking 500 bytes each on an idle link wait 0.5 and 1 second. Idle time earns no
// credit, as the clock is first moved up to now. The sleep is outside the lock so that others can
// book meanwhile.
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
  // Done before write_mu_ is taken, so that a WRTE waiting for its turn does not hold up an OKAY
  // or CLSE from another stream.
  if (command == kCmdWrte) Throttle(a_len + b_len);
  Header h{command, arg0, arg1, uint32_t(a_len + b_len), 0, command ^ 0xffffffffu};
  // CNXN and AUTH carry a checksum whatever version the peer announced. The checksum is a plain
  // sum of bytes, so the sums of the two parts can be added.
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
    // Skips what a partial write has sent. If 26 bytes went out of a 24-byte header and a 5-byte
    // first part, the header is done and the first part resumes at its third byte with 3 left.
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

// The pipe must already hold n bytes, or splice would block with write_mu_ held, and prefix_len
// may not exceed kShellHeader, the space head has for it. The checksum stays zero, so this suits
// only peers that skip checksums.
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
    // MSG_MORE tells the kernel that more follows, so the header can share a segment with the
    // spliced data.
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
  // After a bad magic or length there is no telling where the next packet starts, so the link
  // ends. The length is checked before it sizes the payload.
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
    // The generator is shared by all connections, whose threads may ask for tokens at the same
    // time.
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
    // A zero in place of a local id tells the host that the OPEN was refused.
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
  // Notifying under the lock keeps Run from returning, and the connection from being destroyed,
  // before notify_all is done.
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
        // The host's limit is held between kMaxPayloadV1 and kMaxPayload, and the result is
        // announced back in our CNXN.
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
        // The copied pointer keeps the stream alive for the call below, even if its thread
        // finishes and erases it once the lock is released. An id no longer in the map belongs to
        // a stream that has ended, and its packet is dropped.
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
  // Streams remove themselves through StreamFinished, which needs this lock. None can vanish
  // during the loop, and wait releases the lock so that they can finish.
  std::unique_lock lock(streams_mu_);
  for (auto& [id, s] : streams_) s->OnClose();
  streams_cv_.wait(lock, [&] { return streams_.empty(); });
}

}  // namespace devsim
