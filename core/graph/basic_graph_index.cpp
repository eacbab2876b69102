// IGraph::CreateIndex: a three-dimensional box index of the spatial record
// table, built from six numeric predicates.
#include <charconv>
#include <cstring>

#include "core/graph/basic_graph.h"
#include "tvr/report.h"
#include "tvr/result.h"
#include "tvr/store/spatial.h"

namespace tvr {

namespace {

// OnTriple adds no bound of its own, so this is also the limit that GetValue and SetValue check
// each column against.
constexpr uint32_t kColumns = 6;
constexpr uint8_t kIndexKind = 17;

// The leading number of a text, without the host's locale: "12.5abc" is
// 12.5, a text without a number is 0.
double LeadingNumber(const Blob& term) {
  // At most 63 bytes are read, which leaves room for the zero written behind them. That zero ends
  // every scan below without a check against n, since it matches no digit, sign, point or exponent
  // letter.
  char buf[64];
  const uint32_t n = term.size < sizeof buf - 1 ? term.size : sizeof buf - 1;
  std::memcpy(buf, term.data, n);
  buf[n] = 0;
  // Longest prefix that reads as a decimal number.
  uint32_t end = 0, i = 0;
  if (buf[i] == '+' || buf[i] == '-') ++i;
  bool digits = false;
  while (buf[i] >= '0' && buf[i] <= '9') ++i, digits = true;
  if (buf[i] == '.') {
    ++i;
    while (buf[i] >= '0' && buf[i] <= '9') ++i, digits = true;
  }
  // A sign or a point alone is no number: "-" and "." give 0, while ".5" and "5." pass because one
  // digit on either side is enough.
  if (!digits) return 0;
  end = i;
  if (buf[i] == 'e' || buf[i] == 'E') {
    // The exponent is tried with its own index, so end moves only once a digit follows: "12e" and
    // "12e+x" both stay 12, and "12e2x" reads as 1200.
    uint32_t j = i + 1;
    if (buf[j] == '+' || buf[j] == '-') ++j;
    if (buf[j] >= '0' && buf[j] <= '9') {
      while (buf[j] >= '0' && buf[j] <= '9') ++j;
      end = j;
    }
  }
  double v = 0;
  const char* first = buf[0] == '+' ? buf + 1 : buf;  // from_chars takes no '+'
  // A number outside the range of double, such as "1e999", comes back as an error and counts as 0.
  if (std::from_chars(first, buf + end, v).ec != std::errc()) return 0;
  return v;
}

class SpatialTable : public store::SpatialBase {
 public:
  explicit SpatialTable(const store::DataSpace& ds) : SpatialBase(ds, 1, 3, 64, true) {}

  int32_t GetValue(uint64_t id, uint32_t column, double& out) {
    // Cleared first, so a bad column or a missing record leaves 0 behind rather than the caller's
    // old value.
    out = 0;
    if (column >= kColumns) return E_FAIL;
    RecordEntry e;
    if (_GetEntry(id, e) != 0) return E_FAIL;
    out = e.values[column];
    return 0;
  }

  int32_t SetValue(uint64_t id, uint32_t column, double value) {
    if (column >= kColumns) return E_FAIL;
    // Writes one column of a record and creates the record when it is missing. The first round may
    // find nothing and add an entry that carries just the id; the second then finds it and updates
    // it. Two rounds are the limit, so a record that still cannot be read back ends in E_FAIL
    // instead of a loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      RecordEntry e;
      if (_GetEntry(id, e) == 0) {
        e.values[column] = value;
        return _Update(e) == 0 ? 0 : E_FAIL;
      }
      RecordEntry fresh;
      fresh.id = id;
      if (_Add(fresh, false) != 0) return E_FAIL;
    }
    return E_FAIL;
  }
};

// Receives the triples of one predicate and writes each object's number into one column of the
// record keyed by the subject's id. A subject with several values for the predicate keeps the one
// scanned last. Every path returns true, so a single bad value does not end the scan.
class BuildSpatialIndexCallback final : public IFindCallback {
 public:
  BuildSpatialIndexCallback(SpatialTable& table, uint32_t column, bool check)
      : m_table(table), m_column(column), m_check(check) {}

  bool OnTriple(const uint64_t spo[3], void* context) override {
    ++visited;
    if (spo[0] == 0) return true;
    const Blob term = static_cast<IGraph*>(context)->ExtractBlob(2, spo[2]);
    if (term.empty()) {
      ++added;
      return true;
    }
    // Outside data: a long literal reads its leading number like any other.
    const double value = LeadingNumber(term);
    double old = 0;
    // An equal stored value is neither written nor counted as added, which is why a repeated run
    // can report far fewer added than visited.
    if (m_check && m_table.GetValue(spo[0], m_column, old) == 0 && old == value) return true;
    if (m_table.SetValue(spo[0], m_column, value) != 0) {
      ++failed;  // a full store: reported once the scan ends
      return true;
    }
    ++added;
    return true;
  }

  uint64_t added = 0;
  uint64_t visited = 0;
  uint64_t failed = 0;

 private:
  SpatialTable& m_table;
  uint32_t m_column;
  bool m_check;
};

}  // namespace

bool BasicGraph::CreateIndex(const char* name, const char** predicates, uint32_t flags) {
  Report report(stderr);
  if (!name || !predicates) {
    report << "** an index needs a name and six predicates" << endl;
    return false;
  }
  // Looks at up to seven entries, so the array must end in a null after the sixth: five predicates
  // stop at 5 and seven stop at 7, and both are refused.
  uint32_t count = 0;
  while (count <= kColumns && predicates[count]) ++count;
  if (count != kColumns) {
    report << "** index " << name << " needs exactly six predicates" << endl;
    return false;
  }
  uint64_t pid[kColumns];
  for (uint32_t i = 0; i < kColumns; ++i) {
    Reserve(1, Blob(predicates[i], 0), pid[i]);
    if (!pid[i]) {
      report << "** cannot reserve the predicate " << predicates[i] << endl;
      return false;
    }
  }
  uint64_t nameId = 0;
  Reserve(1, Blob(name, 0), nameId);
  if (!nameId) {
    report << "** cannot reserve the index name " << name << endl;
    return false;
  }
  // The data space id comes from the id reserved for the name, so a later call that gets the same
  // id reaches the same table again.
  const uuid id = uuid::FromHalves(nameId, kIndexKind);
  store::DataSpace ds;
  {
    // The lock and the read scope end with this block, before the table is filled; the scans and
    // commits below run without them.
    threading::shared_lock<threading::mutex> hold(m_lock);
    store::ReadScope reading(m_store);
    if (!m_open.load()) return false;
    // With this flag an existing table is dropped first and the build starts from nothing; without
    // it the new values go into the table already there.
    if (flags & 0x40) {
      store::DataSpace old = m_store.Open(id);
      if (!old.IsNull()) SpatialTable(old).Drop();
    }
    ds = m_store.OpenOrCreate(id, 0);
  }
  if (ds.IsNull()) {
    report << "** cannot create the index " << name << endl;
    return false;
  }
  SpatialTable table(ds);
  uint64_t failed = 0;
  for (uint32_t i = 0; i < kColumns; ++i) {
    report << "indexing#" << i << ":" << predicates[i] << endl;
    // Asked anew for each column: a fresh table skips the comparison while column 0 is filled, and
    // later columns compare once records exist.
    BuildSpatialIndexCallback cb(table, i, table.MaxId() != 0);
    Find(Pattern{0, pid[i], 0}, &cb);
    report << "indexing#" << i << ":" << cb.added << "/" << cb.visited << endl;
    failed += cb.failed;
    Commit(true);
  }
  Commit(false);
  // Columns are committed as they are finished, so a false return here does not undo the values
  // that were stored.
  if (failed) {
    report << "** index " << name << ": " << failed << " values could not be stored" << endl;
    return false;
  }
  report << "index:" << name << " " << table.MaxId() << " built " << endl;
  return true;
}

}  // namespace tvr
