/*
 * Pins down how terms are built, printed, compared and shared. A Node comes from a NodeImpl
 * factory or straight from a Blob, and the type number of that Blob decides the mask, whether a
 * language tag is looked for, and the text that comes out. Copies of a Node share one counted
 * body, so many tests compare the addresses behind GetLetter() to prove sharing, which plain
 * equality could not show. Variables start as views of the caller's text and become owned on the
 * first copy. The later tests put three terms into a Triple and stream terms into a StringBuilder.
 */
#include "tvr/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tvr/datatypes.h"
#include "tvr/report.h"

namespace tvr {
namespace {

// Writes 0 to 15 over the uuid in memory order, so the expected strings below follow the bytes as
// stored, whatever the field layout or byte order of the machine.
uuid Counting() {
  uuid u;
  for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&u)[i] = static_cast<uint8_t>(i);
  return u;
}

// Goes through operator<<, whose text differs from ToString(): the tagged literal below gives
// chat@en there, but quoted bytes with an escaped NUL and a datatype here.
std::string Printed(const Node& n) {
  StringBuilder sb;
  sb << n;
  return sb.ToString();
}

// Value and tag share one buffer with a NUL between them: 4 bytes of chat, 1 NUL and 2 bytes of en
// make size 7. The split is kept in lang_len, which is how GetValueAsString() and GetLanguage()
// cut the same bytes apart.
TEST(Node, TaggedLiteral) {
  Node n = NodeImpl::CreateLiteral("chat", "en");
  const Blob& b = n.GetBlob();
  ASSERT_EQ(b.size, 7u);
  EXPECT_EQ(std::memcmp(b.data, "chat\0en", 7), 0);
  EXPECT_EQ(b.type, 4u);
  EXPECT_EQ(n.GetLetter().lang_len, 2u);
  EXPECT_EQ(n.GetLetter().mask, 5u);
  EXPECT_EQ(n.GetValueAsString(), "chat");
  EXPECT_EQ(n.GetLanguage(), "en");
  EXPECT_EQ(n.ToString(), "chat@en");
  EXPECT_EQ(Printed(n), "\"chat\\x00en\"^^<--PLAIN-->");
}

// An empty tag and a null tag both fall back to type 0 rather than 4, so no separator is stored
// and the text ends with the value.
TEST(Node, EmptyTagGivesSimpleLiteral) {
  for (const char* lang : {"", static_cast<const char*>(nullptr)}) {
    Node n = NodeImpl::CreateLiteral("chat", lang);
    EXPECT_EQ(n.GetRDFDataType(), 0u);
    EXPECT_EQ(n.ToString(), "chat");
    EXPECT_EQ(n.GetLanguage(), "");
    EXPECT_TRUE(n.IsLiteral());
  }
}

TEST(Node, EmptyUntypedValueIsTheNullTerm) {
  Node n = NodeImpl::CreateLiteral("", 0);
  EXPECT_TRUE(n.IsNull());
  // Addresses are compared because the null term is one shared body; an equal but separate body
  // would not do.
  EXPECT_EQ(&n.GetLetter(), &Node().GetLetter());
  Node m = NodeImpl::CreateLiteral(static_cast<const char*>(nullptr), 0);
  EXPECT_EQ(&m.GetLetter(), &NodeImpl::Null());
  // An empty value with a datatype is a term of its own.
  EXPECT_FALSE(NodeImpl::CreateLiteral("", XSD_STRING).IsNull());
}

// Each row gives one term with both of its text forms. In the binary blank, ToString() puts the
// low hex digit of each byte first, so byte 1 reads 10, with underscores after bytes 4, 8 and 12,
// while operator<< prints the usual digit order without breaks.
TEST(Node, KindsMasksAndText) {
  const uuid u = Counting();
  struct Case {
    const char* what;
    Node node;
    uint8_t mask;
    std::string text;     // ToString
    std::string printed;  // operator<<
  } cases[] = {
      {"typed", NodeImpl::CreateLiteral("42", XSD_INTEGER), 5, "42^^" TVR_XSD "integer",
       "\"42\"^^<" TVR_XSD "integer>"},
      {"uri", NodeImpl::CreateURI("http://a/b"), 1, "http://a/b", "<http://a/b>"},
      {"binary blank", NodeImpl::CreateBlank(u), 9, "0010203040_50607080_90a0b0c0_d0e0f0",
       "_:x000102030405060708090a0b0c0d0e0f"},
      {"text blank", Node(Blob("b1", 2)), 1, "b1", "_:b1"},
      {"variable", NodeImpl::CreateVariable("x"), 0, "x", "\"x\"^^<--VAR-->"},
      {"wildcard", NodeImpl::CreateWildcard(), 2, "*", "*"},
      {"simple", NodeImpl::CreateLiteral("hi", 0), 5, "hi", "\"hi\"^^<-UNKNOWN->"},
      {"raw", NodeImpl::CreateLiteral("r", 6), 5, "r^^--RAW--", "\"r\"" },
      {"typed kind", NodeImpl::CreateLiteral("t", 5), 5, "t^^--TYPED--", "\"t\"^^<--TYPED-->"},
      {"tag-less type 4", Node(Blob("abc", 4)), 5, "abc", "\"abc\"^^<--PLAIN-->"},
      {"null", Node(), 5, "", "\"x\"^^<-UNKNOWN->"},
  };
  // Two rows print a quoted x for different reasons: the variable is named x, while the null term
  // has no bytes and shows the bare prefix of the hex form.
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.GetLetter().mask, c.mask) << c.what;
    EXPECT_EQ(c.node.ToString(), c.text) << c.what;
    EXPECT_EQ(Printed(c.node), c.printed) << c.what;
  }
}

TEST(Node, LangLengthFollowsTheLastInnerNul) {
  // Every NUL that is not the last byte sets lang_len to what follows it.
  struct {
    // The size is given apart from the bytes because the strings hold NULs, where a length scan
    // would stop early. In the first row the last inner NUL is at index 3, so 6 - 4 leaves a tag
    // of 2; in the fourth, index 1 leaves 1 and the NUL at index 2 is ignored as the last byte.
    const char* bytes;
    uint32_t size;
    uint8_t lang_len;
  } cases[] = {
      {"a\0b\0cd", 6, 2},
      {"ab\0", 3, 0},     // a final NUL does not count
      {"\0en", 3, 2},     // empty value
      {"a\0\0", 3, 1},
      {"plain", 5, 0},
  };
  for (const auto& c : cases) {
    Node n(Blob(c.bytes, c.size, 4));
    EXPECT_EQ(n.GetLetter().lang_len, c.lang_len) << c.size;
  }
  // Other types never get a tag.
  EXPECT_EQ(Node(Blob("a\0en", 4, 5)).GetLetter().lang_len, 0u);
}

// Type 7 yields the shared wildcard body whatever the text was. Matching is one-sided: a wildcard
// on the left accepts a URI and even the null term, but a URI on the left does not accept a
// wildcard.
TEST(Node, WildcardAndMatching) {
  Node any = NodeImpl::CreateBlobbed(Blob("whatever", 7));
  EXPECT_EQ(&any.GetLetter(), &NodeImpl::Wildcard());
  EXPECT_EQ(&Node(Blob("", 7)).GetLetter(), &NodeImpl::Wildcard());
  Node uri = NodeImpl::CreateURI("http://a");
  EXPECT_TRUE(any.Matches(uri));
  EXPECT_TRUE(any.Matches(Node()));
  EXPECT_FALSE(uri.Matches(any));
  EXPECT_TRUE(uri.Matches(NodeImpl::CreateURI("http://a")));
  EXPECT_FALSE(uri.Matches(NodeImpl::CreateLiteral("http://a", 0)));  // type counts
  EXPECT_TRUE(any.IsWildcard());
  EXPECT_FALSE(any.IsConcrete());
}

TEST(Node, OrderAndEquality) {
  // The bytes alone would sort zzz after aaa; type 0 before type 1 turns that round.
  Node lit = NodeImpl::CreateLiteral("zzz", 0);
  Node uri = NodeImpl::CreateURI("aaa");
  EXPECT_LT(lit, uri);  // type first
  EXPECT_GT(uri.Compare(lit), 0);
  EXPECT_LT(NodeImpl::CreateURI("ab"), NodeImpl::CreateURI("abc"));
  EXPECT_EQ(NodeImpl::CreateURI("ab"), NodeImpl::CreateURI("ab"));
  EXPECT_NE(NodeImpl::CreateURI("ab"), NodeImpl::CreateLiteral("ab", 0));
  // The hash leaves out the type, so these two unequal terms collide. Equal hashes must still be
  // followed by a full comparison.
  EXPECT_EQ(NodeImpl::CreateURI("ab").Hash(), NodeImpl::CreateLiteral("ab", 0).Hash());
  EXPECT_LE(uri, uri);
  EXPECT_GE(uri, lit);
}

TEST(Node, AccessorsByKind) {
  Node uri = NodeImpl::CreateURI("http://a");
  Node var = NodeImpl::CreateVariable("v");
  ASSERT_NE(uri.AsURI(), nullptr);
  // The string is built from pointer and size, so the test does not lean on a terminating NUL
  // after the term's bytes.
  EXPECT_EQ(std::string(uri.AsURI(), uri.GetBlob().size), "http://a");
  EXPECT_EQ(uri.AsVariable(), nullptr);
  EXPECT_EQ(var.AsURI(), nullptr);
  EXPECT_EQ(std::string(var.AsVariable(), var.GetBlob().size), "v");
  EXPECT_TRUE(uri.IsURI());
  EXPECT_TRUE(var.IsVariable());

  Literal l;
  EXPECT_FALSE(uri.AsLiteral(l));
  Node typed = NodeImpl::CreateLiteral("1.5", XSD_DOUBLE);
  EXPECT_TRUE(typed.AsLiteral(l));
  // A Literal refers to the same body as the Node it came from, and turning it back into a Node
  // makes no new one.
  EXPECT_EQ(&l.GetLetter(), &typed.GetLetter());
  Node shared = NodeImpl::CreateLiteral(l);
  EXPECT_EQ(&shared.GetLetter(), &typed.GetLetter());
}

TEST(Node, AsBlank) {
  const uuid u = Counting();
  uuid got;
  EXPECT_TRUE(NodeImpl::CreateBlank(u).AsBlank(got));
  EXPECT_EQ(std::memcmp(&got, &u, 16), 0);
  EXPECT_FALSE(NodeImpl::CreateURI("x").AsBlank(got));

  // Text blanks: exactly the bytes of the term, 32 hex digits.
  const char digits[] = "000102030405060708090A0B0C0D0E0Fextra";
  // Filling the result with 0xee first makes sure that a match comes from AsBlank() and not from
  // old contents.
  memset(&got, 0xee, sizeof(got));
  // Size 32 ends the term right before the word extra, so this passes only if parsing stops at the
  // size. Upper-case digits are accepted here, lower-case ones fail below only because of the
  // final g.
  EXPECT_TRUE(Node(Blob(digits, 32, 2)).AsBlank(got));
  EXPECT_EQ(std::memcmp(&got, &u, 16), 0);
  struct {
    const char* what;
    Blob text;
  } bad[] = {
      {"short", Blob("0a1b", 4, 2)},
      {"label", Blob("b1", 2, 2)},
      {"non-hex", Blob("000102030405060708090a0b0c0d0e0g", 32, 2)},
      {"too long", Blob(digits, 34, 2)},
      {"empty", Blob("", 0, 2)},
  };
  // The non-hex row fails at its very last digit, after fifteen good bytes, and must still leave
  // zeros rather than a half-filled uuid.
  for (const auto& c : bad) {
    memset(&got, 0xee, sizeof(got));
    EXPECT_FALSE(Node(c.text).AsBlank(got)) << c.what;
    uuid zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&got, &zero, 16), 0) << c.what;  // zeroed first
  }
}

TEST(Node, FreshBlanksDiffer) {
  Node a = NodeImpl::CreateBlank();
  Node b = NodeImpl::CreateBlank();
  EXPECT_EQ(a.GetLetter().mask, 9u);
  EXPECT_NE(a, b);
  // 32 hex digits plus 3 underscores.
  EXPECT_EQ(a.ToString().size(), 35u);
}

TEST(Node, MoveAndCopyCounts) {
  Node a = NodeImpl::CreateURI("http://a");
  // This raw pointer holds no reference. It stays usable because b, and later d, keep the body
  // alive.
  NodeImpl* body = &a.GetLetter();
  Node b(std::move(a));
  EXPECT_TRUE(a.IsNull());
  EXPECT_EQ(&a.GetLetter(), &NodeImpl::Null());
  EXPECT_EQ(&b.GetLetter(), body);
  Node c = b;
  // AddRef() returns the new count, so the probe counts itself and must be paired with the
  // Release() below.
  EXPECT_EQ(body->AddRef(), 3u);  // b, c and this probe
  body->Release();
  Node d;
  d = std::move(c);  // swaps: c now holds the null term
  EXPECT_TRUE(c.IsNull());
  d = d;  // self-assignment keeps the body alive
  EXPECT_EQ(d.ToString(), "http://a");
  // The holders are now b and d; c gave its share to d in the swap, and the self-assignment
  // changed nothing.
  EXPECT_EQ(body->AddRef(), 3u);
  body->Release();
}

TEST(Node, SingletonsDoNotCount) {
  NodeImpl& n = NodeImpl::Null();
  // The returned counts are constant: 2 for AddRef() and 1 for Release(), however often they are
  // called. An extra Release() therefore cannot destroy a singleton.
  EXPECT_EQ(n.AddRef(), 2u);
  EXPECT_EQ(n.Release(), 1u);
  EXPECT_EQ(n.Release(), 1u);
  void* out = &n;
  // 0x80004002 is E_NOINTERFACE. The out pointer is set before the call to show that the refusal
  // leaves it as it was.
  EXPECT_EQ(static_cast<uint32_t>(n.QueryInterface(IID_IUnknown, &out)), 0x80004002u);
  EXPECT_EQ(out, &n);
}

TEST(Node, VariableViewBecomesOwnedOnFirstCopy) {
  char name[] = "var";
  Node v = NodeImpl::CreateVariable(name);
  EXPECT_FALSE(v.GetBlob().owned);
  // Until the first copy the term points into the caller's array, so that array must outlive it.
  EXPECT_EQ(v.GetBlob().data, reinterpret_cast<uint8_t*>(name));
  Node copy = v;
  EXPECT_TRUE(v.GetBlob().owned);  // converted inside the shared body
  // Overwriting the source proves that both nodes now read the owned bytes.
  std::strcpy(name, "zzz");
  EXPECT_EQ(copy.ToString(), "var");
  EXPECT_EQ(v.ToString(), "var");
}

// The first copies race to turn the one shared view into an owned buffer. The flag releases the
// threads together, and fresh terms over 50 rounds give the race many chances to show.
TEST(Node, ConcurrentFirstCopiesOfAViewAreSafe) {
  for (int round = 0; round < 50; ++round) {
    std::string name = "v" + std::to_string(round);
    Node v = NodeImpl::CreateVariable(name.c_str());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 100; ++i) {
          Node c = v;
          EXPECT_TRUE(c.IsVariable());
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_TRUE(v.GetBlob().owned);
    EXPECT_EQ(v.ToString(), name);
  }
}

// 255 bytes is the longest tag that passes. The Try forms answer false at 256 and leave the output
// term alone, so callers can handle input of any length.
TEST(Node, LongLanguageTagsAreRefusedByTheCheckedForms) {
  const std::string tag255(255, 't');
  const std::string tag256(256, 't');
  Node out = NodeImpl::CreateURI("before");
  EXPECT_TRUE(NodeImpl::TryCreateLiteral("v", tag255.c_str(), out));
  EXPECT_EQ(out.GetLanguage(), tag255);
  EXPECT_FALSE(NodeImpl::TryCreateLiteral("v", tag256.c_str(), out));
  EXPECT_EQ(out.GetLanguage(), tag255);  // untouched

  std::string bytes = "v" + std::string(1, '\0') + tag256;
  Blob b(bytes.data(), static_cast<uint32_t>(bytes.size()), 4);
  // LangLength() reports the full 256 instead of wrapping to 0, which is what lets the check see
  // the excess.
  EXPECT_EQ(NodeImpl::LangLength(b), 256u);
  EXPECT_FALSE(NodeImpl::TryCreateBlobbed(b, out));
  Blob owned;
  owned.Copy(b);
  EXPECT_FALSE(NodeImpl::TryCreateBlobbed(std::move(owned), out));
  EXPECT_TRUE(owned.owned);  // a refused Blob stays with the caller
  Blob fine("v\0en", 4, 4);
  EXPECT_TRUE(NodeImpl::TryCreateBlobbed(fine, out));
  EXPECT_EQ(out.ToString(), "v@en");
  // The same bytes under another type carry no tag.
  EXPECT_TRUE(NodeImpl::TryCreateBlobbed(Blob(bytes.data(), static_cast<uint32_t>(bytes.size()), 6), out));
}

// The unchecked factories end the process on the same input, so text from outside belongs in the
// Try forms.
TEST(NodeDeathTest, LongLanguageTagIsAnInvariantInTheFactories) {
  const std::string tag256(256, 't');
  EXPECT_DEATH(NodeImpl::CreateLiteral("v", tag256.c_str()), "assertion failed: lang_len == ll");
  std::string bytes = "v" + std::string(1, '\0') + tag256;
  EXPECT_DEATH(Node(Blob(bytes.data(), static_cast<uint32_t>(bytes.size()), 4)), "lang_len == ll");
}

TEST(Triple, OrderHashAndText) {
  Triple empty;
  EXPECT_EQ(empty.Hash(), 0u);
  Triple t(NodeImpl::CreateURI("s"), NodeImpl::CreateURI("p"), NodeImpl::CreateLiteral("o", "fr"));
  EXPECT_EQ(t.ToString(), "s p o@fr");
  // Unsigned arithmetic wraps, and the test repeats the same order of steps: subject first, then
  // predicate, then object.
  const uint32_t expected = (t.subject.Hash() * 31u + t.predicate.Hash()) * 31u + t.object.Hash();
  EXPECT_EQ(t.Hash(), expected);
  Triple u(NodeImpl::CreateURI("s"), NodeImpl::CreateURI("p"), NodeImpl::CreateLiteral("n", "fr"));
  EXPECT_LT(u, t);
  EXPECT_EQ(t.Compare(t), 0);
  Triple v(NodeImpl::CreateURI("a"), NodeImpl::CreateURI("z"), NodeImpl::CreateLiteral("z", "fr"));
  EXPECT_LT(v, t);  // subject decides first
  EXPECT_EQ(&t[0].GetLetter(), &t.subject.GetLetter());
  EXPECT_EQ(&t[2].GetLetter(), &t.object.GetLetter());

  StringBuilder sb;
  sb << t;
  // The object is o, NUL, f, r, printed as 6f 00 66 72. In the next triple one unprintable byte in
  // six is still shown as an escape.
  EXPECT_EQ(sb.ToString(), "<s> <p> \"x6f006672\"^^<--PLAIN-->");  // one byte in four: hex
  sb.Clear();
  sb << Triple(Node(), NodeImpl::CreateVariable("v"), NodeImpl::CreateLiteral("obj", "fr"));
  EXPECT_EQ(sb.ToString(), "\"x\"^^<-UNKNOWN-> \"v\"^^<--VAR--> \"obj\\x00fr\"^^<--PLAIN-->");
}

// A null body pointer prints as two question marks, type 6 prints without a datatype and with its
// quote escaped, and an unknown type id prints the invalid entry.
TEST(Report, TermFormsAndIdentifiers) {
  StringBuilder sb;
  sb << TargetId(42) << " " << static_cast<const NodeImpl*>(nullptr) << " " << BlobAsNode(Blob("q\"", 6))
     << " " << BlobAsNode(Blob("abc", 7)) << " " << BlobAsNode(Blob("5", 100000));
  EXPECT_EQ(sb.ToString(), "{42} ?? \"q\\\"\" * \"5\"^^<tvr://InvalidType>");
  TargetId id = 7;
  EXPECT_EQ(id + 1, 8u);  // still a number
}

}  // namespace
}  // namespace tvr
