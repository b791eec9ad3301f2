// Every named value a container can hold: its name, what its bytes are and who writes it.
// The module's storage and restorer write the "cNP_HV_" values; hvq's own values sit beside
// them under names of their own. Writers, readers, the fuzzers' corpus and the tests take the
// names from here rather than spelling them. A reader must not trust a value's size: a
// container comes from a file, so a fixed-width value is checked against its width here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hv {

// The storage's values (StoreObject writes them in this order, around the restorer's).
// The object's identifier: unsigned 64-bit little-endian; the first value of every store.
inline constexpr char cNP_HV_ID[] = "cNP_HV_ID";
// Plug-in id of the restorer that captured the object: unsigned 32-bit, never 0.
inline constexpr char cNP_HV_RESTORER_PID[] = "cNP_HV_RESTORER_PID";
// The caller's information record as the host serialises it (StoreObject, UpdateObjectInfo).
inline constexpr char cNP_HV_INFO[] = "cNP_HV_INFO";
// The time of the store, 8 bytes as the host's CurrentTime writes them; only with cNP_HV_INFO.
inline constexpr char cNP_HV_STORE_TIME[] = "cNP_HV_STORE_TIME";

// The restorer's values (its StoreObject; its RestoreObject reads them back).
// The source's full name: UTF-16LE with its terminating NUL unit.
inline constexpr char cNP_HV_FULLNAME[] = "cNP_HV_FULLNAME";
// Windows file attributes: unsigned 32-bit little-endian.
inline constexpr char cNP_HV_FILE_ATTRIBUTES[] = "cNP_HV_FILE_ATTRIBUTES";
// The three file times: 8 bytes each, as the host gives them (Windows FILETIME).
inline constexpr char cNP_HV_FILE_CREATION_TIME[] = "cNP_HV_FILE_CREATION_TIME";
inline constexpr char cNP_HV_FILE_LAST_ACCESS_TIME[] = "cNP_HV_FILE_LAST_ACCESS_TIME";
inline constexpr char cNP_HV_FILE_LAST_WRITE_TIME[] = "cNP_HV_FILE_LAST_WRITE_TIME";
// The source's security descriptor bytes as the host gives them.
inline constexpr char cNP_HV_FILE_SECURITY[] = "cNP_HV_FILE_SECURITY";
// Prefix of the saved alternate data streams: the i-th stream's content is the value named
// the prefix followed by i in decimal (at most 1 MiB), its name (UTF-16LE, no leading colon,
// no ":$DATA", NUL-terminated) the value named the same followed by kSavedStreamNameSuffix.
// Indexes run from 0 without gaps; the first index without a name ends them.
inline constexpr char cNP_HV_SAVED_STREAM[] = "cNP_HV_SAVED_STREAM";
inline constexpr char kSavedStreamNameSuffix[] = "n";

// hvq's values (its store; nothing of the module reads or writes them).
// The SHA-256 of the object's content, 32 bytes, taken as the file was stored. Objects stored
// by an earlier build of hvq, or by another caller of the module, have none.
inline constexpr char kHvqSha256[] = "HVQ_SHA256";
// XXH3 (64 bits) of the object's content, 8 bytes big-endian (its canonical form), taken
// with kHvqSha256 from the same bytes; a restore checks the content against it, as fast as
// the disk. Objects stored before it was recorded have kHvqSha256 alone.
inline constexpr char kHvqXxh3[] = "HVQ_XXH3";
// The SHA-256 of every other named value of the container, as hvq recorded them (at the
// store, and again at its update of the information record), 32 bytes; only beside
// kHvqSha256. A value changed by another caller of the module no longer matches it.
inline constexpr char kHvqValuesSha256[] = "HVQ_VALUES_SHA256";

// What a value's bytes are.
enum class ValueType {
  kUint32,    // unsigned 32-bit little-endian
  kUint64,    // unsigned 64-bit little-endian
  kTime,      // 8 bytes of a host time (a FILETIME, or CurrentTime's form)
  kWideText,  // UTF-16LE text ending in a NUL unit
  kRecord,    // a record in the host's serialised form
  kSecurity,  // a security descriptor in the platform's form
  kBytes,     // bytes of content
  kDigest,    // a SHA-256, 32 bytes
  kChecksum,  // a 64-bit checksum of the content, 8 bytes big-endian
};

// Who writes a value.
enum class ValueWriter {
  kStorage,   // the module's HVStorage
  kRestorer,  // the module's HVRestorer
  kHvq,       // the hvq tool
};

struct NamedValue {
  std::string_view name;
  ValueType type;
  uint32_t width;  // the size of a fixed-width value in bytes; 0 when it varies
  ValueWriter writer;
};

// Every value with a name of its own (the saved streams' names are built from their prefix).
inline constexpr NamedValue kNamedValues[] = {
    {cNP_HV_ID, ValueType::kUint64, 8, ValueWriter::kStorage},
    {cNP_HV_RESTORER_PID, ValueType::kUint32, 4, ValueWriter::kStorage},
    {cNP_HV_INFO, ValueType::kRecord, 0, ValueWriter::kStorage},
    {cNP_HV_STORE_TIME, ValueType::kTime, 8, ValueWriter::kStorage},
    {cNP_HV_FULLNAME, ValueType::kWideText, 0, ValueWriter::kRestorer},
    {cNP_HV_FILE_ATTRIBUTES, ValueType::kUint32, 4, ValueWriter::kRestorer},
    {cNP_HV_FILE_CREATION_TIME, ValueType::kTime, 8, ValueWriter::kRestorer},
    {cNP_HV_FILE_LAST_ACCESS_TIME, ValueType::kTime, 8, ValueWriter::kRestorer},
    {cNP_HV_FILE_LAST_WRITE_TIME, ValueType::kTime, 8, ValueWriter::kRestorer},
    {cNP_HV_FILE_SECURITY, ValueType::kSecurity, 0, ValueWriter::kRestorer},
    {kHvqSha256, ValueType::kDigest, 32, ValueWriter::kHvq},
    {kHvqXxh3, ValueType::kChecksum, 8, ValueWriter::kHvq},
    {kHvqValuesSha256, ValueType::kDigest, 32, ValueWriter::kHvq},
};

// The width of the fixed-width value called name; 0 for a value whose size varies or a name
// that is not in kNamedValues.
constexpr uint32_t ValueWidth(std::string_view name) {
  for (const NamedValue& v : kNamedValues)
    if (v.name == name) return v.width;
  return 0;
}

// The names of the i-th saved stream's content value and of its name value, as the restorer
// builds them.
inline std::string SavedStreamValueName(uint32_t index) {
  return cNP_HV_SAVED_STREAM + std::to_string(index);
}
inline std::string SavedStreamNameValueName(uint32_t index) {
  return SavedStreamValueName(index) + kSavedStreamNameSuffix;
}

}  // namespace hv
