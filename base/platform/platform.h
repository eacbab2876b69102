// The platform layer: everything the library needs from the operating system,
// behind one interface. Only files in base/platform/ include OS headers.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/rwlock.h"  // RwLock and CondVar, which public classes hold

namespace tvr::platform {

void SleepMs(uint32_t ms);  // 0 yields the rest of the time slice
void Yield();

// Starts a detached thread running fn(arg) and returns once the thread has
// started running. false when the thread could not be created.
bool StartDetachedThread(void (*fn)(void*), void* arg);

uint32_t ProcessId();
uint32_t HardwareThreads();
// Total physical memory in bytes; 0 when it cannot be read.
uint64_t PhysicalMemory();
// The temp directory: KVB_WQX_TMP, TEMP, TMPDIR, then /tmp.
std::string TempDirectory();
// Fills `n` bytes with random bytes from the kernel; false on failure.
bool RandomBytes(void* out, size_t n);
// Wall-clock seconds since the epoch, and a monotonic clock in nanoseconds.
int64_t UnixTime();
uint64_t MonotonicNs();
// The local date and time now, formatted by strftime's rules into out (size
// bytes, NUL-terminated); false (out holds "") when the local time cannot be
// had or the text does not fit.
bool LocalTimeText(const char* format, char* out, size_t size);
// Environment variable or nullptr.
const char* GetEnv(const char* name);

}  // namespace tvr::platform
