// Power-loss simulation for crash tests; the library never enables it.
//
// A killed process keeps everything it wrote: the kernel's page cache
// survives it. A power cut does not: writes since a file's last successful
// sync and directory changes (creations, renames, removals) since its
// directory's last sync may all be lost. With recording on, the file layer
// remembers, per file, the old contents of every 4 KiB page written and the
// old size since that file's last sync, and every directory change since
// that directory's last sync (a removed file is kept under a hidden name
// until then). `PowerCut` puts all of it back, as a power cut could leave
// the disk, and then the crash point kills the process.
//
// Only regular files written through base/platform/file_map.h are tracked;
// pages changed through a shared writable view are not (the store writes
// committed pages with positioned writes).
#pragma once

#include <cstdint>

namespace tvr::platform::lost_writes {

enum class Loss {
  All,     // every unsynced page and size change is lost
  Random,  // each unsynced page (and each size change) is lost or kept at random
};

// Starts recording in this process (a forked child, typically), forgetting
// anything recorded before. With a file-operation limit set, reaching the
// limit cuts the power before the process is killed.
void Enable(Loss loss, uint64_t seed);
void Disable();
bool Enabled();

// Undoes what was not durable and stops recording. The process goes on
// running; the crash point calls it just before the kill.
void PowerCut();

// What is recorded now: pages not yet synced, directory changes not yet
// synced.
uint64_t UnsyncedPages();
uint64_t UnsyncedDirectoryChanges();

}  // namespace tvr::platform::lost_writes
