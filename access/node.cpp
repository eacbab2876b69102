/*
 * Builds, copies, compares and prints terms held as typed byte blobs. The blob's type number picks
 * the kind: 1 is a URI, 2 a blank, 3 a variable, 4 text with a language tag, 7 the wildcard, and
 * other numbers are literals. Factories fill a Blob and pass it through _New, which takes the
 * bytes over and derives mask and lang_len from them. A Node holds one counted reference to such a
 * body, and copying a Node first turns borrowed bytes into owned ones. Triple combines the results
 * of its three Nodes.
 */
#include "tvr/node.h"

#include <cstring>
#include <mutex>

#include "tvr/crash.h"
#include "tvr/datatypes.h"
#include "tvr/result.h"

namespace tvr {

namespace {

// An immortal body: counting does nothing, the bytes view static text.
class StaticNodeImpl final : public NodeImpl {
 public:
  StaticNodeImpl(const char* text, uint32_t type) : NodeImpl(true) {
    _b = Blob(text, type);
    ComputeMask();
  }
  ~StaticNodeImpl() override = default;
  // Neither call touches m_cRef, so the delete in NodeImpl::Release is never reached for these
  // bodies and threads can share them without contending for a counter.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

// Creates the body on first use without a lock. Several threads may build one, but a single
// pointer is published and the others delete theirs.
NodeImpl& Singleton(std::atomic<NodeImpl*>& slot, const char* text, uint32_t type) {
  NodeImpl* p = slot.load(std::memory_order_acquire);
  if (p) return *p;
  StaticNodeImpl* fresh = new StaticNodeImpl(text, type);
  // On failure the exchange loads the winner's pointer into p, which the last line returns;
  // acquire ordering makes that body's contents visible here.
  if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh;
  delete fresh;  // another thread published first
  return *p;
}

std::atomic<NodeImpl*> g_null{nullptr};
std::atomic<NodeImpl*> g_wildcard{nullptr};

// Serialises the one-time change of a shared view into owned bytes.
std::mutex g_freeze;

// Returns -1 for a non-hex character, which AsBlank detects by sign.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- NodeImpl -------------------------------------------------------------

NodeImpl::~NodeImpl() = default;

int32_t NodeImpl::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

uint32_t NodeImpl::AddRef() { return m_cRef.fetch_add(1) + 1; }

// fetch_sub yields the previous count, so exactly one caller sees n reach 0 and deletes. That
// caller must not touch the object afterwards, which is why n is a local.
uint32_t NodeImpl::Release() {
  const uint32_t n = m_cRef.fetch_sub(1) - 1;
  if (n == 0) {
    if (m_cRef.load() != 0) crash(__FILE__, __LINE__, "!m_cRef");
    delete this;  // frees an owned _b with it
  }
  return n;
}

// The null term is empty text of type 0, so its mask is that of a literal.
NodeImpl& NodeImpl::Null() { return Singleton(g_null, "", 0); }
NodeImpl& NodeImpl::Wildcard() { return Singleton(g_wildcard, "*", 7); }

// Returns the length of the tag stored after the value and a NUL. For "hi", NUL, "en" the size is
// 5; the scan starts at index 3, finds the NUL at 2 and returns 5 - 1 - 2 = 2. A NUL in the final
// byte is skipped, so an empty tag is never reported.
uint32_t NodeImpl::LangLength(const Blob& b) {
  if (b.type != 4 || !b.data || b.size < 2) return 0;
  // The last NUL that is not the final byte decides.
  for (uint32_t i = b.size - 1; i-- > 0;) {
    if (b.data[i] == 0) return b.size - 1 - i;
  }
  return 0;
}

// Must run after _b has its final type and bytes, because both mask and lang_len are derived from
// them.
void NodeImpl::ComputeMask() {
  const uint32_t type = _b.type;
  lang_len = 0;
  switch (type) {
    case 1: mask = MASK_CONCRETE; break;
    // Size alone tells the two forms apart: 16 bytes count as a binary uuid, another size as a
    // text label.
    case 2: mask = _b.size == sizeof(uuid) ? MASK_CONCRETE | MASK_BINARY_BLANK : MASK_CONCRETE; break;
    case 3: mask = 0; break;
    case 7: mask = MASK_WILDCARD; break;
    case 4: {
      mask = MASK_CONCRETE | MASK_LITERAL;
      const uint32_t ll = LangLength(_b);
      lang_len = static_cast<uint8_t>(ll);
      // The cast keeps one byte: a 300-byte tag would become 44 and later split the value in the
      // wrong place, so a mismatch stops the program.
      if (lang_len != ll) crash(__FILE__, __LINE__, "lang_len == ll");
      break;
    }
    default: mask = MASK_CONCRETE | MASK_LITERAL; break;  // 0, 5, 6 and datatypes
  }
}

// Double-checked: the flag is first read without the mutex, and only a body that still views
// foreign bytes pays for the lock and the copy.
void NodeImpl::_MakeOwned() {
  if (m_immortal) return;
  std::atomic_ref<bool> owned(_b.owned);
  if (owned.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(g_freeze);
  // Another thread may have finished the copy while this one waited for the mutex.
  if (_b.owned) return;
  Blob copy;
  copy.Copy(_b);
  // Readers that still hold the old pointer read the caller's text, which is
  // valid until this first copy returns.
  std::atomic_ref<uint8_t*>(_b.data).store(copy.data, std::memory_order_relaxed);
  // The buffer now belongs to _b, so the local blob must forget it or it would be freed twice.
  copy.data = nullptr;
  copy.owned = false;
  // Set last with release ordering, so a thread that reads true also sees the new data pointer.
  owned.store(true, std::memory_order_release);
}

NodeImpl* NodeImpl::_New(Blob&& b) {
  NodeImpl* body = new NodeImpl();
  body->_b.Move(b);
  body->ComputeMask();
  return body;
}

// Type 7 gives the shared wildcard whatever bytes the blob holds, and leaves the blob unmoved.
Node NodeImpl::CreateBlobbed(Blob&& b) {
  if (b.type == 7) return Node(Wildcard());
  return Node(*_New(std::move(b)));
}

Node NodeImpl::CreateBlobbed(const Blob& b) {
  if (b.type == 7) return Node(Wildcard());
  Blob copy;
  copy.Copy(b);
  return Node(*_New(std::move(copy)));
}

bool NodeImpl::TryCreateBlobbed(Blob&& b, Node& out) {
  // Checked up front because ComputeMask crashes on a tag too long for its field. On false, out
  // keeps its old value.
  if (LangLength(b) > MAX_LANG_LEN || b.type >= MAX_DATATYPES) return false;
  out = CreateBlobbed(std::move(b));
  return true;
}

bool NodeImpl::TryCreateBlobbed(const Blob& b, Node& out) {
  if (LangLength(b) > MAX_LANG_LEN || b.type >= MAX_DATATYPES) return false;
  out = CreateBlobbed(b);
  return true;
}

Node NodeImpl::CreateURI(const char* text) {
  Blob b;
  b.Copy(Blob(text ? text : "", 1));
  return Node(*_New(std::move(b)));
}

// The name is not copied, so the caller's text must stay valid until copying the Node makes the
// bytes owned.
Node NodeImpl::CreateVariable(const char* name) {
  NodeImpl* body = new NodeImpl();
  body->_b = Blob(name ? name : "", 3);  // a view: see the header
  body->ComputeMask();
  return Node(*body);
}

Node NodeImpl::CreateLiteral(const char* value, const char* lang) {
  if (!value) value = "";
  if (!lang || !*lang) {
    Blob b;
    b.Copy(Blob(value, 0));
    return Node(*_New(std::move(b)));
  }
  const size_t vl = std::strlen(value);
  const size_t ll = std::strlen(lang);
  if (ll > MAX_LANG_LEN) crash(__FILE__, __LINE__, "lang_len == ll");
  TVR_ASSERT(vl + 1 + ll <= UINT32_MAX);
  Blob b;
  b.type = 4;
  // Layout is value, NUL, tag, with no final terminator: "hi" and "en" take 2 + 1 + 2 = 5 bytes.
  uint8_t* p = b.Reserve(static_cast<uint32_t>(vl + 1 + ll));
  std::memcpy(p, value, vl);
  p[vl] = 0;
  std::memcpy(p + vl + 1, lang, ll);
  return Node(*_New(std::move(b)));
}

bool NodeImpl::TryCreateLiteral(const char* value, const char* lang, Node& out) {
  if (lang && std::strlen(lang) > MAX_LANG_LEN) return false;
  out = CreateLiteral(value, lang);
  return true;
}

Node NodeImpl::CreateLiteral(const char* value, uint32_t datatype) {
  if (!value) value = "";
  // Empty plain text shares the null body instead of allocating one.
  if (!*value && datatype == 0) return Node();
  Blob b;
  b.Copy(Blob(value, datatype));
  return Node(*_New(std::move(b)));
}

// Without this overload a literal 0 would be ambiguous between uint32_t and const char*.
Node NodeImpl::CreateLiteral(const char* value, int datatype) {
  return CreateLiteral(value, static_cast<uint32_t>(datatype));
}

Node NodeImpl::CreateLiteral(const Literal& literal) { return Node(literal); }

Node NodeImpl::CreateBlank(const uuid& u) {
  static_assert(sizeof(uuid) == 16, "a blank node holds the 16 bytes of a uuid");
  Blob b;
  b.type = 2;
  std::memcpy(b.Reserve(sizeof(uuid)), &u, sizeof(uuid));
  return Node(*_New(std::move(b)));
}

Node NodeImpl::CreateBlank() {
  uuid u;
  u.gen();
  return CreateBlank(u);
}

Node NodeImpl::CreateWildcard() { return Node(Wildcard()); }

// ---- Node ------------------------------------------------------------------

Node::Node() : m_impl(&NodeImpl::Null()) {}

Node::Node(const Blob& b) : Node(NodeImpl::CreateBlobbed(b)) {}

// Bytes are made owned before the new reference exists, since the copy may outlive the text that a
// variable's body views.
Node::Node(const Node& other) : m_impl(other.m_impl) {
  m_impl->_MakeOwned();
  m_impl->AddRef();
}

Node& Node::operator=(const Node& other) {
  NodeImpl* fresh = other.m_impl;
  fresh->_MakeOwned();
  fresh->AddRef();  // before the release: self-assignment stays safe
  NodeImpl* old = m_impl;
  m_impl = fresh;
  old->Release();
  return *this;
}

// The source is left holding the null term. No AddRef is needed because that body ignores
// counting.
Node::Node(Node&& other) noexcept : m_impl(other.m_impl) { other.m_impl = &NodeImpl::Null(); }

// The old body passes to other and is released when other lets go of it.
Node& Node::operator=(Node&& other) noexcept {
  std::swap(m_impl, other.m_impl);
  return *this;
}

Node::~Node() {
  if (m_impl) m_impl->Release();
  m_impl = nullptr;
}

int Node::Compare(const Node& other) const {
  const int c = m_impl->_b.cmp(other.m_impl->_b);
  // Equal blobs must give equal derived fields, so a difference means a body is inconsistent.
  if (c == 0) {
    if (m_impl->mask != other.m_impl->mask)
      crash(__FILE__, __LINE__, "this->m_impl->mask == other.m_impl->mask");
    if (m_impl->lang_len != other.m_impl->lang_len)
      crash(__FILE__, __LINE__, "this->m_impl->lang_len == other.m_impl->lang_len");
  }
  return c;
}

bool Node::Equals(const Node& other) const {
  const Blob& a = m_impl->_b;
  const Blob& b = other.m_impl->_b;
  return a.size == b.size && a.type == b.type && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

// One-sided: only a wildcard on this side matches everything.
bool Node::Matches(const Node& other) const { return IsWildcard() || Equals(other); }

const char* Node::AsURI() const {
  return m_impl->_b.type == 1 ? reinterpret_cast<const char*>(m_impl->_b.data) : nullptr;
}

const char* Node::AsVariable() const {
  return m_impl->_b.type == 3 ? reinterpret_cast<const char*>(m_impl->_b.data) : nullptr;
}

// Assigns through the Node base, so the literal shares this body and the bytes are not duplicated
// again.
bool Node::AsLiteral(Literal& literal) const {
  if (!(m_impl->mask & MASK_LITERAL)) return false;
  static_cast<Node&>(literal) = *this;
  return true;
}

bool Node::AsBlank(uuid& u) const {
  if (m_impl->_b.type != 2) return false;
  const Blob& b = m_impl->_b;
  if (m_impl->mask & MASK_BINARY_BLANK) {
    std::memcpy(&u, b.data, sizeof(uuid));
    return true;
  }
  // A text blank names a uuid only as exactly 32 hex digits; the bytes carry
  // no terminator, so nothing past `size` is read.
  std::memset(&u, 0, sizeof(uuid));
  if (b.size != 2 * sizeof(uuid)) return false;
  // Decoding into a local keeps u all zero if a bad digit turns up midway. The pair "1f" gives 1 *
  // 16 + 15 = 31.
  uint8_t bytes[sizeof(uuid)];
  for (uint32_t i = 0; i < sizeof(uuid); ++i) {
    const int hi = HexValue(b.data[2 * i]);
    const int lo = HexValue(b.data[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::memcpy(&u, bytes, sizeof(uuid));
  return true;
}

std::string Node::GetLanguage() const {
  const Blob& b = m_impl->_b;
  if (m_impl->lang_len == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(b.data) + b.size - m_impl->lang_len, m_impl->lang_len);
}

std::string Node::GetValueAsString() const {
  const Blob& b = m_impl->_b;
  std::string text(b.data ? reinterpret_cast<const char*>(b.data) : "", b.data ? b.size : 0);
  if ((m_impl->mask & MASK_LITERAL) && b.type == 4 && m_impl->lang_len > 0) {
    if (!(m_impl->lang_len < b.size)) crash(__FILE__, __LINE__, "m_impl->lang_len < len");
    // Drops the tag and its NUL: 5 - 2 - 1 leaves the 2 bytes of "hi". The check above keeps this
    // subtraction from wrapping.
    text.resize(b.size - m_impl->lang_len - 1);
  }
  return text;
}

std::string Node::ToString() const {
  const Blob& b = m_impl->_b;
  if (m_impl->mask & MASK_BINARY_BLANK) {
    if (b.size != sizeof(uuid)) crash(__FILE__, __LINE__, "m_impl->_b.size() == sizeof(uuid)");
    uuid u;
    std::memcpy(&u, b.data, sizeof(uuid));
    return u.print();
  }
  std::string text(b.data ? reinterpret_cast<const char*>(b.data) : "", b.data ? b.size : 0);
  if ((m_impl->mask & MASK_LITERAL) && b.type != 0) {
    if (b.type == 4) {
      // The separating NUL becomes the '@', so "hi", NUL, "en" prints as hi@en without changing
      // length.
      if (m_impl->lang_len > 0) text[b.size - m_impl->lang_len - 1] = '@';
    } else {
      text += "^^";
      text += to_string(b.type);
    }
  }
  return text;
}

// ---- Triple ----------------------------------------------------------------

int Triple::Compare(const Triple& other) const {
  int c = subject.Compare(other.subject);
  if (c == 0) c = predicate.Compare(other.predicate);
  if (c == 0) c = object.Compare(other.object);
  return c;
}

// Multiplying between steps makes position count: hashes 1, 2, 3 give (1 * 31 + 2) * 31 + 3 =
// 1026, while 3, 2, 1 give 2946. Overflow wraps.
uint32_t Triple::Hash() const { return (subject.Hash() * 31u + predicate.Hash()) * 31u + object.Hash(); }

std::string Triple::ToString() const {
  return subject.ToString() + " " + predicate.ToString() + " " + object.ToString();
}

}  // namespace tvr
