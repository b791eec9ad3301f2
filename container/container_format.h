// The container file: a 64-byte header, the data region and the property region of named
// values, the data and every value scrambled with a key by position.
//
//   offset 0            ContainerHeader (64 bytes)
//   DataOffset          DataSize bytes of data, the byte at data position p scrambled from p
//   PropsOffset         PropsCount records back to back, PropsSize bytes in all; each record
//                       is a 4-byte RecordLength in the clear and RecordLength bytes holding
//                       one NamedPropRecord, scrambled from position 0
//
// A container written here has DataOffset 64 and PropsOffset = DataOffset + DataSize. The
// file may go on behind the property region (it is never shortened); readers ignore that.
// All integers are little-endian; the header is read and written whole as the struct below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#include "host/abi/abi.h"

namespace hv {

static_assert(std::endian::native == std::endian::little,
              "the container header and records are read and written as little-endian structs");

// The header at offset 0. A reader tests Magic only; the module changes only DataSize,
// PropsCount, PropsOffset and PropsSize of an existing header and writes the rest back as
// it was read.
struct ContainerHeader {
  char Magic[4];      // "ZRHV"
  tDWORD Version;     // 1 in a fresh header
  tDWORD HeaderSize;  // 64 in a fresh header
  tDWORD Reserved12;
  tQWORD PropsOffset;  // file offset of the property region
  tDWORD PropsCount;   // records in the property region
  tDWORD Reserved28;
  tQWORD PropsSize;     // bytes of the property region
  tQWORD DataOffset;    // file offset of the data region
  tQWORD DataSize;      // bytes of the data region
  tDWORD ScrambleMode;  // SCRAMBLE_NONE or SCRAMBLE_XOR
  tDWORD Reserved60;
};
static_assert(sizeof(ContainerHeader) == 64, "the container header is 64 bytes");
static_assert(offsetof(ContainerHeader, Version) == 4 &&
                  offsetof(ContainerHeader, HeaderSize) == 8 &&
                  offsetof(ContainerHeader, PropsOffset) == 16 &&
                  offsetof(ContainerHeader, PropsCount) == 24 &&
                  offsetof(ContainerHeader, PropsSize) == 32 &&
                  offsetof(ContainerHeader, DataOffset) == 40 &&
                  offsetof(ContainerHeader, DataSize) == 48 &&
                  offsetof(ContainerHeader, ScrambleMode) == 56,
              "container header fields at their file offsets");

constexpr char kContainerMagic[4] = {'Z', 'R', 'H', 'V'};
constexpr tDWORD kContainerVersion = 1;
constexpr tDWORD kContainerHeaderSize = sizeof(ContainerHeader);

constexpr tDWORD SCRAMBLE_NONE = 0;
constexpr tDWORD SCRAMBLE_XOR = 1;

// The largest RecordLength a property region may hold (4 MiB); a larger one makes the region
// corrupt, so no value is accepted that would make a larger record.
constexpr tDWORD kMaxRecordLength = 0x400000;

// Bytes of the RecordLength in front of every record in the file.
constexpr tDWORD kRecordLengthSize = sizeof(tDWORD);

// One named value, as a record of the property region holds it (RecordLength bytes) and as the
// record list keeps it: NameLength, then Name (NameLength bytes, a NUL among them: an 8-bit
// text compared byte for byte up to and including its first NUL), then the value's bytes up
// to the record's end.
struct NamedPropRecord {
  tDWORD NameLength;
  // char Name[NameLength];
  // tBYTE Value[RecordLength - 4 - NameLength];
};
constexpr tDWORD kNamedPropHeadSize = sizeof(NamedPropRecord);

// Whether size bytes at record are a well-formed NamedPropRecord: room for NameLength, a
// NameLength of at least 1 that fits inside the record, and a NUL within the name. Only such
// records enter the record list, so nothing reads past a record's end.
bool CheckNamedPropRecord(const void* record, tDWORD size);

// The fields of a well-formed record (CheckNamedPropRecord holds).
inline tDWORD RecordNameLength(const void* record) {
  tDWORD n;
  std::memcpy(&n, record, sizeof(n));
  return n;
}
inline const char* RecordName(const void* record) {
  return static_cast<const char*>(record) + kNamedPropHeadSize;
}
inline const tBYTE* RecordValue(const void* record) {
  return static_cast<const tBYTE*>(record) + kNamedPropHeadSize + RecordNameLength(record);
}
inline tDWORD RecordValueLength(const void* record, tDWORD size) {
  return size - kNamedPropHeadSize - RecordNameLength(record);
}

// Fills *header as a fresh container's header: all zero, then Magic, Version 1, HeaderSize 64,
// PropsOffset and DataOffset 64, and ScrambleMode = scramble_mode.
void MakeFreshHeader(ContainerHeader* header, tDWORD scramble_mode);

// Whether the header starts with "ZRHV".
inline bool HasContainerMagic(const ContainerHeader& header) {
  return std::memcmp(header.Magic, kContainerMagic, sizeof(kContainerMagic)) == 0;
}

struct PosIoSpData;

namespace container {

// Scrambles (or unscrambles: the same operation) length bytes of buffer in place, the first
// byte from scramble position pos, with the object's key and its header's ScrambleMode.
// No key, or mode SCRAMBLE_NONE: 0 and the buffer as it was. A mode other than 0 and 1
// (with a key): ERR_BAD_MODE and the buffer as it was.
tERROR ScrambleBuffer(const PosIoSpData* data, tQWORD pos, void* buffer, tDWORD length);

// The same from a copy, in one pass: writes length bytes of from, scrambled as ScrambleBuffer
// would scramble them, to buffer (from itself, or a buffer it does not overlap). No key, or
// mode SCRAMBLE_NONE: copied as they are. A mode other than 0 and 1 (with a key):
// ERR_BAD_MODE and nothing written.
tERROR ScrambleCopy(const PosIoSpData* data, tQWORD pos, const void* from, void* buffer,
                    tDWORD length);

// Reads the header of the container's file into m_Header once the underlying IO is open. A
// failed read is returned as it is (the file may well hold a stored object). A whole header
// that starts with "ZRHV" is kept as read (the read's result is returned); anything else (a
// short read, an empty file, other bytes) gives a fresh header with ScrambleMode =
// m_nScrambleMode and 0. An IO opened without read access (bit 0x1 of its PROP_ACCESS_MODE)
// is not read: it gets a fresh header and 0. A fresh header sets m_bFreshFile. Nothing is
// written here.
tERROR LoadHeader(hOBJECT obj);

// Fills the record list m_hNamedProps from the property region: creates the list and reads
// PropsCount records at PropsOffset into it, in order (once the list exists, 0 and nothing
// happens). Refused with ERR_CORRUPTED: a RecordLength above 4 MiB, a record that is not
// a well-formed NamedPropRecord or that the file ends inside, and records that do not end
// exactly at PropsOffset + PropsSize. On ERR_CORRUPTED the well-formed records read before
// stay in the list and PropsCount says how many there are (inside the walk) or keeps its
// value (at the final check). Any other failure (creating the list, a read, memory, the list,
// the scramble mode) takes back what was done: the list is closed, PropsCount keeps its
// value, and the next call tries again, so records are never dropped for a failure that was
// not the file's.
tERROR LoadNamedProps(hOBJECT obj);

// Brings the file up to date when m_bDirty is set (else 0, nothing written): every record of
// the list, scrambled, right behind the data region, then the header with the new
// PropsOffset and PropsSize. When the region the file's header names (the last one written)
// lies there and the file held a stored object when it was opened (m_bFreshFile is 0), the
// new region goes right behind it instead, so that the header in the file names whole
// records until the new header is written. A failure leaves the file's header
// as it was and returns the failure; the next call writes everything again.
// An underlying write that reports fewer bytes than it was given is ERR_FAILED, and a region
// whose offsets would not fit the file's 64-bit offsets is ERR_CORRUPTED (nothing is written
// at a wrapped offset). m_bDirty is left as it is (Flush clears it).
tERROR SerializeAll(hOBJECT obj);

}  // namespace container
}  // namespace hv
