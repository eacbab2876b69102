// Child processes, for tests that kill a process at a random instant.
#pragma once

#include <cstdint>

namespace tvr::platform {

// fork(): 0 in the child, the child's id in the parent, -1 on failure.
int ForkProcess();
// Ends the calling process at once with the status (no clean-up, no atexit).
[[noreturn]] void ExitNow(int status);
// Sends SIGKILL to the process.
bool KillProcess(int pid);
// Waits for the child; killed is true when a signal ended it. false on error.
bool WaitProcess(int pid, int& exit_status, bool& killed);
// True once the child has ended (it is not reaped: WaitProcess still
// reports how).
bool ProcessEnded(int pid);
// Makes writes past the process's file-size limit fail with an error
// instead of ending the process with SIGXFSZ. For host executables only:
// the library leaves a host's signal handling alone.
void IgnoreFileSizeSignal();
// Sleeps for `us` microseconds.
void SleepUs(uint64_t us);

// A pipe: fds[0] reads, fds[1] writes. false on failure.
bool MakePipe(int fds[2]);
// Non-blocking read of what is available; false on error or end of stream.
bool ReadAvailable(int fd, void* out, uint64_t length, uint64_t& got);

}  // namespace tvr::platform
