// Fuzz target: CompactStreamList over a system stream buffer of any content (the input,
// cut or padded with zeros to the query buffer's size). The compact list it makes must be a
// chain of records inside the list's own size, each name ending with a zero unit inside it;
// the list (or the freed block) must leave no memory alive.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_env.h"
#include "streams/stream_list.h"

using namespace hv;
using namespace hv::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hOBJECT root = Root();
  void* block = nullptr;
  Require(HV_SUCCEEDED(MemAlloc(root, &block, kStreamQueryBufferSize)), "no query buffer");
  std::memset(block, 0, kStreamQueryBufferSize);
  std::memcpy(block, data, size < kStreamQueryBufferSize ? size : kStreamQueryBufferSize);

  tBYTE* list = nullptr;
  tDWORD list_size = 0;
  tDWORD count = 0;
  CompactStreamList(root, static_cast<tBYTE*>(block), &list, &list_size, &count);
  Require((list == nullptr) == (list_size == 0), "a list without a size, or a size without a list");
  Require(list_size <= kStreamQueryBufferSize, "a list larger than the query buffer");
  tDWORD offset = 0;
  tDWORD seen = 0;
  while (list != nullptr) {
    Require(list_size - offset >= kStreamRecordHeader, "a record header past the list's end");
    const auto* record = reinterpret_cast<const StreamRecord*>(list + offset);
    Require(record->StreamNameLength % 2 == 0 &&
                record->StreamNameLength + 2 <= list_size - offset - kStreamRecordHeader,
            "a name past the list's end");
    const char16_t* name = StreamName(record);
    Require(name[record->StreamNameLength / 2] == 0, "a name without its zero unit");
    ++seen;
    if (record->NextEntryOffset == 0) break;
    Require(record->NextEntryOffset <= list_size - offset, "a link past the list's end");
    offset += record->NextEntryOffset;
  }
  Require(seen == count, "the count is not the number of records");
  if (list != nullptr) MemFree(root, list);
  CheckNothingAlive("stream_list");
  return 0;
}
