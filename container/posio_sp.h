// PosIO_SP: the module's IO interface over a container file. Callers see an IO whose content
// is the container's data region, with named properties on the side; the file work goes
// through an underlying IO, m_hHashedIO.
#pragma once

#include <cstddef>

#include "host/abi/abi.h"

namespace hv {

// The 64-byte header at offset 0 of every container file, little-endian, kept in memory as
// it was last read or changed and written back whole.
struct ContainerHeader {
  char Magic[4];          // "ZRHV"
  tDWORD Version;         // 1 in a fresh header
  tDWORD HeaderSize;      // 64 in a fresh header
  tDWORD Reserved12;
  tQWORD PropsOffset;     // file offset of the property region
  tDWORD PropsCount;      // records in the property region
  tDWORD Reserved28;
  tQWORD PropsSize;       // bytes of the property region
  tQWORD DataOffset;      // file offset of the data region
  tQWORD DataSize;        // bytes of the data region
  tDWORD ScrambleMode;    // SCRAMBLE_NONE or SCRAMBLE_XOR
  tDWORD Reserved60;
};
static_assert(sizeof(ContainerHeader) == 64, "the container header is 64 bytes");
static_assert(offsetof(ContainerHeader, PropsOffset) == 16 && offsetof(ContainerHeader, PropsCount) == 24 &&
              offsetof(ContainerHeader, PropsSize) == 32 && offsetof(ContainerHeader, DataOffset) == 40 &&
              offsetof(ContainerHeader, DataSize) == 48 && offsetof(ContainerHeader, ScrambleMode) == 56,
              "container header fields at their file offsets");

constexpr tDWORD SCRAMBLE_NONE = 0;
constexpr tDWORD SCRAMBLE_XOR = 1;

// The object data of a PosIO_SP object (zero-filled by the host at creation).
struct PosIoSpData {
  tDWORD m_nTag;              // PROP_OBJECT_TAG, read and written by the host; never looked at
  hOBJECT m_hBaseObject;      // PROP_BASE_IO, read-only and never set: reads as null
  tDWORD m_nScrambleMode;     // mode requested through PROP_SCRAMBLE_MODE, for a fresh header
  tBYTE* m_pKey;              // scramble key bytes from the object's heap; owned
  tDWORD m_nKeyLength;        // bytes of the key; 0 means no key
  hOBJECT m_hHashedIO;        // the underlying IO that holds the container file
  ContainerHeader m_Header;   // the header as last read or changed
  tQWORD m_nPosition;         // current data position of Seek, Read and Write
  tBOOL m_bWritable;          // write access as last seen on m_hHashedIO
  tBOOL m_bDirty;             // the container must be written by SerializeAll
  tBOOL m_bModified;          // something changed: the close sends a message
  hOBJECT m_hNamedProps;      // data list of the loaded named-property records; a child
  hOBJECT m_hOwnedIO;         // the native IO that ObjectInit created, while owned
};

// The interface table of PosIO_SP: each method takes the object first and returns a result
// code. Slots 0 to 4 have the form and meaning of the host's IO interface, so a container is
// an IO wherever one is expected.
struct PosIoSpTable {
  // 0: read up to size bytes at data position pos; *out_count (if given) gets the bytes read.
  tERROR (*SeekRead)(hOBJECT obj, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size);
  // 1: write size bytes at data position pos; *out_count (if given) gets the bytes written.
  tERROR (*SeekWrite)(hOBJECT obj, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size);
  // 2: the size of the data region (size kind as the IO interface has it).
  tERROR (*GetSize)(hOBJECT obj, tQWORD* out_size, tDWORD kind);
  // 3: change the size of the data region.
  tERROR (*SetSize)(hOBJECT obj, tQWORD size);
  // 4: write the header and the named properties behind the data.
  tERROR (*Flush)(hOBJECT obj);
  // 5: move the current data position by a signed offset from origin.
  tERROR (*Seek)(hOBJECT obj, tQWORD* out_pos, tLONGLONG offset, tDWORD origin);
  // 6: read at the current data position and move it.
  tERROR (*Read)(hOBJECT obj, tDWORD* out_count, void* buffer, tDWORD size);
  // 7: write at the current data position and move it.
  tERROR (*Write)(hOBJECT obj, tDWORD* out_count, const void* buffer, tDWORD size);
  // 8: the value of a named property (a null buffer asks for its size).
  tERROR (*GetNamedProp)(hOBJECT obj, tDWORD* out_size, const char* name, void* buffer, tDWORD size);
  // 9: set the value of a named property.
  tERROR (*SetNamedProp)(hOBJECT obj, tDWORD* out_size, const char* name, const void* value,
                         tDWORD size);
  // 10: remove a named property.
  tERROR (*DeleteNamedProp)(hOBJECT obj, const char* name);
  // 11: the name of the index-th named property (a null buffer asks for its size).
  tERROR (*EnumNamedProp)(hOBJECT obj, tDWORD* out_size, tDWORD index, void* buffer, tDWORD size);
};
static_assert(sizeof(PosIoSpTable) == 12 * sizeof(void*), "PosIO_SP has 12 methods");
static_assert(offsetof(PosIoSpTable, SeekRead) == offsetof(IoTable, SeekRead) &&
              offsetof(PosIoSpTable, SeekWrite) == offsetof(IoTable, SeekWrite) &&
              offsetof(PosIoSpTable, GetSize) == offsetof(IoTable, GetSize) &&
              offsetof(PosIoSpTable, SetSize) == offsetof(IoTable, SetSize) &&
              offsetof(PosIoSpTable, Flush) == offsetof(IoTable, Flush),
              "a container's first five methods are the IO interface");

// Registers PosIO_SP (IID_POSIO_SP, PID_HV) on root; a failure is traced at level 200 and
// returned.
tERROR RegisterPosIO_SP(hOBJECT root);

// The tables registered for PosIO_SP: the internal table, and the interface table that
// ObjectNew installs.
const InternalTable& PosIO_SPInternalTable();
const PosIoSpTable& PosIO_SPMethods();

}  // namespace hv
