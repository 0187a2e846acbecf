/* Preloaded into the device's shell and tools: runs ARM executables through
 * qemu-user, as binfmt_misc would on a machine that registered it, and keeps
 * itself out of the environment that device tools print. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static char* preload_entry; /* "LD_PRELOAD=..." to hand on to children */

__attribute__((constructor)) static void devsim_init(void) {
  const char* p = getenv("LD_PRELOAD");
  if (p) {
    size_t n = strlen(p);
    preload_entry = malloc(n + 12);
    if (preload_entry) {
      memcpy(preload_entry, "LD_PRELOAD=", 11);
      memcpy(preload_entry + 11, p, n + 1);
    }
    unsetenv("LD_PRELOAD");
  }
}

static const char* emulator_for(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  unsigned char h[20];
  ssize_t n = read(fd, h, sizeof h);
  close(fd);
  if (n < 20 || memcmp(h, "\177ELF", 4) != 0 || h[5] != 1) return NULL;
  unsigned machine = h[18] | (unsigned)h[19] << 8;
  if (machine == 183) return "/lib/qemu/qemu-aarch64-static";
  if (machine == 40) return "/lib/qemu/qemu-arm-static";
  return NULL;
}

/* collector.exit: a program named collector cannot run on this phone. 126:
 * the exec is refused as a noexec folder refuses it; 132: the program dies
 * of SIGILL at once, as on a CPU that lacks an instruction it uses. */
static int collector_fault(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (strcmp(base, "collector") != 0) return 0;
  int fd = open("/system/etc/devsim/collector.exit", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? atoi(buf) : 0;
}

typedef int (*execve_fn)(const char*, char* const[], char* const[]);

int execve(const char* path, char* const argv[], char* const envp[]) {
  static execve_fn real;
  if (!real) real = (execve_fn)dlsym(RTLD_NEXT, "execve");
  size_t envc = 0, argc = 0;
  while (envp && envp[envc]) envc++;
  while (argv[argc]) argc++;

  int fault = collector_fault(path);
  if (fault == 126) return errno = EACCES, -1;
  if (fault == 132) {
    signal(SIGILL, SIG_DFL);
    raise(SIGILL);
    _exit(132);
  }

  const char* emu = emulator_for(path);
  if (emu) {
    /* qemu -0 argv0 path args... ; the emulated program sees no preload. */
    char** args = calloc(argc + 5, sizeof(char*));
    if (!args) return errno = ENOMEM, -1;
    size_t k = 0;
    args[k++] = (char*)emu;
    args[k++] = "-0";
    args[k++] = argc ? argv[0] : (char*)path;
    args[k++] = (char*)path;
    for (size_t i = 1; i < argc; i++) args[k++] = argv[i];
    args[k] = NULL;
    int rc = real(emu, args, envp);
    int saved = errno;
    free(args);
    errno = saved;
    return rc;
  }
  if (!preload_entry) return real(path, argv, envp);
  char** env = calloc(envc + 2, sizeof(char*));
  if (!env) return errno = ENOMEM, -1;
  size_t k = 0;
  for (size_t i = 0; i < envc; i++) {
    if (strncmp(envp[i], "LD_PRELOAD=", 11) != 0) env[k++] = envp[i];
  }
  env[k++] = preload_entry;
  env[k] = NULL;
  int rc = real(path, argv, env);
  int saved = errno;
  free(env);
  errno = saved;
  return rc;
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (strchr(file, '/')) return execve(file, argv, envp);
  const char* path = getenv("PATH");
  if (!path) path = "/system/bin";
  int last = ENOENT;
  while (*path) {
    const char* end = strchr(path, ':');
    size_t len = end ? (size_t)(end - path) : strlen(path);
    char buf[4096];
    if (len + strlen(file) + 2 < sizeof buf) {
      memcpy(buf, path, len);
      buf[len] = '/';
      strcpy(buf + len + 1, file);
      execve(buf, argv, envp);
      if (errno != ENOENT && errno != ENOTDIR) last = errno;
    }
    if (!end) break;
    path = end + 1;
  }
  errno = last;
  return -1;
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }
