// What the routines of PosIO_SP share: the object data, the scratch size, the interface
// methods and the lifecycle and property routines registered in posio_sp_registration.cpp.
#pragma once

#include "container/posio_sp.h"
#include "host/abi/abi.h"

namespace hv::container {

// Writes pass through a scratch buffer of this many bytes, taken for each call.
constexpr tDWORD SCRATCH_SIZE = 4096;

// Zeros that fill a range the data grows over go down in pieces of this many bytes, from a
// block taken for the fill.
constexpr tDWORD kZeroFillPiece = 1 << 20;

inline PosIoSpData* Data(hOBJECT obj) { return ObjData<PosIoSpData>(obj); }

// Whether ObjectInitDone has opened the container: m_Header stays all zero until then (the
// host hands the data over zero-filled) and always holds the magic afterwards.
inline bool HeaderLoaded(const PosIoSpData* d) { return HasContainerMagic(d->m_Header); }

// The object's own interface table, through which a method calls another of its methods.
inline const PosIoSpTable* Self(hOBJECT obj) { return ObjTable<PosIoSpTable>(obj); }

// Whether [base + pos, base + pos + n) lies within the 64-bit file offsets.
inline bool OffsetFits(tQWORD base, tQWORD pos, tQWORD n) {
  return pos <= ~tQWORD{0} - base && n <= ~tQWORD{0} - base - pos;
}

// Interface methods (posio_sp_data.cpp, named_props.cpp); contracts in posio_sp.h.
tERROR SeekRead(hOBJECT obj, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size);
tERROR SeekWrite(hOBJECT obj, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size);
tERROR GetSize(hOBJECT obj, tQWORD* out_size, tDWORD kind);
tERROR SetSize(hOBJECT obj, tQWORD size);
tERROR Flush(hOBJECT obj);
tERROR Seek(hOBJECT obj, tQWORD* out_pos, tLONGLONG offset, tDWORD origin);
tERROR Read(hOBJECT obj, tDWORD* out_count, void* buffer, tDWORD size);
tERROR Write(hOBJECT obj, tDWORD* out_count, const void* buffer, tDWORD size);
tERROR GetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, void* buffer, tDWORD size);
tERROR SetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, const void* value,
                    tDWORD size);
tERROR DeleteNamedProp(hOBJECT obj, const char* name);
tERROR EnumNamedProp(hOBJECT obj, tDWORD* out_size, tDWORD index, void* buffer, tDWORD size);

// Walks the record list (loaded) in order, counting from 0, to the first record that is
// named name (when name is given) or is the index-th one; searches by name pass an index no
// list reaches, searches by index a null name. Found: *out_item names it, *out_record
// (if asked for) gets a copy that the caller frees with MemFree on obj, *out_record_size (if
// asked for) its size, and the last ListGetData result is returned. Not found: *out_item is
// null and the list's failure (ListFirst's on an empty list, ListNext's at the end) is
// returned. A record that cannot be copied out (ListGetData or MemRealloc failing) ends the
// walk with that failure: passing it by would report a value that is there as missing, and
// a replacement would then add a second record of the name.
tERROR FindNamedProp(hOBJECT obj, tLISTITEM* out_item, const char* name, tDWORD index,
                     void** out_record, tDWORD* out_record_size);

// Marks the name index as not built: called before every change of the record list (adding,
// removing, creating or closing it), so that no read looks at names the list no longer holds.
// The index's blocks stay for the next build.
void DropNamedPropIndex(PosIoSpData* d);

// Drops the name index and gives its blocks back to the object's heap.
void FreeNamedPropIndex(hOBJECT obj);

// Adds record item of the list (size bytes at bytes, as the list holds it) to the end of the
// name index, which must hold the records before it, in order, and nothing else; it stays
// marked as not built. false: the index cannot take it (its blocks would not fit 32 bits),
// else *result is the allocation's result, and on a failure the index is as it was.
bool AppendToNamedPropIndex(hOBJECT obj, tLISTITEM item, const void* bytes, tDWORD size,
                            tERROR* result);

// Lifecycle (posio_sp_lifecycle.cpp), called by the host through the internal table.

// Creates the unopened native IO the file properties go to, as a child, marks it as a
// container's file (its Boolean 0x30602004) and owns it.
tERROR ObjectInit(hOBJECT obj);
// Opens the owned native IO (or lets go of it for an IO the creator put into
// PROP_HASHED_IO), registers for its IO notifications, hides a writable file and reads or
// prepares the header.
tERROR ObjectInitDone(hOBJECT obj);
// Flushes a writable changed container, shows its file again, frees the key and the name
// index, sends the object-life messages and closes the owned IO.
tERROR ObjectPreClose(hOBJECT obj);
// Passes notifications 1 and 2 of the underlying IO on as the container's own; answers any
// other message with 0.
tERROR MsgReceive(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, hOBJECT sender, void* ctx,
                  void* further, void* buffer, tDWORD size);

// Makes the container file's hidden attribute follow write access on m_hHashedIO: when bit
// 0x2 of its PROP_ACCESS_MODE differs from m_bWritable, m_bWritable takes it and the file's
// hidden bit is set (write access) or cleared through a native folder enumerator. m_bWritable
// keeps its new value even when the attribute cannot be changed; that failure is returned.
tERROR UpdateHiddenAttribute(hOBJECT obj);

// Sets (hidden true) or clears the hidden bit of the container's file through a native
// folder enumerator standing on it, leaving its other attributes as they are. The first
// failing step's result, else the attribute write's.
tERROR SetFileHidden(hOBJECT obj, bool hidden);

// Property routines (posio_sp_properties.cpp): the file properties go to m_hHashedIO, the
// key and the mode are the object's own; any other id is ERR_PROPERTY_NOT_FOUND with out
// size 0.
tERROR GetProperty(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
tERROR SetProperty(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);

}  // namespace hv::container
