// The information record hvq keeps with every object it stores ("cNP_HV_INFO"): why the
// object was stored, who stored it, on which host and with which tool. It is a record type
// registered with the kernel's serialiser, which turns it into the bytes the store keeps.
#pragma once

#include <string>

#include "host/abi/abi.h"

namespace hvq {

// The record's type id for the serialiser.
constexpr int32_t kInfoRecordType = 0x48565101;

// Sizes of the text fields, with their NUL.
constexpr size_t kReasonSize = 1024;
constexpr size_t kUserSize = 256;
constexpr size_t kHostSize = 256;
constexpr size_t kToolSize = 64;

// Standard layout, the SerializableRecord first, so that the serialiser's field offsets are
// offsets from the record's start and a pointer to one is a pointer to the other.
struct InfoRecord {
  SerializableRecord base;   // method table and header word
  char reason[kReasonSize];  // free text: a detection name, a ticket, ...
  char user[kUserSize];      // the name of the user who stored it
  char host[kHostSize];      // the host name
  char tool[kToolSize];      // the tool and its version, "hvq 0.1.0"
  tDWORD uid;                // the user id of who stored it
};

inline SerializableRecord* AsRecord(InfoRecord* r) { return &r->base; }

// Builds an empty record (method table set, header word 1, every field empty).
void InitInfoRecord(InfoRecord* record);

// The texts of a record, as the fields hold them.
struct InfoFields {
  std::string reason;
  std::string user;
  std::string host;
  std::string tool;
  uint32_t uid = 0;
};
InfoFields ReadInfoFields(const InfoRecord& record);

// Fills the record; false when a text does not fit its field (the record is unchanged).
bool WriteInfoFields(const InfoFields& fields, InfoRecord* record);

// The fields describing this process: the user, the host and the tool.
InfoFields CurrentInfo(const std::string& reason);

// Registers the record type with the root's serialiser (RegisterRecordType). A type
// already registered in this kernel is fine.
tERROR RegisterInfoRecordType(hOBJECT root);

}  // namespace hvq
