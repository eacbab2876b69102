// The two numbered services whose operations read a request from a plax
// stream and write a reply to one: service 3 (ten operations, none of them
// implemented) and service 6 (start and stop notifications, and the
// datatype registry). DeclareService checks its arguments and records
// nothing, so the dispatchers are reached only through their addresses.
//
// Service 6:
//   op 0  request -           Notify(0x40000000) (start)     reply -
//   op 1  request -           Notify(0x20000002) (stop)      reply -
//   op 2  request varint n    from = max(n, 8), to = the     reply varint from, varint to,
//                             registry's count                     Blob list of keys from..to-1
//   op 3  request Blob (IRI)  GetOrCreateRDFDataTypeFromURI  reply varint id
// Service 3: ops 0..9 read their request, reply a 0 value where they have
// one, and answer E_NOTIMPL.
//
// Statuses, the codes of tvr/result.h as unsigned words: S_OK, E_NOTIMPL
// not implemented, E_UNEXPECTED no such operation (no read, no reply),
// E_FAIL when the request is cut short or malformed (no work, no reply).
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/plax/stream.h"
#include "tvr/result.h"

namespace tvr::plax {

struct ServiceStreams {
  InputStream& request;
  OutputStream& reply;
};

using ServiceDispatch = uint32_t (*)(uint32_t operation, ServiceStreams* streams);

enum : uint32_t {
  S_OK_STATUS = static_cast<uint32_t>(S_OK),
  E_NOTIMPL_STATUS = static_cast<uint32_t>(E_NOTIMPL),
  E_FAIL_STATUS = static_cast<uint32_t>(E_FAIL),
  E_UNEXPECTED_STATUS = static_cast<uint32_t>(E_UNEXPECTED),
};

class TVR_API Receiver {
 public:
  // Requires a non-zero id, count and dispatcher; records nothing, false.
  static bool DeclareService(uint32_t service_id, ServiceDispatch dispatch, uint32_t service_count);
};

TVR_API uint32_t DispatchService3(uint32_t operation, ServiceStreams* streams);
TVR_API uint32_t DispatchDatatypeService(uint32_t operation, ServiceStreams* streams);

}  // namespace tvr::plax
