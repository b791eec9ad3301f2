// The compact stream list of the stream enumerator: how the system's stream records of a
// file become the enumerator's list, how such a list is kept on a native file IO between a
// probe and the creation of an enumerator over it, and how Win32 errors become result codes.
//
// A compact list is one block of host memory holding StreamRecords back to back, in the
// order the system reported the streams: bare names (no leading ':', no ":$DATA" suffix),
// each followed by one zero unit and padded with zeros to a multiple of 8 bytes; the
// file's unnamed main stream is left out. A list without records has no block at all.
// The block belongs to the object it was allocated on, which frees it with MemFree.
#pragma once

#include "host/abi/abi.h"

namespace hv {

struct StreamObjPtrData;

// One record of the compact list. The four header fields have the widths and places of the
// system's FILE_STREAM_INFORMATION record, so both kinds are read with the same accessors.
// The name (StreamNameLength bytes of UTF-16LE) follows the header at once.
struct StreamRecord {
  tDWORD NextEntryOffset;          // bytes to the next record; 0 in the last one
  tDWORD StreamNameLength;         // bytes of the name, without its terminator
  tLONGLONG StreamSize;            // bytes of the stream's data
  tLONGLONG StreamAllocationSize;  // allocated bytes; carried along, never read
};
static_assert(sizeof(StreamRecord) == 24, "the name starts 24 bytes into a record");

// Bytes of the header in front of a record's name.
constexpr tDWORD kStreamRecordHeader = 24;
// The one buffer a stream query fills; records that do not fit cannot be listed.
constexpr tDWORD kStreamQueryBufferSize = 32768;
// Information class of the system's stream query.
constexpr tDWORD kFileStreamInformation = 22;

// The first unit of a record's name (system or compact record).
inline char16_t* StreamName(StreamRecord* record) {
  return reinterpret_cast<char16_t*>(reinterpret_cast<tBYTE*>(record) + kStreamRecordHeader);
}
inline const char16_t* StreamName(const StreamRecord* record) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const tBYTE*>(record) +
                                           kStreamRecordHeader);
}

// round-up(n, 8).
constexpr tDWORD RoundUp8(tDWORD n) { return (n / 8 + (n % 8 != 0 ? 1 : 0)) * 8; }

// The padded name size of a system record's compact form: round-up(L + 2, 8) for the
// stripped name length L (the name without a case-blind ":$DATA" suffix and without its
// leading ':'), or 0 when nothing is left and the record is to be left out (the unnamed
// main stream "::$DATA", a bare ":$DATA"). *out_stripped, when given, gets L in bytes, and
// *out_start, when given, the first unit of the stripped name.
tDWORD CompactRecordSize(const StreamRecord* record, tDWORD* out_stripped = nullptr,
                         const char16_t** out_start = nullptr);

// Turns a block of kStreamQueryBufferSize bytes, filled by the system with a chain of stream
// records and allocated on owner, into a compact list, rewriting it in place. Every record
// that lies whole within the block is taken, also a last one that ends at the block's last
// byte; the chain ends before a record that does not (or whose links are malformed). When
// no record survives the block is freed and the list is none, size 0, count 0; else the
// block is shrunk to the list's size (a failed shrink keeps the larger block). out_count
// may be null.
void CompactStreamList(hOBJECT owner, tBYTE* block, tBYTE** out_list, tDWORD* out_size,
                       tDWORD* out_count);

// Replaces the enumerator's list with a fresh one for its file and puts it before the first
// stream (also when the query fails or finds no named stream). handle is an open handle of
// the file, which stays open, or none (null or INVALID_HANDLE_VALUE): the file is then
// opened by m_pszFileName, and when that fails m_nLastError gets the Win32 error, the list
// and position stay as they were and the mapped error is returned. A failed query is
// ERR_READ_FAILED.
tERROR AcquireStreamList(hOBJECT enumerator, void* handle);

// The probe's step on a native file IO: stores the IO's compact list as its
// PROP_STREAM_LIST. 0 at once when a list is already cached; ERR_OBJECT_NOT_FOUND when the
// file has no named stream; ERR_READ_FAILED when the query fails; else the first failure.
tERROR CacheStreamList(hOBJECT io);

// Takes the list cached on base_io into the enumerator (m_pList, m_nListSize,
// m_nStreamCount) and removes it from the IO, so a cached list serves one enumerator.
// *out_taken tells whether there was a usable one: a value that is not a well-formed
// compact list (it is a dynamic property anyone may write) is removed and not taken, and
// the enumerator then reads the list itself. A failure to copy it is returned.
tERROR TakeCachedStreamList(hOBJECT enumerator, hOBJECT base_io, bool* out_taken);

// Whether the size bytes at list form a well-formed compact list: records that lie within
// it, each with a non-empty name, its zero terminator and a name that names a stream of the
// file (the platform's name check). *out_count gets the number of records.
bool CheckStreamList(const tBYTE* list, tDWORD size, tDWORD* out_count);

// The result code of a Win32 error: 2 and 3 ERR_OBJECT_NOT_FOUND, 5 ERR_ACCESS_DENIED, any
// other ERR_UNEXPECTED.
tERROR MapWin32Error(tDWORD error);

}  // namespace hv
