/*
 * Answers service calls: a dispatch function switches on the operation number, reads the arguments
 * from the request, writes the reply and returns a status. One function lists and registers
 * datatypes; the other parses its requests but answers that the operation is not implemented. A
 * request that cannot be read in full gets E_FAIL_STATUS before anything is written.
 */
#include "tvr/plax/services.h"

#include <vector>

#include "tvr/blob.h"
#include "tvr/bootstrap.h"
#include "tvr/crash.h"
#include "tvr/datatypes.h"

namespace tvr::plax {

namespace {

constexpr uint32_t kStartEvent = 0x40000000;
constexpr uint32_t kStopEvent = 0x20000002;
// The term kinds stay out of the datatype list.
constexpr uint32_t kFirstListedDatatype = 8;

// Write failures stick to the stream, so one look after the last write is enough to replace the
// intended status.
uint32_t Reply(ServiceStreams* s, uint32_t status) { return s->reply.Failed() ? E_FAIL_STATUS : status; }

}  // namespace

// Only checks its arguments. It runs while the file's constants are initialised, so a bad
// declaration shows at start-up and not at the first call.
bool Receiver::DeclareService(uint32_t service_id, ServiceDispatch dispatch, uint32_t service_count) {
  if (service_id == 0) crash(__FILE__, __LINE__, "service_id");
  if (service_count == 0) crash(__FILE__, __LINE__, "service_count");
  if (!dispatch) crash(__FILE__, __LINE__, "dispatch");
  return false;
}

uint32_t DispatchDatatypeService(uint32_t operation, ServiceStreams* s) {
  switch (operation) {
    case 0:
      bootstrap::Entry::Notify(kStartEvent);
      return S_OK_STATUS;
    case 1:
      bootstrap::Entry::Notify(kStopEvent);
      return S_OK_STATUS;
    case 2: {
      uint32_t n = 0;
      s->request.ReadVarint(n);
      if (s->request.Failed()) return E_FAIL_STATUS;
      // The list covers from up to but not including to: a request for 3 starts at 8, one for 12
      // starts at 12. Both bounds are sent back, so a caller can pass to as its next start and get
      // only later types. If from is not below to, the list is empty.
      uint32_t from = n > kFirstListedDatatype ? n : kFirstListedDatatype;
      uint32_t to = GetMaxRDFDataType();
      std::vector<Blob> keys;
      for (uint32_t i = from; i < to; ++i) keys.push_back(as_blob(i));  // owned copies
      s->reply.WriteVarint(static_cast<uint64_t>(from)).WriteVarint(static_cast<uint64_t>(to)).WriteBlobList(keys);
      return Reply(s, S_OK_STATUS);
    }
    case 3: {
      Blob iri;
      s->request.ReadBlob(iri);
      // A cut request registers nothing.
      if (s->request.Failed()) return E_FAIL_STATUS;
      uint32_t id = GetOrCreateRDFDataTypeFromURI(iri);
      s->reply.WriteVarint(static_cast<uint64_t>(id));
      return Reply(s, S_OK_STATUS);
    }
    default:
      return E_UNEXPECTED_STATUS;
  }
}

uint32_t DispatchService3(uint32_t operation, ServiceStreams* s) {
  InputStream& in = s->request;
  // Tells whether a varint 0 is written ahead of the status. The arguments are read although
  // nothing uses them, so that a cut request is told apart from an unimplemented operation.
  bool value = false;
  switch (operation) {
    case 0: {
      Blob b;
      std::vector<Blob> list;
      in.ReadBlob(b).ReadBlobList(list);
      value = true;
      break;
    }
    case 1:
      break;
    case 2: {
      Blob b;
      in.ReadBlob(b);
      value = true;
      break;
    }
    case 3:
      value = true;
      break;
    case 4: {
      std::vector<Blob> list;
      in.ReadBlobList(list);
      if (in.Failed()) return E_FAIL_STATUS;
      // This operation's reply is an empty list and not a number, so it returns here by itself.
      s->reply.WriteBlobList(std::vector<Blob>());
      return Reply(s, E_NOTIMPL_STATUS);
    }
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
      uint64_t v = 0;
      in.ReadVarint64(v);
      break;
    }
    default:
      return E_UNEXPECTED_STATUS;
  }
  if (in.Failed()) return E_FAIL_STATUS;
  if (value) s->reply.WriteVarint(uint64_t{0});
  return Reply(s, E_NOTIMPL_STATUS);
}

namespace {
// The results are kept but read by nothing: the declaration records nothing.
[[maybe_unused]] const bool g_service3_declared = Receiver::DeclareService(3, DispatchService3, 10);
// The last argument matches the switch: operations 0 to 3 here, 0 to 9 for service 3.
[[maybe_unused]] const bool g_service6_declared = Receiver::DeclareService(6, DispatchDatatypeService, 4);
}  // namespace

}  // namespace tvr::plax
