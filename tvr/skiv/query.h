// The compiled-query interface: compile a query text once, bind values to
// its variables, execute it against any number of graphs. Each result row
// reaches the host's IFeeder as one Blob per SELECT expression.
//
//   SR<skiv::ISkiv> q = skiv::ISkiv::New();
//   if (q->Compile("SELECT ?o WHERE { ?s <p> ?o } LIMIT 10")) {
//     q->Bind("?s", Blob("http://example.org/a", TYPE_URI));
//     q->Execute(graph, feeder);
//   }
//
// A query object is used by one thread at a time; compiles in different
// query objects may run in parallel. Execution runs on the caller's thread.
#pragma once

#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/sharable.h"

namespace tvr {
class IGraph;
}

namespace tvr::skiv {

// The host's row consumer; no reference count.
class TVR_API IFeeder {
 public:
  // One call per result row (per group with GROUP BY), `count` Blobs in
  // SELECT order, valid only during the call. A column without a value is
  // the text "*" of type 7. Returning false stops the query.
  virtual bool Feed(unsigned int count, const Blob* row) = 0;

 protected:
  ~IFeeder() = default;
};

// The bytes, size and type of one column of a row.
struct TVR_API BlobExtractor {
  BlobExtractor(const Blob* row, unsigned int index)
      : data(row[index].data), size(row[index].size), type(row[index].type) {}

  const uint8_t* data;
  uint32_t size;
  uint32_t type;
};

class TVR_API ISkiv : public Sharable {
 public:
  // A new query object; the reference is the caller's only one.
  static SR<ISkiv> New();

  // Compiles once: false after a syntax error (reported on stderr) and on
  // every later call.
  virtual bool Compile(const char* text) = 0;
  // Makes value the bound parameter of a variable ("?x", "$x" or "x"), for
  // every later execution; false for a name the query does not use or
  // before a successful compile.
  virtual bool Bind(const char* variable, const Blob& value) = 0;
  // Runs the query against the graph and feeds every row; false when the
  // query did not compile, there is no graph, or planning failed (after a
  // message on stderr). A CREATE or UPDATE SPATIAL INDEX statement is
  // applied to the graph: false when the index was not built.
  virtual bool Execute(IGraph* graph, IFeeder& feeder) = 0;
};

}  // namespace tvr::skiv
