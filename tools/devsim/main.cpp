// kestrel-devsim: a simulated Android phone for the real adb client.
//
// Steps: read the command line; copy the profile into the run's own folder;
// listen on 127.0.0.1; print "ready 127.0.0.1:PORT"; serve every adb server
// that connects until SIGINT or SIGTERM; then kill the device processes and
// remove the run folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Runs one command on the device before accepting anyone, so that a host
// that forbids the sandbox fails here, with the reason, and not on every
// adb command.
bool SelfCheck(const Sandbox& sandbox, const RunFolder& run) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = sandbox.Shell("exit 0", null, null, err[1]);
  close(err[1]);
  close(null);
  std::string why;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) why.append(buf, size_t(n));
  close(err[0]);
  int status = pid < 0 ? -1 : WaitExit(pid);
  if (status != 0) {
    std::fprintf(stderr, "kestrel-devsim: the device sandbox does not work here (status %d): %s\n",
                 status, why.c_str());
    return false;
  }
  if (access((run.root() + "/lib/qemu/qemu-aarch64-static").c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "kestrel-devsim: warning: no qemu-aarch64-static in the profile; ARM programs "
                 "pushed to the device will not run (install qemu-user-static and rebuild)\n");
  }
  return true;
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

  // The service log starts empty with each run and exists once "ready" is
  // printed, so that a reader may count lines from then on.
  if (!config.services_log.empty()) {
    int fd = open(config.services_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "kestrel-devsim: cannot create %s: %s\n", config.services_log.c_str(),
                   std::strerror(errno));
      return 1;
    }
    close(fd);
  }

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
  if (!SelfCheck(sandbox, *run)) {
    run->Remove();
    return 1;
  }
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
