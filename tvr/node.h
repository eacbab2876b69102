// RDF terms. A Node is one pointer to a shared, reference-counted NodeImpl
// that holds the term as a typed Blob (the type is the term kind or datatype
// id of tvr/datatypes.h):
//
//   type 0 simple literal   value                    mask 5
//   type 1 URI              IRI text, no brackets    mask 1
//   type 2 blank node       16 uuid bytes / label    mask 9 when 16 bytes, else 1
//   type 3 variable         name                     mask 0
//   type 4 tagged literal   value, NUL, tag          mask 5
//   type 5, 6 and >= 8      value text or encoding   mask 5
//   type 7 wildcard         "*"                      mask 2
//
// Two immortal bodies stand for the null term and the wildcard, so a Node
// never holds a null pointer in normal use.
//
// Thread safety: counts are atomic; Nodes may be copied and destroyed on any
// thread. A body is immutable once shared, except for the one-time change of
// a view into owned bytes on the first copy, which is guarded.
//
// Language tags are at most 255 bytes (MAX_LANG_LEN): a longer one is an
// invariant failure inside the factories. Code that builds terms from outside
// input (files, N-Triples, queries) uses the TryCreate* forms, which refuse
// such input with false instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/sharable.h"
#include "tvr/uuid.h"

namespace tvr {

class Node;
class Literal;
class Report;

// A 32-bit dictionary identifier; prints as "{%u}". 0 means none.
struct TVR_API TargetId {
  uint32_t id = 0;
  TargetId() = default;
  TargetId(uint32_t v) : id(v) {}
  operator uint32_t() const { return id; }
};

enum NodeMask : uint8_t {
  MASK_CONCRETE = 1,
  MASK_WILDCARD = 2,
  MASK_LITERAL = 4,
  MASK_BINARY_BLANK = 8,  // a blank node held as the 16 bytes of a uuid
};

constexpr uint32_t MAX_LANG_LEN = 255;

class TVR_API NodeImpl {
 public:
  // Always E_NOINTERFACE (no interface); *out is left untouched.
  virtual int32_t QueryInterface(const GUID& iid, void** out);
  virtual uint32_t AddRef();
  // The last release frees the bytes (when owned) and the body.
  virtual uint32_t Release();

  Blob _b;
  uint8_t mask = 0;
  uint8_t lang_len = 0;

  // ---- factories: each returns a Node holding one reference ----

  // A type-7 Blob gives the wildcard singleton; otherwise a new body that
  // takes the Blob over (Move), or holds an owned copy (const&).
  static Node CreateBlobbed(Blob&& b);
  static Node CreateBlobbed(const Blob& b);
  // Type 1, an owned copy of the text.
  static Node CreateURI(const char* text);
  // Type 3, a view over `name`: the caller keeps the text alive and unchanged
  // until the node is first copied (the copy makes the bytes owned) or gone.
  static Node CreateVariable(const char* name);
  // Null means the empty text. A non-empty lang gives type 4 (value, NUL,
  // lang); an empty one type 0. A lang over 255 bytes is an invariant failure.
  static Node CreateLiteral(const char* value, const char* lang);
  // An empty value with datatype 0 gives the null term.
  static Node CreateLiteral(const char* value, uint32_t datatype);
  static Node CreateLiteral(const char* value, int datatype);  // so that 0 picks this form
  static Node CreateLiteral(const Literal& literal);
  // Type 2 with the 16 bytes of the uuid.
  static Node CreateBlank(const uuid& u);
  // A blank node with a new uuid.
  static Node CreateBlank();
  static Node CreateWildcard();

  // ---- checked factories for outside input ----

  // The lang_len a type-4 Blob gets: the number of bytes after its last NUL
  // that is not the final byte, 0 without one. Values above 255 cannot be
  // held.
  static uint32_t LangLength(const Blob& b);
  // false (out untouched) when the Blob's language tag is over 255 bytes or
  // its type is not a datatype id (MAX_DATATYPES or more, a refused one).
  static bool TryCreateBlobbed(Blob&& b, Node& out);
  static bool TryCreateBlobbed(const Blob& b, Node& out);
  // false (out untouched) when lang is over 255 bytes.
  static bool TryCreateLiteral(const char* value, const char* lang, Node& out);

  // The immortal bodies.
  static NodeImpl& Null();
  static NodeImpl& Wildcard();

  // Sets mask and lang_len from _b.
  void ComputeMask();

 protected:
  NodeImpl() = default;
  explicit NodeImpl(bool immortal) : m_immortal(immortal) {}
  virtual ~NodeImpl();
  NodeImpl(const NodeImpl&) = delete;
  NodeImpl& operator=(const NodeImpl&) = delete;

 private:
  friend class Node;
  // Turns a view into owned bytes, once, even when two threads copy the node
  // for the first time together. The immortal bodies view static text and
  // never need it.
  void _MakeOwned();
  static NodeImpl* _New(Blob&& b);

  bool m_immortal = false;
  std::atomic<uint32_t> m_cRef{1};
};

class TVR_API Node {
 public:
  // The null term.
  Node();
  // Adopts a body and the reference the caller hands over.
  explicit Node(NodeImpl& body) : m_impl(&body) {}
  // CreateBlobbed of the Blob (an owned copy).
  explicit Node(const Blob& b);
  Node(const Node& other);
  Node& operator=(const Node& other);
  // The source is left holding the null term.
  Node(Node&& other) noexcept;
  Node& operator=(Node&& other) noexcept;  // swaps
  ~Node();

  // Blob order (type, bytes, length). Equal terms must agree on mask and
  // lang_len (an invariant).
  int Compare(const Node& other) const;
  // Same size, type and bytes.
  bool Equals(const Node& other) const;
  bool operator==(const Node& o) const { return Equals(o); }
  bool operator!=(const Node& o) const { return !Equals(o); }
  bool operator<(const Node& o) const { return Compare(o) < 0; }
  bool operator<=(const Node& o) const { return Compare(o) <= 0; }
  bool operator>(const Node& o) const { return Compare(o) > 0; }
  bool operator>=(const Node& o) const { return Compare(o) >= 0; }
  // True when this node is the wildcard; otherwise Equals.
  bool Matches(const Node& other) const;
  // MurmurHash2 of the bytes; the type is not hashed.
  uint32_t Hash() const { return m_impl->_b.hash(); }
  uint32_t hash() const { return Hash(); }

  bool IsConcrete() const { return m_impl->mask & MASK_CONCRETE; }
  bool IsWildcard() const { return m_impl->mask & MASK_WILDCARD; }
  bool IsLiteral() const { return m_impl->mask & MASK_LITERAL; }
  bool IsURI() const { return m_impl->_b.type == 1; }
  bool IsVariable() const { return m_impl->_b.type == 3; }
  bool IsNull() const { return m_impl->_b.size == 0 && m_impl->_b.type == 0; }
  uint32_t GetRDFDataType() const { return m_impl->_b.type; }
  NodeImpl& GetLetter() const { return *m_impl; }
  const Blob& GetBlob() const { return m_impl->_b; }

  // The bytes of a URI (resp. variable), else null. Not NUL-terminated: the
  // length is GetBlob().size.
  const char* AsURI() const;
  const char* AsVariable() const;
  // A counted copy into `literal` when this is a literal.
  bool AsLiteral(Literal& literal) const;
  // false unless a blank node. A binary blank copies its 16 bytes; a text
  // blank must be exactly 32 hex digits (high nibble first). The uuid is
  // zeroed first.
  bool AsBlank(uuid& u) const;
  // The tag of a tagged literal, empty otherwise.
  std::string GetLanguage() const;
  // The bytes; for a tagged literal only the value.
  std::string GetValueAsString() const;
  // uuid::print of a binary blank; value@tag; value^^datatype-name for other
  // non-simple literals; otherwise the bytes as they are.
  std::string ToString() const;

 private:
  friend Report& operator<<(Report& r, const Node& n);
  NodeImpl* m_impl;
};

// A Node that holds a literal.
class TVR_API Literal : public Node {
 public:
  Literal() = default;
  explicit Literal(const Node& n) : Node(n) {}
};

// Subject, predicate, object; ordered in that order.
struct TVR_API Triple {
  Node subject;
  Node predicate;
  Node object;

  Triple() = default;
  Triple(Node s, Node p, Node o) : subject(std::move(s)), predicate(std::move(p)), object(std::move(o)) {}

  // 0 subject, 1 predicate, 2 object.
  const Node& operator[](int i) const { return i == 0 ? subject : i == 1 ? predicate : object; }
  Node& operator[](int i) { return i == 0 ? subject : i == 1 ? predicate : object; }

  // The first non-zero Compare of subject, predicate, object.
  int Compare(const Triple& other) const;
  bool operator==(const Triple& o) const { return Compare(o) == 0; }
  bool operator<(const Triple& o) const { return Compare(o) < 0; }
  // (h(s) * 31 + h(p)) * 31 + h(o), 32-bit.
  uint32_t Hash() const;
  // The three ToString texts joined by one blank.
  std::string ToString() const;
};

}  // namespace tvr
