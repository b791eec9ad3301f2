// NtQueryInformationFile with FileStreamInformation.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/errors.h"
#include "platform/internal/handles.h"
#include "platform/internal/sys.h"
#include "platform/store.h"
#include "platform/utf.h"

namespace hv::platform {
namespace {

// Lists the main data and the named streams of an open file as a chain of variable-length records
// in the caller's buffer. QueryInformationFile checks the arguments, resolves the handle and fills
// the status block; Query gathers all records first and then lays them out one by one, so a short
// buffer still receives the whole records that fit. Win32 errors from below are turned into
// NTSTATUS values on the way out.
constexpr size_t kHeader = offsetof(FILE_STREAM_INFORMATION, StreamName);

struct Record {
  std::u16string name;  // ":name:$DATA" or "::$DATA"
  uint64_t size;
  uint64_t allocation;
};

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

NTSTATUS StatusOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS Query(FileState* s, uint8_t* out, ULONG length, ULONG* written) {
  *written = 0;
  struct stat st;
  if (StatOpenFile(s, &st) != 0) return StatusOf(Win32ErrorFromErrno(errno));
  std::vector<StreamInfo> streams;
  if (DWORD e = StoreOf(s->store).List(s->base(), &streams); e != ERROR_SUCCESS) return StatusOf(e);
  std::vector<Record> records;
  // A folder has no main data; without named streams it gives success and zero bytes.
  if (!S_ISDIR(st.st_mode)) {
    // st_blocks counts units of 512 bytes, whatever the file system's block size.
    records.push_back(Record{u"::$DATA", static_cast<uint64_t>(st.st_size),
                             static_cast<uint64_t>(st.st_blocks) * 512});
  }
  for (const StreamInfo& i : streams) {
    records.push_back(Record{u":" + BytesToUtf16(i.name) + u":$DATA", i.size, i.allocation});
  }
  size_t pos = 0;
  size_t last = SIZE_MAX;
  NTSTATUS status = STATUS_SUCCESS;
  for (const Record& r : records) {
    size_t name_bytes = r.name.size() * sizeof(WCHAR);
    // Records start at multiples of 8: after one that ends at 38 the next starts at 40.
    size_t start = (pos + 7) / 8 * 8;
    if (last == SIZE_MAX) start = 0;
    // start is compared first because length - start would wrap around if start were larger.
    if (start > length || length - start < kHeader + name_bytes) {
      status = STATUS_BUFFER_OVERFLOW;
      break;
    }
    // The previous record is linked only once this one is known to fit, so after an overflow the
    // chain still ends with offset 0.
    if (last != SIZE_MAX) PutU32(out + last, static_cast<uint32_t>(start - last));
    std::memset(out + pos, 0, start - pos);  // padding between records
    uint8_t* p = out + start;
    PutU32(p + 0, 0);
    PutU32(p + 4, static_cast<uint32_t>(name_bytes));
    PutU64(p + 8, r.size);
    PutU64(p + 16, r.allocation);
    std::memcpy(p + kHeader, r.name.data(), name_bytes);
    last = start;
    pos = start + kHeader + name_bytes;
  }
  *written = static_cast<ULONG>(pos);
  return status;
}

}  // namespace

NTSTATUS NTAPI QueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS cls) {
  NTSTATUS status;
  ULONG written = 0;
  try {
    if (cls != FileStreamInformation) {
      status = STATUS_INVALID_INFO_CLASS;
    } else if (iosb == nullptr || (buffer == nullptr && length != 0)) {
      status = STATUS_INVALID_PARAMETER;
    } else if (std::shared_ptr<FileState> s = LookupHandle(file); s == nullptr) {
      status = STATUS_INVALID_HANDLE;
    } else {
      status = Query(s.get(), static_cast<uint8_t*>(buffer), length, &written);
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (iosb != nullptr) {
    // Widened through the signed type, so a negative status keeps its sign in the pointer-sized
    // field.
    iosb->status_or_pointer = static_cast<uintptr_t>(static_cast<intptr_t>(status));
    iosb->information = written;
  }
  return status;
}

}  // namespace hv::platform
