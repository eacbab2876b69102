// The graph handle's query operations: the handle is declared by the graph
// engine, its queries are defined here, where the query module lives.
#include "tvr/graph.h"
#include "tvr/skiv/query.h"

namespace tvr {

bool Graph::Execute(const char* text, skiv::IFeeder& feeder) {
  SR<skiv::ISkiv> query = skiv::ISkiv::New();
  bool compiled = query->Compile(text);
  return compiled && m_graph && query->Execute(m_graph, feeder);
}

bool Graph::Execute(skiv::ISkiv& query, skiv::IFeeder& feeder) {
  return m_graph && query.Execute(m_graph, feeder);
}

}  // namespace tvr
