// A naive in-memory IGraph for the query tests: a set of identifier triples
// over two term dictionaries (predicates; subjects and objects, which share
// identifiers, keyed by type and bytes). Find scans every triple in the order
// they were added. Box indexes live in a volatile store, built as the graph
// engine builds them (six predicates, first-point minima at columns 0, 2, 4).
//
// Terms are written in a short form: "<iri>", "\"text\"" (type 6),
// "\"text\"^^N" (datatype number N, e.g. 18 for xsd:double).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tvr/blob.h"
#include "tvr/igraph.h"
#include "tvr/store/store.h"

namespace tvr::testing {

// The Blob of a short-form term (owned).
Blob TermBlob(const std::string& text);
// The short form of a Blob.
std::string TermText(const Blob& b);

class TermGraph : public IGraph {
 public:
  // A new graph with one reference, the caller's.
  static TermGraph* New() { return new TermGraph(); }

  // Adds a triple of short-form terms; false when it was there.
  bool AddTerms(const std::string& s, const std::string& p, const std::string& o);

  struct TermTriple {
    Blob s, p, o;
  };
  // Every triple as terms, in insertion order.
  std::vector<TermTriple> Triples() const;

  // How many Find calls were made (the join tests count them).
  mutable uint64_t finds = 0;
  // How many times Open created a data space that was not there.
  uint64_t created = 0;
  // Whether the store holds a data space of that uuid.
  bool HasSpace(const uuid& id) { return !m_store.Open(id).IsNull(); }

  // ---- IGraph ----
  bool Add_async(EmplaceContext& ctx) override;
  uint64_t Delete(const Pattern& pattern) override;
  bool Find(const Pattern& pattern, IFindCallback* cb) const override;
  uint64_t Size() const override { return m_triples.size(); }
  bool Clear() override;
  SR<Sharable> GetChangeLog(uint64_t) override { return nullptr; }
  uint64_t GetNumberOf(uint32_t kind) const override;
  void Statistics(Report&, uint64_t) override {}
  void GetStatistics(store::Statistics&) override {}
  uint64_t Transaction(uint32_t) override { return 0; }
  void Steady() override {}
  bool Locate(uint8_t position, const Blob& term, uint64_t& id) const override;
  bool Reserve(uint8_t position, const Blob& term, uint64_t& id) override;
  Blob ExtractBlob(uint8_t position, uint64_t id) const override;
  dictionaries::Dictionaries* GetDictionaries() override { return nullptr; }
  bool Configure(const char*) override { return true; }
  void Freeze() override {}
  bool CreateIndex(const char* name, const char** predicates, uint32_t flags) override;
  bool IndexUuid(const char* name, uint8_t kind, uuid& out) override;
  store::DataSpace Open(const uuid& id) override;
  store::Property GetProperties() override { return store::Property(); }

 private:
  TermGraph();
  struct Dict {
    std::map<std::pair<uint32_t, std::string>, uint64_t> ids;
    std::vector<Blob> terms;  // id - 1
  };
  Dict& DictOf(uint8_t position) { return position == 1 ? m_predicates : m_terms; }
  const Dict& DictOf(uint8_t position) const { return position == 1 ? m_predicates : m_terms; }
  static std::pair<uint32_t, std::string> KeyOf(uint8_t position, const Blob& term);

  Dict m_predicates;
  Dict m_terms;
  std::vector<std::array<uint64_t, 3>> m_triples;
  std::set<std::array<uint64_t, 3>> m_present;
  store::Store m_store;
};

}  // namespace tvr::testing
