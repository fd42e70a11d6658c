#include "contained.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BRENVIK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENVIK_SANITIZED 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVIK_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define BRENVIK_ASAN 1
#endif

#ifdef BRENVIK_ASAN
// AddressSanitizer's allocator (LLVM 14) is not locked across fork: a child
// forked while another thread is in malloc waits on that lock for ever.
// These lock and unlock it whole; later runtimes do so themselves.
namespace __asan {
void asan_mz_force_lock();
void asan_mz_force_unlock();
}  // namespace __asan
#endif

namespace brenvik_tool {
namespace {

std::atomic<uint64_t> g_faults{0};

// What the child says back, at the start of a page of its own.
struct Report {
  char reason[1024];
};

// The child's exit status when `work` refused, ran out of memory, threw.
constexpr int kReturnedReason = 3;
constexpr int kOutOfMemory = 4;
constexpr int kThrew = 5;

#ifndef BRENVIK_SANITIZED
uint64_t address_space_now() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const bool ok = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  return ok ? uint64_t{pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}
#endif

// In the child, before the work: nothing of the caller's but what it needs.
void enter_child(const ContainedLimits& limits, int output) {
  // A decoder's lines go to the parent, which drops them.
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  if (limits.keep_fd >= 3) {
    close_range(3, static_cast<unsigned>(limits.keep_fd) - 1, 0);
    close_range(static_cast<unsigned>(limits.keep_fd) + 1, ~0u, 0);
  } else {
    close_range(3, ~0u, 0);
  }
  // Ended with the thread that waits for it, and by the signals that end
  // the tool, without the tool's handlers (they would remove its staging
  // files).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  const rlim_t cpu = limits.cpu_seconds;
  const rlimit cpu_limit{cpu, cpu + 1};  // SIGXCPU, then SIGKILL
  setrlimit(RLIMIT_CPU, &cpu_limit);
#ifndef BRENVIK_SANITIZED
  if (limits.memory != 0) {
    const uint64_t now = address_space_now();
    if (now != 0) {
      const rlimit memory{static_cast<rlim_t>(now + limits.memory),
                          static_cast<rlim_t>(now + limits.memory)};
      setrlimit(RLIMIT_AS, &memory);
    }
  }
  // Memory the libraries take and read before writing is zero, not what
  // the heap held: a decoder that leaves part of a picture unwritten makes
  // the same wrong pixels every time, never another picture's.
  mallopt(M_PERTURB, 0xff);
#endif
}

const char* signal_name(int number) {
  switch (number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGKILL:
      return "SIGKILL";
    default:
      return nullptr;
  }
}

// The CPU time process `pid` has used, all its threads, in clock ticks; 0
// when it cannot be read.
uint64_t cpu_ticks_of(pid_t pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // After the name in parentheses: state, then 10 fields, then utime and
  // stime.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return 0;
  }
  return user + system;
}

double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

SharedMemory::SharedMemory(size_t bytes) {
  void* mapped = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  data_ = static_cast<uint8_t*>(mapped);
  size_ = bytes;
}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr) munmap(data_, size_ == 0 ? 1 : size_);
}

namespace {

// One run of `work` in a child; `stuck` set when it was stopped for using
// no CPU.
std::string run_once(const ContainedLimits& limits, const std::function<std::string()>& work,
                     bool* refused, bool* stuck, bool* faulted) {
  *refused = *stuck = *faulted = false;
  SharedMemory shared(sizeof(Report));
  if (shared.data() == nullptr) return "out of memory";
  Report* report = reinterpret_cast<Report*>(shared.data());
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::string("cannot start ") + limits.what + ": " + std::strerror(errno);
#ifdef BRENVIK_ASAN
  __asan::asan_mz_force_lock();
#endif
  const pid_t child = fork();
#ifdef BRENVIK_ASAN
  __asan::asan_mz_force_unlock();
#endif
  if (child < 0) {
    const int error = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::string("cannot start ") + limits.what + ": " + std::strerror(error);
  }
  if (child == 0) {
    close(pipe_fds[0]);
    enter_child(limits, pipe_fds[1]);
    close(pipe_fds[1]);
    // Nothing leaves the child but through _exit: an exception that got
    // this far would unwind into the caller's copy of its stack.
    int status = kReturnedReason;
    try {
      const std::string reason = work();
      std::snprintf(report->reason, sizeof report->reason, "%s", reason.c_str());
      status = reason.empty() ? 0 : kReturnedReason;
    } catch (const std::bad_alloc&) {
      status = kOutOfMemory;
    } catch (...) {
      status = kThrew;
    }
    _exit(status);
  }
  close(pipe_fds[1]);

  // Its output is drained (a full pipe would stop it) until it ends; one
  // idle or past its time is killed.
  const unsigned wall =
      limits.wall_seconds != 0 ? limits.wall_seconds : 4 * limits.cpu_seconds + 10;
  const double start = seconds_now(), deadline = start + wall;
  double progressed = start;
  uint64_t cpu_ticks = 0;
  const char* killed = nullptr;
  char drain[4096];
  for (;;) {
    const double now = seconds_now();
    const uint64_t ticks = cpu_ticks_of(child);
    if (ticks != cpu_ticks) {
      cpu_ticks = ticks;
      progressed = now;
    }
    if (now >= deadline || now - progressed >= limits.idle_seconds) {
      killed = now >= deadline ? "did not finish in " : "stopped, using no CPU for ";
      kill(child, SIGKILL);
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&fd, 1, 250);
    if (ready <= 0) continue;
    const ssize_t got = read(pipe_fds[0], drain, sizeof drain);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == kReturnedReason) {
    report->reason[sizeof report->reason - 1] = '\0';
    *refused = true;
    return report->reason[0] != '\0' ? report->reason : limits.what + " failed";
  }
  *faulted = true;
  *stuck = killed != nullptr && std::strcmp(killed, "did not finish in ") != 0;
  if (killed != nullptr) {
    return limits.what + " " + killed +
           std::to_string(std::strcmp(killed, "did not finish in ") == 0 ? wall
                                                                         : limits.idle_seconds) +
           " s";
  }
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    // SIGKILL follows SIGXCPU at the hard limit; nothing else sends it.
    return limits.what + " took more than " + std::to_string(limits.cpu_seconds) + " s of CPU";
  }
  if (WIFSIGNALED(status)) {
    const char* name = signal_name(WTERMSIG(status));
    return limits.what + " failed (" +
           (name != nullptr ? std::string(name) : "signal " + std::to_string(WTERMSIG(status))) +
           ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory) {
    return limits.what + " ran out of memory" +
           (limits.memory != 0 ? " (" + std::to_string(limits.memory >> 20) + " MB)"
                               : std::string());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kThrew)
    return limits.what + " failed (an exception)";
  return limits.what + " failed (it ended with status " + std::to_string(WEXITSTATUS(status)) + ")";
}

}  // namespace

std::string run_contained(const ContainedLimits& limits, const std::function<std::string()>& work,
                          bool* refused) {
  bool refused_once = false, stuck = false, faulted = false;
  std::string reason = run_once(limits, work, &refused_once, &stuck, &faulted);
  // What it waited on was held at the fork, by chance: once more.
  if (stuck) reason = run_once(limits, work, &refused_once, &stuck, &faulted);
  if (refused != nullptr) *refused = refused_once;
  if (faulted) g_faults.fetch_add(1);
  return reason;
}

uint64_t contained_faults() { return g_faults.load(); }

}  // namespace brenvik_tool
