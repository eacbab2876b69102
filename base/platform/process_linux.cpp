// Linux implementation of child processes and pipes.
#include "base/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tvr::platform {

int ForkProcess() { return fork(); }

void ExitNow(int status) { _exit(status); }

void IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

bool KillProcess(int pid) { return kill(pid, SIGKILL) == 0; }

bool ProcessEnded(int pid) {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child waitable for WaitProcess. While it still runs, WNOHANG makes the
    // call succeed with si_pid 0, which differs from pid.
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  return r != 0 || info.si_pid == pid;
}

bool WaitProcess(int pid, int& exit_status, bool& killed) {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  killed = WIFSIGNALED(st);
  // A child ended by a signal has no exit status; -1 lies outside the real range of 0 to 255.
  exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

void SleepUs(uint64_t us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  // 1500000 us becomes 1 s and 500000000 ns, keeping tv_nsec below one second as nanosleep
  // requires.
  ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

bool ReadAvailable(int fd, void* out, uint64_t length, uint64_t& got) {
  got = 0;
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  bool ok = true;
  while (got < length) {
    ssize_t n = read(fd, static_cast<char*>(out) + got, length - got);
    if (n > 0) {
      got += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // Bytes read before the end of the stream still count as success; the next call gets none
      // and returns false.
      ok = got > 0;
      break;
    }
    if (errno == EINTR) continue;
    ok = errno == EAGAIN || errno == EWOULDBLOCK;
    break;
  }
  fcntl(fd, F_SETFL, fl);
  return ok;
}

}  // namespace tvr::platform
