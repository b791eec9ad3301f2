// The forms through which an interface is registered with the kernel: the internal method
// table the kernel calls around an object's life, property rows, and import rows.
#pragma once

#include "types.h"

typedef void (*tRESERVED_SLOT)();

// Internal method table: 12 slots the kernel calls around an object's life. A null slot
// means the interface does nothing at that point; slots a table does not name are null.
struct InternalTable {
  // 0: may an object of this interface be made over obj? 0 means yes.
  tERROR (*ObjectProbe)(hOBJECT obj) = nullptr;
  // 1: the object's memory was made; installs the interface table when construct is not 0.
  tERROR (*ObjectNew)(hOBJECT obj, tBOOL construct) = nullptr;
  // 2: first phase of creation; the creator sets properties after it.
  tERROR (*ObjectInit)(hOBJECT obj) = nullptr;
  // 3: the creator called ObjCreateDone; a failure fails the creation.
  tERROR (*ObjectInitDone)(hOBJECT obj) = nullptr;
  tRESERVED_SLOT reserved4 = nullptr;
  // 5: the object is being closed; its children are still open.
  tERROR (*ObjectPreClose)(hOBJECT obj) = nullptr;
  // 6: the object is being closed after its children; release its data.
  tERROR (*ObjectClose)(hOBJECT obj) = nullptr;
  tRESERVED_SLOT reserved7 = nullptr, reserved8 = nullptr, reserved9 = nullptr;
  // 10: a message of a class the object registered for (MsgHandlerRegister).
  tERROR (*MsgReceive)(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, hOBJECT sender, void* ctx,
                       void* further, void* buffer, tDWORD size) = nullptr;
  tRESERVED_SLOT reserved11 = nullptr;
};
static_assert(sizeof(InternalTable) == 12 * sizeof(void*), "the internal table has 12 slots");
static_assert(offsetof(InternalTable, MsgReceive) == 10 * sizeof(void*), "MsgReceive is slot 10");

// Property routines: (object, out size, property, buffer, size). The out size reports the
// bytes produced or consumed (or needed, for a get with no buffer).
typedef tERROR (*tPROP_GET)(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
typedef tERROR (*tPROP_SET)(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer,
                            tDWORD size);

// Flags of a property row.
constexpr tDWORD pfFIELD = 0x1;         // value is the offset of a field in the object data
constexpr tDWORD pfFIELD_WRITE = 0x2;   // the kernel may also write that field
constexpr tDWORD pfCONST = 0x4;         // value is the constant itself (size bytes of it)
constexpr tDWORD pfCONST_PTR = 0x8;     // with pfCONST: value is the address of size bytes
constexpr tDWORD pfREQUIRED = 0x10;     // to be supplied before ObjCreateDone
constexpr tDWORD pfAT_CREATION = 0x20;  // set while the object is being created

// One row of a property table.
struct PropertyRow {
  tPROPID id;
  uintptr_t value;  // a constant, the address of constant bytes, or a field offset
  tDWORD size;      // bytes
  tDWORD flags;
  tPROP_GET get;  // serves every read when present
  tPROP_SET set;  // serves every write when present
};

// One row of an import table; an all-zero row ends the table.
struct ImportEntry {
  void** slot;         // receives the routine's address
  tDWORD exporter;     // which part of the host exports it
  tDWORD function_id;  // the routine's id within the host
};

// Exporters and function ids of the routines the kernel exports.
constexpr tDWORD EXP_KERNEL = 1;
constexpr tDWORD EXP_NATIVE_FILES = 3;
constexpr tDWORD EXP_TIME = 5;
constexpr tDWORD EXP_NAMES = 38;
constexpr tDWORD FID_FORMAT_STRING =
    0xF9C5B533;  // int FormatString(char* buf, tDWORD size, const char* fmt, ...)
constexpr tDWORD FID_TRACE_V =
    0x5EC5256C;  // tERROR TraceV(hOBJECT, tDWORD level, const char* fmt, va_list)
constexpr tDWORD FID_PREPARE_FOLDER = 0x8FC48B23;  // tERROR PrepareFolder(hOBJECT folder_string)
constexpr tDWORD FID_CURRENT_TIME = 0x3A5A2BBE;    // tERROR CurrentTime(tDATETIME* out)
constexpr tDWORD FID_NORMALIZE_NAME =
    0xBA2D0C6F;  // tERROR NormalizeName(void* text, tDWORD bytes, tCODEPAGE)

#include <cstdarg>
typedef int (*tFormatString)(char* buffer, tDWORD size, const char* format, ...);
typedef tERROR (*tTraceV)(hOBJECT obj, tDWORD level, const char* format, va_list args);
typedef tERROR (*tPrepareFolder)(hOBJECT folder);
typedef tERROR (*tCurrentTime)(tDATETIME* out);
typedef tERROR (*tNormalizeName)(void* text, tDWORD bytes, tCODEPAGE cp);
