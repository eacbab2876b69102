// Graph dictionaries seen through a graph: a literal its number codec refuses
// fails the add, and a codec IRI that names no codec keeps the graph closed.
#include <gtest/gtest.h>

#include <string>

#include "support/graph_support.h"
#include "support/store_fixture.h"
#include "tvr/codecs.h"
#include "tvr/datatypes.h"
#include "tvr/graph.h"
#include "tvr/igraph.h"
#include "tvr/settings.h"

namespace tvr::testing {
namespace {

Node Typed(const char* text, uint32_t datatype) { return NodeImpl::CreateLiteral(text, datatype); }

// Writes the codec's IRI under the pair of codec property and datatype in the graph's own
// properties. The first test needs the row to count for terms added right afterwards, the second
// needs it to be there when the store is opened again.
void SetCodec(IGraph* graph, const char* datatype, const std::string& codec) {
  store::Property props = graph->GetProperties();
  ASSERT_EQ(props.Set(Blob(kCodecTypeProperty, 1), Blob(datatype, 1),
                      Blob(codec.data(), static_cast<uint32_t>(codec.size()), 1)),
            0);
}

class DictionariesInGraph : public StoreDir {};

TEST_F(DictionariesInGraph, RefusedLiteralFailsTheAdd) {
  Graph g;
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  SetCodec(g.GetLetter(), TVR_XSD "integer", CodecIri("int64"));
  // The codec has to be set before this add: it turns 05 into the form 5, so the next add meets a
  // triple the graph already has and returns false, and FindFirst below reads back 5.
  EXPECT_TRUE(g.Add(T(U("http://s"), U("http://p"), Typed("05", XSD_INTEGER))));
  EXPECT_FALSE(g.Add(T(U("http://s"), U("http://p"), Typed("5", XSD_INTEGER))));  // the same number
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(g.Add(T(U("http://s"), U("http://p"), Typed("abc", XSD_INTEGER))));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("\"abc\"^^<" TVR_XSD "integer> refused: not a value of"), std::string::npos) << printed;
  // Neither the repeated number nor the refused literal left a triple behind.
  EXPECT_EQ(g.Size(), 1u);
  Triple found;
  EXPECT_EQ(g.FindFirst(T(U("http://s"), V("p"), V("o")), found), 0);
  EXPECT_EQ(found.object.GetBlob().str(), "5");
  g.Steal(nullptr);
}

TEST_F(DictionariesInGraph, UnknownCodecKeepsTheGraphClosed) {
  {
    // The inner scope ends the first graph before the same path is opened again; the commit in it
    // carries the row with the unknown codec over to that open.
    Graph g;
    ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
    ASSERT_TRUE(g.Add(T(U("http://s"), U("http://p"), Typed("12", XSD_INTEGER))));
    SetCodec(g.GetLetter(), TVR_XSD "integer", "http://nowhere/codec#int");
    g.Commit();
  }
  ::testing::internal::CaptureStderr();
  IGraph* again = IGraph::CreatePersistentLayer(path_.c_str(), GenericSettings::DirectWrite);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(again, nullptr);
  if (again) again->Release();
  EXPECT_NE(printed.find("-- cannot locate the associated codec:http://nowhere/codec#int"), std::string::npos)
      << printed;
}

}  // namespace
}  // namespace tvr::testing
