// Arbitrary bytes compiled as a query text. A text that compiles is printed,
// its filters are planned for scope (constant folding) and its SELECT
// expressions and filters are evaluated without a graph. Run with
// -close_fd_mask=2 to silence the compile errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tvr/report.h"
#include "tvr/skiv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at its first NUL byte, as a C string does.
  std::string text(reinterpret_cast<const char*>(data), size);
  tvr::skiv::Factory factory;
  tvr::skiv::SR<tvr::skiv::Select> query = factory.Compile(text.c_str());
  if (!query) return 0;
  tvr::StringBuilder printed;
  query->Print(printed);
  tvr::skiv::ExecutionContext ctx;
  ctx.bindings.resize(query->variableCount);
  tvr::skiv::SR<tvr::skiv::Row> row(new tvr::skiv::Row(query->projection ? static_cast<int32_t>(query->projection->Size()) : 0));
  ctx.currentRow = row;
  if (query->filters)
    for (auto& f : query->filters->elements) {
      if (!f) continue;
      f->RequiredScope(ctx);
      tvr::skiv::SR<tvr::skiv::Expr> out;
      f->Evaluate(out, ctx);
      if (out) out->Print(printed);
    }
  if (query->projection)
    for (uint32_t j = 0; j < query->projection->Size(); ++j) {
      ctx.aggregateIndex = j;
      tvr::skiv::SR<tvr::skiv::Expr> out;
      query->projection->At(j)->Evaluate(out, ctx);
      row->values[j] = out;
    }
  row->Print(printed);
  return 0;
}
