// BasicSkiv, the one implementation of the compiled-query interface, and the
// sink that feeds its rows to the host.
#include <cstdio>
#include <new>

#include "skiv/api/feeder_sink.h"
#include "skiv/exec/term_cache.h"
#include "tvr/datatypes.h"
#include "tvr/skiv/context.h"
#include "tvr/skiv/factory.h"
#include "tvr/skiv/query.h"

namespace tvr::skiv {

namespace {

class BasicSkiv final : public ISkiv {
 public:
  enum State : uint32_t { New = 0, Compiled = 1, Failed = 2 };

  bool Compile(const char* text) override {
    if (m_state != New) return false;
    m_state = Compiled;
    // Plan and Run stop on a failed allocation themselves; a compile that
    // runs out of memory fails here instead of throwing into the host.
    try {
      m_query = m_factory.Compile(text).get();
    } catch (const std::bad_alloc&) {
      std::fputs("** out of memory: the query was not compiled\n", stderr);
      m_query = nullptr;
      m_state = Failed;
      return false;
    }
    if (m_factory.ErrorCount() != 0) m_state = Failed;
    return m_state == Compiled;
  }

  bool Bind(const char* variable, const Blob& value) override {
    if (m_state != Compiled) return false;
    Variable* v = m_factory.FindVariable(variable);
    return v && v->SetValue(value);
  }

  bool Execute(IGraph* graph, IFeeder& feeder) override {
    if (m_state != Compiled) return false;
    ExecutionContext ctx(graph);
    if (!graph) {
      ctx << "** no graph to run the query against" << endl;
      return false;
    }
    if (!m_query) {
      auto* action = dynamic_cast<CreateSpatialIndex*>(m_factory.Action().get());
      return action && action->Apply(ctx);
    }
    // Plan comes before the sink, which takes its number of columns from ctx.projectionCount.
    if (!ctx.Plan(m_query, m_factory)) return false;
    FeederSink sink(feeder, ctx.projectionCount);
    return ctx.Run(m_query, sink);
  }

 private:
  Factory m_factory;
  // Owned by the factory.
  Select* m_query = nullptr;
  uint32_t m_state = New;
};

}  // namespace

SR<ISkiv> ISkiv::New() { return SR<ISkiv>::adopt(new BasicSkiv()); }

namespace {

// Makes b a view of (data, size, type), freeing what it owned: field by
// field, as a row's values are lent once per row and column.
inline void Lend(Blob& b, const uint8_t* data, uint32_t size, uint32_t type) {
  if (b.owned) {
    b.Release();
    b.owned = false;
  }
  b.data = const_cast<uint8_t*>(data);
  b.size = size;
  b.type = type;
}

}  // namespace

bool FeederSink::Accept(const Row& row, ExecutionContext&) {
  static const uint8_t kWildcard[] = "*";
  const uint32_t n = m_count;
  for (uint32_t j = 0; j < n; ++j) {
    Blob& b = m_row[j];
    const Expr* v = j < row.values.size() ? row.values[j].get() : nullptr;
    if (!v) {
      Lend(b, kWildcard, 1, TYPE_WILDCARD);
      continue;
    }
    // A fetched term is lent, not copied: the row outlives the call.
    if (v->flags & kFetched) {
      const Blob& value = static_cast<const FetchedTerm*>(v)->Value();
      Lend(b, value.data, value.size, value.type);
    } else if (auto* t = dynamic_cast<const BlobTerm*>(v)) {
      Lend(b, t->Value().data, t->Value().size, t->Value().type);
    } else {
      Lend(b, nullptr, 0, 0);
      v->ToBlob(b);
    }
  }
  return m_feeder.Feed(n, m_row);
}

}  // namespace tvr::skiv
