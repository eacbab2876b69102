// The printed forms of terms, triples and identifiers.
#include "tvr/datatypes.h"
#include "tvr/node.h"
#include "tvr/report.h"

namespace tvr {

// Types without their own case, including plain text (0) and variables (3), take the default
// branch and so print with a datatype suffix.
Report& operator<<(Report& r, const BlobAsNode& n) {
  const Blob& b = *n.blob;
  switch (b.type) {
    case 1: return r << "<" << pretty(b) << ">";
    case 2: return r << "_:" << pretty(b);
    case 6: return r << "\"" << pretty(b) << "\"";
    case 7: return r << "*";
    default: return r << "\"" << pretty(b) << "\"^^" << MajorType(b.type);
  }
}

Report& operator<<(Report& r, const NodeImpl* n) {
  if (!n) return r << "??";
  return r << BlobAsNode(n->_b);
}

Report& operator<<(Report& r, const Node& n) { return r << static_cast<const NodeImpl*>(n.m_impl); }

Report& operator<<(Report& r, const Triple& t) {
  return r << t.subject << " " << t.predicate << " " << t.object;
}

Report& operator<<(Report& r, const TargetId& id) { return Report::Format(r, "{%u}", id.id); }

}  // namespace tvr
