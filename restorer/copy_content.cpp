#include "restorer/copy_content.h"

#include <memory>
#include <new>

namespace hv {

tERROR CopyContent(hOBJECT source, hOBJECT destination) {
  if (source == nullptr || destination == nullptr) return ERR_INVALID_PARAMETER;
  tQWORD size = 0;
  tERROR result = IoGetSize(source, &size, 0);
  if (HV_FAILED(result)) return result;

  std::unique_ptr<tBYTE[]> buffer(new (std::nothrow) tBYTE[kCopyChunk]);
  if (buffer == nullptr) return ERR_FAILED;

  tQWORD position = 0;
  while (HV_SUCCEEDED(result)) {
    tDWORD read = 0;
    result = IoSeekRead(source, &read, position, buffer.get(), kCopyChunk);
    if (read == 0 || HV_FAILED(result)) break;
    // A count beyond the buffer cannot be true: never write bytes that were not read.
    if (read > kCopyChunk) {
      result = ERR_FAILED;
      break;
    }
    tDWORD written = 0;
    result = IoSeekWrite(destination, &written, position, buffer.get(), read);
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
