// Interface, plug-in and property ids, message classes and ids, code pages, open and access
// modes. The module sends and expects exactly these values.
#pragma once

#include "types.h"

// Interface ids.
constexpr tIID IID_ANY = 0;
constexpr tIID IID_IO = 10;
constexpr tIID IID_OBJPTR = 11;
constexpr tIID IID_LOCK = 17;
constexpr tIID IID_HV = 35;
constexpr tIID IID_STRING = 100;
constexpr tIID IID_HASH = 58004;
constexpr tIID IID_POSIO_SP = 58012;
constexpr tIID IID_HVRESTORER = 58013;
constexpr tIID IID_DATA_LIST = 64012;
constexpr tIID IID_ROOT = 1;  // the kernel's root object

// Plug-in ids.
constexpr tPID PID_ANY = 0;
constexpr tPID PID_NATIVE_IO = 3;
constexpr tPID PID_HV = 18;
constexpr tPID PID_NTFS_STREAM_ENUM = 0x4136BD0C;
constexpr tPID PID_HASH_MD5 = 58004;
constexpr tPID PID_REFUSED_BY_RESTORER = 61010;
constexpr tPID PID_KERNEL = 1;  // the kernel's own objects that have no plug-in of their own

// Property types (bits 20..27 of an id).
constexpr tDWORD pTYPE_BYTE = 0x02;
constexpr tDWORD pTYPE_DWORD = 0x04;
constexpr tDWORD pTYPE_QWORD = 0x05;
constexpr tDWORD pTYPE_BOOL = 0x06;
constexpr tDWORD pTYPE_STRING = 0x09;
constexpr tDWORD pTYPE_WSTRING = 0x0A;
constexpr tDWORD pTYPE_NATIVE = 0x0C;
constexpr tDWORD pTYPE_IID = 0x14;
constexpr tDWORD pTYPE_PID = 0x15;
constexpr tDWORD pTYPE_TAG = 0x16;
constexpr tDWORD pTYPE_VERSION = 0x1A;
constexpr tDWORD pTYPE_CODEPAGE = 0x1B;
constexpr tDWORD pTYPE_DATETIME = 0x1E;
constexpr tDWORD pTYPE_BINARY = 0x30;
constexpr tDWORD pTYPE_OBJECT = 0x32;

constexpr bool PropIsString(tPROPID id) {
  return PropType(id) == pTYPE_STRING || PropType(id) == pTYPE_WSTRING;
}

// Shared properties (mean the same on every object).
constexpr tPROPID PROP_HOST_BYTE = 0x20201004;
constexpr tPROPID PROP_NATIVE_ERROR = 0x20400020;
constexpr tPROPID PROP_SIZE = 0x20400045;
constexpr tPROPID PROP_OPEN_MODE = 0x2040004A;
constexpr tPROPID PROP_ACCESS_MODE = 0x2040004E;
constexpr tPROPID PROP_FEATURE_MASK = 0x20400052;
constexpr tPROPID PROP_ATTRIBUTES = 0x20400054;
constexpr tPROPID PROP_OBJPTR_STATE = 0x20401002;
constexpr tPROPID PROP_SIZE_Q = 0x20500045;
constexpr tPROPID PROP_HV_SIZE_LIMIT = 0x20501000;
constexpr tPROPID pgOBJECT_DELETE_ON_CLOSE = 0x20601000;
constexpr tPROPID PROP_NAME = 0x20900040;
constexpr tPROPID PROP_FULL_NAME = 0x20900041;
constexpr tPROPID PROP_PATH = 0x20900044;
constexpr tPROPID PROP_INTERFACE_COMMENT = 0x20900083;
constexpr tPROPID PROP_MASK = 0x20901001;
constexpr tPROPID PROP_INTERFACE_ID = 0x21400080;
constexpr tPROPID PROP_INTERFACE_COMPATIBILITY = 0x21400087;
constexpr tPROPID PROP_PLUGIN_ID = 0x215000C0;
constexpr tPROPID PROP_OBJECT_TAG = 0x21600048;
constexpr tPROPID PROP_INTERFACE_VERSION = 0x21A00082;
constexpr tPROPID PROP_CODEPAGE = 0x21B0004C;
constexpr tPROPID PROP_CREATION_TIME = 0x21E01005;
constexpr tPROPID PROP_LAST_WRITE_TIME = 0x21E01006;
constexpr tPROPID PROP_LAST_ACCESS_TIME = 0x21E01007;
constexpr tPROPID PROP_BASE_IO = 0x23200053;
constexpr tPROPID PROP_SECURITY_DESCRIPTOR = 0x33002012;

// Local properties of PosIO_SP.
constexpr tPROPID PROP_SCRAMBLE_MODE = 0x30402000;
constexpr tPROPID PROP_SCRAMBLE_KEY = 0x30402001;
constexpr tPROPID PROP_HASHED_IO = 0x30402002;
// Local properties of HVStorage.
constexpr tPROPID PROP_HV_USER_DWORD = 0x30402001;
constexpr tPROPID PROP_HV_FOLDER = 0x30902000;
// Local properties of the stream enumerator.
constexpr tPROPID PROP_STREAM_LAST_ERROR = 0x30402000;
constexpr tPROPID PROP_STREAM_RESERVED = 0x30402003;
constexpr tPROPID PROP_STREAM_COUNT = 0x30402005;
constexpr tPROPID PROP_STREAM_ALLOW_EMPTY = 0x30602004;
constexpr tPROPID PROP_STREAM_FILE_NAME = 0x30902002;
// Local properties of the kernel's native file IO.
constexpr tPROPID PROP_NATIVE_HANDLE = 0x30C02001;
constexpr tPROPID PROP_NATIVE_ATTRIBUTES = 0x30C02015;  // attributes as the file system keeps them
constexpr tPROPID PROP_NATIVE_RESTORE_FLAG =
    0x30602003;  // Boolean set by the restorer before opening
constexpr tPROPID PROP_NATIVE_CONTAINER_FLAG =
    0x30602004;  // Boolean set by a container on its file
constexpr tPROPID PROP_NATIVE_BASE_OBJECT =
    0x23200058;  // object reference: the IO an IO reads through

// Names and type bits of the properties registered by name at run time.
constexpr const char* npENGINE_VIRTUAL_OBJECT_NAME = "npENGINE_VIRTUAL_OBJECT_NAME";
constexpr tDWORD npENGINE_VIRTUAL_OBJECT_NAME_TYPE = 0x900000;
constexpr const char* PROP_IS_STREAM_NAME = "native file io object is a stream really";
constexpr tDWORD PROP_IS_STREAM_TYPE = 0x600000;
constexpr const char* PROP_STREAM_LIST_NAME = "native file io object streams";
constexpr tDWORD PROP_STREAM_LIST_TYPE = 0x3000000;

// Message classes and ids.
constexpr tDWORD msgcls_IO_NOTIFY = 0x52E986B3;
constexpr tDWORD msg_IO_NOTIFY_WRITTEN = 1;  // data of the IO was written
constexpr tDWORD msg_IO_NOTIFY_SIZE = 2;     // the size of the IO changed
constexpr tDWORD msgcls_OBJECT_LIFE = 0x9CBB13F8;
constexpr tDWORD msg_OBJECT_DELETING = 0xA47443A9;
constexpr tDWORD msg_OBJECT_CHANGED = 0xF8A3CB85;
constexpr tDWORD msgcls_HV_STORAGE = 0x7A96D0E9;
constexpr tDWORD msg_HV_STORED = 0x0518E5AF;
constexpr tDWORD msg_HV_RESTORED = 0xA4744310;
constexpr tDWORD msg_HV_INFO_UPDATED = 0xFD5EC6A0;
constexpr tDWORD msgcls_PROCESSING = 0xA6F839DA;
constexpr tDWORD msg_PROCESSING_TICK = 0x62C12165;

// A message size of SIZE_RECORD marks a buffer that is a SerializableRecord, not raw bytes.
constexpr tDWORD SIZE_RECORD = 0xFFFFFFFF;

// Code pages.
constexpr tCODEPAGE CP_UNICODE = 1200;       // UTF-16LE
constexpr tCODEPAGE CP_NARROW = 0xFFFFFFF4;  // 8-bit texts (UTF-8 on Linux), -12

// Access modes of native file IOs.
constexpr tDWORD ACCESS_READ = 1;
constexpr tDWORD ACCESS_WRITE = 2;
constexpr tDWORD ACCESS_READ_WRITE = 3;

// Open modes: the low three bits choose the disposition; the kernel documents the others.
constexpr tDWORD OPEN_EXISTING_ONLY = 1;  // open an existing file
constexpr tDWORD OPEN_CREATE_NEW = 2;     // create a new file, fail if it exists
constexpr tDWORD OPEN_CREATE_ALWAYS = 7;  // create or replace
constexpr tDWORD OPEN_DISPOSITION_MASK = 7;

// Reason code of ModuleEntry that registers the module.
constexpr tDWORD REASON_REGISTER = 100;

// Windows file attributes.
constexpr tDWORD FILE_ATTR_READONLY = 0x1;
constexpr tDWORD FILE_ATTR_HIDDEN = 0x2;
constexpr tDWORD FILE_ATTR_SYSTEM = 0x4;
constexpr tDWORD FILE_ATTR_DIRECTORY = 0x10;
constexpr tDWORD FILE_ATTR_ARCHIVE = 0x20;
constexpr tDWORD FILE_ATTR_NORMAL = 0x80;
