// FeederSink: the RowSink that hands each row to a host's IFeeder as one
// Blob per SELECT expression, reusing one array of Blobs for every row.
#pragma once

#include <vector>

#include "tvr/skiv/context.h"
#include "tvr/skiv/query.h"

namespace tvr::skiv {

class FeederSink : public RowSink {
 public:
  FeederSink(IFeeder& feeder, uint32_t count)
      : m_feeder(feeder), m_more(count > kInline ? count : 0), m_row(count > kInline ? m_more.data() : m_inline),
        m_count(count) {}
  bool Accept(const Row& row, ExecutionContext& ctx) override;

 private:
  // Rows of a few values need no allocation.
  static constexpr uint32_t kInline = 8;
  IFeeder& m_feeder;
  Blob m_inline[kInline];
  std::vector<Blob> m_more;
  Blob* m_row;
  uint32_t m_count;
};

}  // namespace tvr::skiv
