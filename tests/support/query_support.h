// Running a query text against a graph in a test: the rows in their printed
// form, the planner's and executor's messages, and whether it ran.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tvr/report.h"
#include "tvr/skiv.h"

namespace tvr::testing {

struct QueryResult {
  bool compiled = false;
  bool planned = false;
  bool ran = false;
  std::vector<std::string> rows;  // Row::Print, without the line end
  std::string err;
};

class CollectSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row& row, skiv::ExecutionContext&) override {
    StringBuilder sb;
    row.Print(sb);
    std::string s = sb.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    rows.push_back(s);
    return true;
  }
  std::vector<std::string> rows;
};

inline QueryResult RunQuery(IGraph* graph, const std::string& text, uint8_t flags = skiv::ExecutionContext::PrefetchJoin) {
  QueryResult r;
  ::testing::internal::CaptureStderr();
  {
    skiv::Factory factory;
    SR<skiv::Select> q = factory.Compile(text.c_str());
    r.compiled = q && factory.ErrorCount() == 0;
    if (r.compiled) {
      skiv::ExecutionContext ctx(graph);
      ctx.flags = flags;
      r.planned = ctx.Plan(q.get(), factory);
      if (r.planned) {
        CollectSink sink;
        r.ran = ctx.Run(q.get(), sink);
        r.rows = sink.rows;
      }
    }
  }
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace tvr::testing
