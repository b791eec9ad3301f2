// PosIO_SP: the module's IO interface over a container file. Callers see an IO whose content
// is the container's data region, with named properties on the side; the file work goes
// through an underlying IO, m_hHashedIO.
#pragma once

#include <cstddef>

#include "container/container_format.h"
#include "host/abi/abi.h"

namespace hv {

// One record of the record list as the name index holds it.
struct NamedPropIndexEntry {
  tLISTITEM item;      // the record in m_hNamedProps
  tDWORD name_offset;  // where its Name lies in the index's names
  tDWORD name_length;  // its NameLength (0 for a record that is not well-formed)
  tBOOL well_formed;   // CheckNamedPropRecord holds: only such a record is ever found
};

// The names of the record list, in list order, so that reads find a record by comparing names
// in memory instead of copying every record they pass out of the list. Built by the first
// read after a change of the list that dropped it; a value set through SetNamedProp keeps
// it up to date instead; its blocks come from the object's heap (zero-filled data: not
// built).
struct NamedPropIndex {
  tBOOL built;
  tDWORD count;     // entries in use
  tDWORD capacity;  // entries the block holds
  NamedPropIndexEntry* entries;
  tDWORD names_used;  // bytes of names in use
  tDWORD names_capacity;
  char* names;  // the Name fields, back to back
};

// The most zeros one write or size change fills in when it grows the data past its end
// (64 GiB): a write far beyond the end would otherwise make the file that large, one piece
// after another, before it fails on a full disk.
constexpr tQWORD kMaxZeroFill = tQWORD{64} << 30;

// The object data of a PosIO_SP object (zero-filled by the host at creation).
struct PosIoSpData {
  tDWORD m_nTag;               // PROP_OBJECT_TAG, read and written by the host; never looked at
  hOBJECT m_hBaseObject;       // PROP_BASE_IO, read-only and never set: reads as null
  tDWORD m_nScrambleMode;      // mode requested through PROP_SCRAMBLE_MODE, for a fresh header
  tBYTE* m_pKey;               // scramble key bytes from the object's heap; owned
  tDWORD m_nKeyLength;         // bytes of the key; 0 means no key
  hOBJECT m_hHashedIO;         // the underlying IO that holds the container file
  ContainerHeader m_Header;    // the header as last read or changed; all zero until ObjectInitDone
  tQWORD m_nPosition;          // current data position of Seek, Read and Write
  tBOOL m_bWritable;           // write access as last seen on m_hHashedIO
  tBOOL m_bDirty;              // the container must be written by SerializeAll
  tBOOL m_bModified;           // something changed: the close sends a message
  hOBJECT m_hNamedProps;       // data list of the loaded named-property records; a child
  hOBJECT m_hOwnedIO;          // the native IO that ObjectInit created, while owned
  NamedPropIndex m_NameIndex;  // names of m_hNamedProps for reads; never written to the file
  tBOOL m_bFreshFile;          // the file held no container when this open read it: no
                               // stored object in it needs keeping while it is written
};

// The interface table of PosIO_SP: each method takes the object first and returns a result
// code. Slots 0 to 4 have the form and meaning of the host's IO interface, so a container is
// an IO wherever one is expected. Callers see only the data region: position 0 is its first
// byte and its size is the header's DataSize. Changes are made in memory and in place; the
// header and the property region in the file follow at Flush or close. No method takes a
// lock: one object is used by one caller at a time. Every method gives ERR_NOT_INITIALIZED
// on an object without an underlying IO.
struct PosIoSpTable {
  // 0: reads min(size, DataSize - pos) bytes at data position pos into buffer, unscrambled
  // there. Fewer bytes than asked (none at DataSize) is WARN_EOF; pos beyond DataSize is
  // ERR_OUT_OF_OBJECT. Never reads past DataSize. *out_count (if given) gets the bytes read.
  tERROR (*SeekRead)(hOBJECT obj, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size);
  // 1: writes size bytes at data position pos, in pieces of 4096 bytes scrambled in a scratch
  // buffer (the caller's buffer is never changed); DataSize grows over what was written. A
  // gap between DataSize and pos is filled with zeros first (where the file ends and nothing
  // is scrambled, the file only grows); a gap above kMaxZeroFill is ERR_INVALID_PARAMETER.
  // ERR_ACCESS_DENIED without write access. Both refusals change nothing. A failing piece
  // ends the write: the pieces before it stay. *out_count (if given) gets the bytes written.
  tERROR (*SeekWrite)(hOBJECT obj, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size);
  // 2: *out_size (if given) gets DataSize; the size kind is not looked at.
  tERROR (*GetSize)(hOBJECT obj, tQWORD* out_size, tDWORD kind);
  // 3: makes the data region size bytes long; a grown range reads as zeros, shrinking leaves
  // the file as it is. ERR_ACCESS_DENIED without write access; growth by more than
  // kMaxZeroFill is ERR_INVALID_PARAMETER; in both cases, and for the same size, nothing
  // changes.
  tERROR (*SetSize)(hOBJECT obj, tQWORD size);
  // 4: writes the header and the named properties behind the data (when anything changed)
  // and makes the file durable through the underlying IO's Flush; clears the changed mark on
  // success. A failure is traced at level 300 and returned, and the next Flush or the close
  // tries again.
  tERROR (*Flush)(hOBJECT obj);
  // 5: moves the current position by offset from origin 0 (start), 1 (current position),
  // 2 (end of the data) or 3 (backwards from the current position). Before 0 is
  // ERR_OUT_OF_RANGE; from the end, an offset beyond DataSize is WARN_EOF; another origin is
  // ERR_INVALID_PARAMETER; the position does not move then. *out_pos (if given) gets the
  // position afterwards.
  tERROR (*Seek)(hOBJECT obj, tQWORD* out_pos, tLONGLONG offset, tDWORD origin);
  // 6: SeekRead at the current position, which then moves by the bytes read.
  tERROR (*Read)(hOBJECT obj, tDWORD* out_count, void* buffer, tDWORD size);
  // 7: SeekWrite at the current position, which then moves by the bytes written.
  tERROR (*Write)(hOBJECT obj, tDWORD* out_count, const void* buffer, tDWORD size);
  // 8: copies min(size, value length) bytes of the value named name into buffer; *out_size
  // (if given) gets the value's length. A null buffer with size 0 asks for the length only
  // (out_size must be given); a shorter buffer is ERR_BUFFER_TOO_SMALL. ERR_NOT_FOUND when
  // the container holds no values; a name it does not hold is the list's end-of-list result.
  // Names are compared byte for byte, case counting.
  tERROR (*GetNamedProp)(hOBJECT obj, tDWORD* out_size, const char* name, void* buffer,
                         tDWORD size);
  // 9: stores size bytes (at least one) under name, replacing a value of that name, whose
  // record moves to the end of the order. A record above 4 MiB is refused with
  // ERR_INVALID_PARAMETER; ERR_ACCESS_DENIED without write access. A failure leaves the
  // values as they were. *out_size (if given) gets size on success, 0 on failure.
  tERROR (*SetNamedProp)(hOBJECT obj, tDWORD* out_size, const char* name, const void* value,
                         tDWORD size);
  // 10: removes the value named name. ERR_ACCESS_DENIED without write access; ERR_NOT_FOUND
  // when the container holds no values.
  tERROR (*DeleteNamedProp)(hOBJECT obj, const char* name);
  // 11: copies the name of the index-th value (0-based, in the container's order) with its
  // NUL into buffer, min(size, NameLength) bytes; *out_size (if given) gets NameLength. Length
  // queries and short buffers as GetNamedProp; an index past the last value is the list's
  // end-of-list result.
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
