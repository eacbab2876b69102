// FeederSink: the RowSink that hands each row to a host's IFeeder as one
// Blob per SELECT expression, reusing one array of Blobs for every row.
#pragma once

#include <vector>

#include "tvr/skiv/context.h"
#include "tvr/skiv/query.h"

namespace tvr::skiv {

class FeederSink : public RowSink {
 public:
  FeederSink(IFeeder& feeder, uint32_t count) : m_feeder(feeder), m_row(count) {}
  bool Accept(const Row& row, ExecutionContext& ctx) override;

 private:
  IFeeder& m_feeder;
  std::vector<Blob> m_row;
};

}  // namespace tvr::skiv
