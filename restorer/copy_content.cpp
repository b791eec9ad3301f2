/*
 * Streams one IO's data into another through a single heap block, looping over read, write and
 * progress tick around one shared position. How the loop ended does not settle the result: the
 * position reached is first compared with the size taken at the start.
 */
#include "restorer/copy_content.h"

#include "host/host_block.h"

namespace hv {

tERROR CopyContent(hOBJECT owner, hOBJECT source, hOBJECT destination) {
  if (owner == nullptr || source == nullptr || destination == nullptr) return ERR_INVALID_PARAMETER;
  tQWORD size = 0;
  tERROR result = IoGetSize(source, &size, 0);
  if (HV_FAILED(result)) return result;

  HostBlock buffer(owner);
  result = buffer.Allocate(kCopyChunk);
  if (HV_FAILED(result)) return result;

  tQWORD position = 0;
  while (HV_SUCCEEDED(result)) {
    tDWORD read = 0;
    result = IoSeekRead(source, &read, position, buffer.bytes(), kCopyChunk);
    if (read == 0 || HV_FAILED(result)) break;
    // A count beyond the buffer cannot be true: never write bytes that were not read.
    if (read > kCopyChunk) {
      result = ERR_FAILED;
      break;
    }
    tDWORD written = 0;
    result = IoSeekWrite(destination, &written, position, buffer.bytes(), read);
    // A short write makes the next read begin at the first unwritten byte; a count above read is
    // cut to it.
    position += written <= read ? written : read;
    if (HV_FAILED(result)) break;
    result = MsgSend(source, msgcls_PROCESSING, msg_PROCESSING_TICK, nullptr, nullptr, 0);
  }

  if (position == size) {
    result = IoSetSize(destination, position);
    if (HV_SUCCEEDED(result)) result = IoFlush(destination);
    return result;
  }
  return HV_FAILED(result) ? result : ERR_FAILED;
}

}  // namespace hv
