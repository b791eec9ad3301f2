/*
 * Implements the record type that the serialiser handles through tables of function pointers:
 * kMethods acts on a live record, kInitializer prepares one, and kDescriptor ties both to the list
 * of fields. RegisterInfoRecordType hands kDescriptor to the root. On hvq's own side,
 * InitInfoRecord must run first to set the method table; WriteInfoFields and ReadInfoFields then
 * move texts between strings and the fixed fields.
 */
#include "cli/info_record.h"

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#ifndef HVQ_VERSION
#define HVQ_VERSION "0"
#endif

namespace hvq {
namespace {

int32_t TypeId(const SerializableRecord*) { return kInfoRecordType; }

// Says yes to the base type as well, so code that asks only for a base record accepts this one.
tBOOL8 IsKindOf(const SerializableRecord*, int32_t type) {
  return type == kInfoRecordType || type == RECORD_TYPE_BASE ? 1 : 0;
}

// Leaves base out on purpose: the target keeps its own method table and header word.
void CopyFields(InfoRecord* to, const InfoRecord* from) {
  std::memcpy(to->reason, from->reason, sizeof(to->reason));
  std::memcpy(to->user, from->user, sizeof(to->user));
  std::memcpy(to->host, from->host, sizeof(to->host));
  std::memcpy(to->tool, from->tool, sizeof(to->tool));
  to->uid = from->uid;
}

void ClearFields(InfoRecord* r) {
  std::memset(r->reason, 0, sizeof(r->reason));
  std::memset(r->user, 0, sizeof(r->user));
  std::memset(r->host, 0, sizeof(r->host));
  std::memset(r->tool, 0, sizeof(r->tool));
  r->uid = 0;
}

// The source's own IsKindOf must confirm the type before the cast, since the copy reads a whole
// InfoRecord. report_mismatch chooses between the two error codes, and check_only stops after the
// type test with the target untouched.
tERROR AssignFrom(SerializableRecord* self, const SerializableRecord* source,
                  tBOOL8 report_mismatch, tBOOL8 check_only) {
  if (source == nullptr || source->methods == nullptr ||
      !source->methods->IsKindOf(source, kInfoRecordType)) {
    return report_mismatch ? ERR_NOT_MATCHED : ERR_INCOMPATIBLE;
  }
  if (!check_only)
    CopyFields(reinterpret_cast<InfoRecord*>(self), reinterpret_cast<const InfoRecord*>(source));
  return errOK;
}

// Hands the work to the target's AssignFrom, because the target's type decides what it can take.
tERROR AssignTo(const SerializableRecord* self, SerializableRecord* target,
                tBOOL8 report_mismatch) {
  if (target == nullptr || target->methods == nullptr) return ERR_INVALID_PARAMETER;
  return target->methods->AssignFrom(target, self, report_mismatch, 0);
}

tDWORD RecordSize(const SerializableRecord*) { return sizeof(InfoRecord); }
tDWORD ReturnsZero(const SerializableRecord*) { return 0; }
void DoesNothing(SerializableRecord*) {}
void Reinitialize(SerializableRecord* self) {
  if (self != nullptr) ClearFields(reinterpret_cast<InfoRecord*>(self));
}

// The entries are matched to RecordMethods by position, so their order must follow that struct's
// members.
const RecordMethods kMethods = {
    TypeId,      IsKindOf,     AssignFrom,  AssignTo,    RecordSize,  ReturnsZero,
    DoesNothing, Reinitialize, DoesNothing, DoesNothing, ReturnsZero, ReturnsZero,
};

// Clears the fields only; the method table and header word in base are not written here.
void Construct(const RecordInitializer*, SerializableRecord* record, tDWORD) {
  if (record != nullptr) ClearFields(reinterpret_cast<InfoRecord*>(record));
}
void Destruct(const RecordInitializer*, SerializableRecord*) {}

const RecordInitializerMethods kInitializerMethods = {Construct, nullptr, Destruct};
const RecordInitializer kInitializer = {&kInitializerMethods};

// The byte form lists the fields in this order; changing it makes stored records unreadable.
const RecordField kFields[] = {
    {"reason", offsetof(InfoRecord, reason), kReasonSize, RF_TEXT},
    {"user", offsetof(InfoRecord, user), kUserSize, RF_TEXT},
    {"host", offsetof(InfoRecord, host), kHostSize, RF_TEXT},
    {"tool", offsetof(InfoRecord, tool), kToolSize, RF_TEXT},
    {"uid", offsetof(InfoRecord, uid), sizeof(tDWORD), RF_U32},
};

const RecordDescriptor kDescriptor = {
    kInfoRecordType, sizeof(InfoRecord), "hvq.info",
    kFields,         &kInitializer,      sizeof(kFields) / sizeof(kFields[0]),
};

// The search is bounded by the field's size, so a field filled to its last byte without a NUL is
// read whole and never beyond.
std::string FieldText(const char* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  return std::string(field, nul == nullptr ? size : static_cast<const char*>(nul) - field);
}

// Strictly smaller leaves room for the NUL: a field of 64 bytes takes 63. A NUL inside the text is
// refused because FieldText would stop there and lose the rest.
bool Fits(const std::string& text, size_t size) {
  return text.size() < size && text.find('\0') == std::string::npos;
}

// The text must have passed Fits, as the copy has no bound of its own. Zeroing the whole field
// first removes the tail of a longer earlier text.
void Put(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

}  // namespace

void InitInfoRecord(InfoRecord* record) {
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  record->base.methods = &kMethods;
  record->base.header = 1;
}

InfoFields ReadInfoFields(const InfoRecord& r) {
  InfoFields f;
  f.reason = FieldText(r.reason, sizeof(r.reason));
  f.user = FieldText(r.user, sizeof(r.user));
  f.host = FieldText(r.host, sizeof(r.host));
  f.tool = FieldText(r.tool, sizeof(r.tool));
  f.uid = r.uid;
  return f;
}

bool WriteInfoFields(const InfoFields& f, InfoRecord* r) {
  // Every text is checked before the first Put, so a refusal cannot leave the record half written.
  if (!Fits(f.reason, kReasonSize) || !Fits(f.user, kUserSize) || !Fits(f.host, kHostSize) ||
      !Fits(f.tool, kToolSize)) {
    return false;
  }
  Put(r->reason, sizeof(r->reason), f.reason);
  Put(r->user, sizeof(r->user), f.user);
  Put(r->host, sizeof(r->host), f.host);
  Put(r->tool, sizeof(r->tool), f.tool);
  r->uid = f.uid;
  return true;
}

InfoFields CurrentInfo(const std::string& reason) {
  InfoFields f;
  f.reason = reason;
  f.uid = static_cast<uint32_t>(::geteuid());
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested; the number stands in for the name.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    f.user = found->pw_name;
  } else {
    f.user = std::to_string(f.uid);
  }
  char host[kHostSize] = {};
  // One byte less than the buffer keeps the final zero in place, so the name ends in a NUL even if
  // it was cut.
  if (::gethostname(host, sizeof(host) - 1) == 0) f.host = host;
  f.tool = std::string("hvq ") + HVQ_VERSION;
  if (!Fits(f.user, kUserSize)) f.user = std::to_string(f.uid);
  if (!Fits(f.host, kHostSize)) f.host.resize(kHostSize - 1);
  return f;
}

tERROR RegisterInfoRecordType(hOBJECT root) {
  tERROR e = Root(root)->RegisterRecordType(root, &kDescriptor);
  return e == ERR_ALREADY_EXISTS ? errOK : e;
}

}  // namespace hvq
// offsetof in kFields and the casts between SerializableRecord and InfoRecord hold only for a
// standard layout type.
static_assert(std::is_standard_layout_v<hvq::InfoRecord>, "the record is standard layout");
