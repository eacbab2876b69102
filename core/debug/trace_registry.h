// Process-wide state of the tracing graphs: the flag word, the graph id
// counter, TraceLock (serialises every trace and report line) and
// LiveGraphs (the tracing graphs alive, reported at process exit).
//
// Everything here is made on first use and never destroyed: static
// destruction may run while other threads still trace, and the leak report
// runs from an exit handler that must find it intact.
//
// Locks, in order: the LiveGraphs lock (held by the leak report while it
// reports each graph), then TraceLock, a leaf never held while a graph is
// called.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/threading.h"

namespace tvr::debug {

class TVRDebugGraph;

threading::mutex& TraceLock();
// The next graph id: 1 for the first tracing graph of the process.
uint64_t NextGraphId();

// Writes text (whole lines, each with its end of line) to stderr under
// TraceLock, then flushes.
void WriteTraceText(const std::string& text);

// Adds or removes a live graph. The first Add registers the exit handler
// that reports the graphs still alive then.
void AddLiveGraph(TVRDebugGraph* graph);
void RemoveLiveGraph(TVRDebugGraph* graph);
// The number of live tracing graphs.
uint64_t LiveGraphCount();

// "[E] N tvr::IGraph remain in memory:" and the counter report of each
// graph still alive (highest address first); then forgets them. Runs at
// process exit; nothing when no graph is alive.
void ReportLeakedGraphs();

}  // namespace tvr::debug
