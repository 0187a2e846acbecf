// kestrel-devsim: a simulated Android phone for the real adb client.
//
// Steps: read the command line; copy the profile into the run's own folder;
// listen on 127.0.0.1; print "ready 127.0.0.1:PORT"; serve every adb server
// that connects until SIGINT or SIGTERM; then kill the device processes and
// remove the run folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "options.h"
#include "profile.h"
#include "sandbox.h"
#include "transport.h"

using namespace devsim;

namespace {

std::string Banner(const RunFolder& run) {
  // Only the features that this simulator implements.
  return "device::ro.product.name=" + run.Property("ro.product.name") +
         ";ro.product.model=" + run.Property("ro.product.model") +
         ";ro.product.device=" + run.Property("ro.product.device") +
         ";features=shell_v2,stat_v2,fixed_push_mkdir";
}

int Listen(uint16_t port, uint16_t& bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  if (listen(fd, 16) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = ParseCommandLine(argc, argv);

  // Signals are taken by sigwait below; threads and children inherit the mask
  // (children reset it).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<RunFolder> run;
  int listener = -1;
  uint16_t port = 0;
  try {
    run = std::make_unique<RunFolder>(config);
    listener = Listen(config.port, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrel-devsim: %s\n", e.what());
    return 1;
  }
  Sandbox sandbox(*run);
  Device device{&config, &sandbox, Banner(*run)};

  std::thread([&device, listener] {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      try {
        std::thread([&device, fd] {
          Connection conn(fd, device);
          conn.Run();
        }).detach();
      } catch (const std::system_error&) {
        close(fd);  // out of threads: refuse this connection, keep serving
      }
    }
  }).detach();

  std::printf("ready 127.0.0.1:%u\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  shutdown(listener, SHUT_RDWR);
  Sandbox::KillAll(run->root());
  run->Remove();
  std::fflush(stdout);
  _exit(0);
}
