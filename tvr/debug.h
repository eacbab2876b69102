// The tracing graph: a wrapper around any IGraph that counts every call
// (calls, successes or results, time spent in the inner graph) and, when
// asked, writes one trace line before and after each call to stderr.
//
// Switched on for the whole process by the environment variable "TVR_DEBUG",
// read once, on the first call of WrapIfDebug, SetDebugMode or
// DumpPerformanceCounters:
//   set (any value)          DEBUG_ENABLED: the factories wrap new graphs
//   value holds "verbose"    DEBUG_VERBOSE: trace lines around calls
//   value holds "locate"     DEBUG_LOCATE: with verbose, Locate lines too
//   value holds "progressive" DEBUG_PROGRESSIVE: counter dumps from Find
// The words are case-sensitive substrings anywhere in the value.
//
// Every line a tracing graph writes begins with its prefix "[TVR#<id>] ";
// ids count from 1 in a process. Lines of different threads never mix
// within a line. A tracing graph writes its counter report when it is
// destroyed; graphs still alive at process exit are reported as leaked,
// each with its counter report.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/settings.h"
#include "tvr/sharable.h"

namespace tvr {
class IGraph;
}

namespace tvr::debug {

enum : uint32_t {
  DEBUG_ENABLED = 1,
  DEBUG_VERBOSE = 2,
  DEBUG_LOCATE = 4,
  DEBUG_PROGRESSIVE = 8,
};

// {B7AB6641-716D-4DC9-9943-5AA02DB7231F}: answered by tracing graphs only.
inline constexpr GUID IID_TVRDebugGraph = {0xB7AB6641, 0x716D, 0x4DC9, {0x99, 0x43, 0x5A, 0xA0, 0x2D, 0xB7, 0x23, 0x1F}};

// The process's debug flag word (read from "TVR_DEBUG" on first use).
TVR_API uint32_t DebugMode();
// Replaces the flag word; returns the previous one. Graphs wrapped later
// copy the new word; existing tracing graphs keep theirs.
TVR_API uint32_t SetDebugMode(uint32_t mode);

// With DEBUG_ENABLED: a new tracing graph around graph (it takes over the
// caller's reference and returns one for the caller); otherwise graph
// itself. A null graph is returned as is. name: the store path or
// ".volatile" (null gives ""); mode: the open mode (a volatile graph's
// creation writes no content line).
TVR_API IGraph* WrapIfDebug(IGraph* graph, const char* name, GenericSettings::Mode mode);

// Writes the full counter report of graph when tracing is enabled now and
// graph is a tracing graph; true then, false (nothing written) otherwise.
TVR_API bool DumpPerformanceCounters(IGraph& graph);

// "Subject", "Predicate", "Object"; "???" for any other position.
TVR_API const char* PositionName(uint32_t position);
// "BEGIN" ... "CLOSE"; "UNKNOWN_OPERATION" outside 0..6.
TVR_API const char* TransactionOperationName(uint32_t op);

}  // namespace tvr::debug
