#include "streams/stream_list.h"

#include <cstring>

#include "host/module_state.h"
#include "platform/win32.h"
#include "streams/stream_names.h"
#include "streams/stream_objptr.h"
#include "streams/work_buffer.h"

namespace hv {
namespace {

constexpr char16_t kDataSuffix[] = u":$DATA";
constexpr tDWORD kDataSuffixUnits = 6;
// A file's unnamed stream, put behind its name (terminator included in the array).
constexpr char16_t kMainStream[] = u"::$DATA";
constexpr tDWORD kMainStreamUnits = 7;

// Whether the last six units of name (units long) are ":$DATA" without regard to case.
bool EndsWithDataSuffix(const char16_t* name, tDWORD units) {
  if (units < kDataSuffixUnits) return false;
  return SameName(name + units - kDataSuffixUnits, kDataSuffixUnits, kDataSuffix, kDataSuffixUnits,
                  true);
}

// Runs the system's stream query on handle into a fresh block of kStreamQueryBufferSize
// bytes on owner. The block is freed on failure.
tERROR QueryStreams(hOBJECT owner, void* handle, tBYTE** out_block) {
  *out_block = nullptr;
  void* block = nullptr;
  tERROR result = MemAlloc(owner, &block, kStreamQueryBufferSize);
  if (HV_FAILED(result)) return result;
  auto query = reinterpret_cast<PFN_NtQueryInformationFile>(NtQueryInformationFileAddress());
  IO_STATUS_BLOCK status_block = {};
  NTSTATUS status =
      query == nullptr
          ? STATUS_UNSUCCESSFUL
          : query(static_cast<HANDLE>(handle), &status_block, block, kStreamQueryBufferSize,
                  static_cast<FILE_INFORMATION_CLASS>(kFileStreamInformation));
  if (status != STATUS_SUCCESS) {
    MemFree(owner, block);
    return ERR_READ_FAILED;
  }
  *out_block = static_cast<tBYTE*>(block);
  return result;
}

}  // namespace

tDWORD CompactRecordSize(const StreamRecord* record, tDWORD* out_stripped,
                         const char16_t** out_start) {
  const char16_t* start = StreamName(record);
  tDWORD length = record->StreamNameLength;
  if (length >= 2 * kDataSuffixUnits && EndsWithDataSuffix(start, length / 2)) length -= 12;
  if (length != 0 && start[0] == u':') {
    length -= 2;
    ++start;
  }
  if (out_stripped != nullptr) *out_stripped = length;
  if (out_start != nullptr) *out_start = start;
  return length == 0 ? 0 : RoundUp8(length + 2);
}

void CompactStreamList(hOBJECT owner, tBYTE* block, tBYTE** out_list, tDWORD* out_size,
                       tDWORD* out_count) {
  // Pass 1: which records are taken, and how large the compact list is. Every record that
  // lies whole within the block is taken: the system's last record ends right behind its
  // name, without padding, so a chain that fills the block exactly ends at its last byte.
  tDWORD compact_total = 0;
  tDWORD offset = 0;
  StreamRecord* last_taken = nullptr;
  for (;;) {
    auto* record = reinterpret_cast<StreamRecord*>(block + offset);
    // A record must lie within the block, name included, and a link must step past the
    // record's padded name to a multiple of 8 bytes (records are 8-byte aligned), as the
    // system lays records out; the chain ends before a record that does not.
    if (kStreamQueryBufferSize - offset < kStreamRecordHeader) break;
    tDWORD length = record->StreamNameLength;
    if (length % 2 != 0 || length > kStreamQueryBufferSize - offset - kStreamRecordHeader ||
        (record->NextEntryOffset != 0 &&
         (record->NextEntryOffset % 8 != 0 ||
          record->NextEntryOffset < kStreamRecordHeader + RoundUp8(length))))
      break;
    tDWORD padded = CompactRecordSize(record);
    tDWORD compact = padded != 0 ? kStreamRecordHeader + padded : 0;
    // The rewrite in place must never pass a record not yet read, nor the block's end. Names
    // of the system's form (":name:type") always shrink; a chain of other names ends before a
    // record whose compact form would reach past the start of the next record (the block's
    // end for the last one).
    tDWORD next = record->NextEntryOffset;
    tDWORD room = next != 0 && next < kStreamQueryBufferSize - offset ? offset + next
                                                                      : kStreamQueryBufferSize;
    if (compact > room - compact_total) break;
    compact_total += compact;
    last_taken = record;
    // A link to a place with no room for a record's header ends the chain after this one.
    if (next == 0 || next > kStreamQueryBufferSize - offset - kStreamRecordHeader) break;
    offset += next;
  }
  if (last_taken != nullptr) last_taken->NextEntryOffset = 0;

  if (compact_total == 0) {
    MemFree(owner, block);
    *out_list = nullptr;
    *out_size = 0;
    if (out_count != nullptr) *out_count = 0;
    return;
  }

  // Pass 2: the compact records, written from the front of the same block. The compact
  // records up to any record never take more room than the system records up to it (pass 1
  // made sure), so writing never passes a record not yet read; each record's fields and name
  // are read before anything is written over them.
  tDWORD write = 0;
  tDWORD count = 0;
  StreamRecord* last_written = nullptr;
  offset = 0;
  if (last_taken != nullptr) {
    for (;;) {
      auto* record = reinterpret_cast<StreamRecord*>(block + offset);
      StreamRecord header = *record;
      tDWORD stripped = 0;
      const char16_t* name = nullptr;
      tDWORD padded = CompactRecordSize(record, &stripped, &name);
      if (padded != 0) {
        auto* out = reinterpret_cast<StreamRecord*>(block + write);
        std::memmove(StreamName(out), name, stripped);
        out->NextEntryOffset = kStreamRecordHeader + padded;
        out->StreamNameLength = stripped;
        out->StreamSize = header.StreamSize;
        out->StreamAllocationSize = header.StreamAllocationSize;
        std::memset(reinterpret_cast<tBYTE*>(StreamName(out)) + stripped, 0, padded - stripped);
        write += kStreamRecordHeader + padded;
        ++count;
        last_written = out;
      }
      if (header.NextEntryOffset == 0) break;
      offset += header.NextEntryOffset;
    }
  }
  last_written->NextEntryOffset = 0;

  void* shrunk = nullptr;
  tBYTE* list = block;
  if (HV_SUCCEEDED(MemRealloc(owner, &shrunk, block, compact_total)) && shrunk != nullptr)
    list = static_cast<tBYTE*>(shrunk);
  *out_list = list;
  *out_size = compact_total;
  if (out_count != nullptr) *out_count = count;
}

tERROR AcquireStreamList(hOBJECT enumerator, void* handle) {
  StreamObjPtrData* d = ObjData<StreamObjPtrData>(enumerator);
  bool opened = false;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    // The file is named by its unnamed stream ("name::$DATA"), so that a colon in its own
    // name is never read as the start of a stream.
    WorkBuffer path(enumerator);
    tDWORD units = d->m_pszFileName != nullptr ? TextUnits(d->m_pszFileName) : 0;
    if (units != 0) {
      tERROR reserved = path.Reserve(2 * (units + kMainStreamUnits + 1));
      if (HV_FAILED(reserved)) return reserved;
      std::memcpy(path.data(), d->m_pszFileName, 2 * units);
      std::memcpy(path.text() + units, kMainStream, sizeof(kMainStream));
    } else {
      path.text()[0] = 0;
    }
    handle = CreateFileW(path.text(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      d->m_nLastError = GetLastError();
      return MapWin32Error(d->m_nLastError);
    }
    opened = true;
  }

  if (d->m_pList != nullptr) MemFree(enumerator, d->m_pList);
  d->m_pList = nullptr;
  d->m_nListSize = 0;
  d->m_nStreamCount = 0;
  d->m_pCurrent = nullptr;
  d->m_nState = STATE_BEFORE_FIRST;

  tBYTE* block = nullptr;
  tERROR result = QueryStreams(enumerator, handle, &block);
  if (opened) CloseHandle(handle);
  if (HV_SUCCEEDED(result))
    CompactStreamList(enumerator, block, &d->m_pList, &d->m_nListSize, &d->m_nStreamCount);
  return result;
}

tERROR CacheStreamList(hOBJECT io) {
  if (HV_SUCCEEDED(PropIsPresent(io, PropStreamList()))) return errOK;
  HANDLE handle = nullptr;
  tDWORD got = 0;
  tERROR result = PropGet(io, &got, PROP_NATIVE_HANDLE, &handle, sizeof(handle));
  if (HV_FAILED(result)) return result;
  tBYTE* block = nullptr;
  result = QueryStreams(io, handle, &block);
  if (HV_FAILED(result)) return result;
  tBYTE* list = nullptr;
  tDWORD size = 0;
  CompactStreamList(io, block, &list, &size, nullptr);
  if (list == nullptr) return ERR_OBJECT_NOT_FOUND;
  result = PropSet(io, nullptr, PropStreamList(), list, size);
  // The host keeps its own copy of a property's value.
  MemFree(io, list);
  return result;
}

tERROR TakeCachedStreamList(hOBJECT enumerator, hOBJECT base_io, bool* out_taken) {
  *out_taken = false;
  StreamObjPtrData* d = ObjData<StreamObjPtrData>(enumerator);
  tDWORD size = 0;
  if (HV_FAILED(PropGet(base_io, &size, PropStreamList(), nullptr, 0))) return errOK;

  void* block = nullptr;
  tERROR result = MemAlloc(enumerator, &block, size);
  if (HV_FAILED(result)) return result;
  tDWORD got = 0;
  result = PropGet(base_io, &got, PropStreamList(), block, size);
  if (HV_FAILED(result)) {
    MemFree(enumerator, block);
    return result;
  }
  PropDelete(base_io, PropStreamList());

  tDWORD count = 0;
  if (got != size || !CheckStreamList(static_cast<tBYTE*>(block), got, &count)) {
    MemFree(enumerator, block);
    return errOK;
  }
  if (d->m_pList != nullptr) MemFree(enumerator, d->m_pList);
  d->m_pList = static_cast<tBYTE*>(block);
  d->m_nListSize = got;
  d->m_nStreamCount = count;
  *out_taken = true;
  return result;
}

bool CheckStreamList(const tBYTE* list, tDWORD size, tDWORD* out_count) {
  *out_count = 0;
  if (list == nullptr || size == 0) return false;
  tDWORD offset = 0;
  tDWORD count = 0;
  for (;;) {
    if (offset % 8 != 0 || size - offset < kStreamRecordHeader) return false;
    const auto* record = reinterpret_cast<const StreamRecord*>(list + offset);
    tDWORD length = record->StreamNameLength;
    tDWORD room = size - offset - kStreamRecordHeader;
    if (length == 0 || length % 2 != 0 || length > room || room - length < 2) return false;
    const char16_t* name = StreamName(record);
    if (name[length / 2] != 0 || !StreamNameAcceptable(name, length / 2)) return false;
    ++count;
    if (record->NextEntryOffset == 0) break;
    if (record->NextEntryOffset < kStreamRecordHeader + length + 2 ||
        record->NextEntryOffset > size - offset)
      return false;
    offset += record->NextEntryOffset;
  }
  *out_count = count;
  return true;
}

tERROR MapWin32Error(tDWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ERR_OBJECT_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return ERR_ACCESS_DENIED;
    default: return ERR_UNEXPECTED;
  }
}

}  // namespace hv
