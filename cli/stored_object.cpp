/*
 * Decodes the named values of an open container into a StoredObject, and computes and records the
 * digest over those values. ReadStoredObject notes a value of a wrong form and goes on, but fails
 * when the size, the names or the identifier cannot be had. Both it and ValuesSha256 find the
 * names through ValueNames. WriteValuesSha256 has to run after the other named values are set: a
 * later change to one makes values_intact false at the next full read.
 */
#include "cli/stored_object.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "container/value_names.h"
#include "kernel/text.h"
#include "platform/paths.h"
#include "platform/security.h"

namespace hvq {
namespace {

// The first byte is the lowest: 34 12 00 00 as uint32_t gives 0x1234. v must hold at least
// sizeof(T) bytes, which `fixed` in ReadStoredObject checks first by the value's width.
template <typename T>
T LittleEndian(const std::string& v) {
  uint64_t x = 0;
  // The cast to unsigned char comes first, or a byte from 0x80 up could be sign-extended and set
  // all the higher bits of x.
  for (size_t i = 0; i < sizeof(T); ++i)
    x |= static_cast<uint64_t>(static_cast<unsigned char>(v[i])) << (8 * i);
  return static_cast<T>(x);
}

// A UTF-16LE text up to its first NUL unit, as UTF-8 bytes; false for an odd size.
bool WideToBytes(const std::string& v, std::string* out) {
  if (v.size() % 2 != 0) return false;
  std::u16string w;
  w.reserve(v.size() / 2);
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(v[i]) |
                                       (static_cast<unsigned char>(v[i + 1]) << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  *out = hv::kernel::Narrow(w);
  return true;
}

// Every name the container holds, in its order (only the first without all). The first
// call loads the records: its failure is the container's (the end of the list, or no
// records at all, is not one).
tERROR ValueNames(Container& c, bool all, std::vector<std::string>* names) {
  for (tDWORD i = 0; i == 0 || all; ++i) {
    char small[256];
    tDWORD n = 0;
    tERROR e = c.EnumNamedProp(&n, i, small, sizeof(small));
    if (e == ERR_END_OF_LIST || e == ERR_NOT_FOUND) break;
    std::string name;
    // n is now taken as the size needed, and the name is read again into a buffer of that size.
    if (e == ERR_BUFFER_TOO_SMALL) {
      name.assign(n, '\0');
      e = c.EnumNamedProp(&n, i, name.data(), n);
    } else if (HV_SUCCEEDED(e)) {
      name.assign(small, n < sizeof(small) ? n : sizeof(small));
    }
    if (HV_FAILED(e)) return e;
    if (n == 0) break;
    // Cuts the name at its first NUL, whether or not n counted the terminator.
    name.resize(std::strlen(name.c_str()));
    names->push_back(std::move(name));
  }
  return errOK;
}

}  // namespace

tERROR ValuesSha256(Container& c, Sha256* out) {
  std::vector<std::string> names;
  tERROR e = ValueNames(c, true, &names);
  if (HV_FAILED(e)) return e;
  // Sorting makes the digest independent of the order in which the container lists its names.
  std::sort(names.begin(), names.end());
  std::string all;
  auto put = [&all](const std::string& bytes) {
    // The length in front keeps the borders apart: without it, name "ab" with value "c" would hash
    // like "a" with "bc". A length of 258 is written as 02 01 00 00.
    uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<char>(n >> (8 * i)));
    all += bytes;
  };
  std::string v;
  for (const std::string& name : names) {
    // WriteValuesSha256 stores its result among these same values; if it were hashed too, the
    // digest would stop matching once recorded.
    if (name == hv::kHvqSha256 || name == hv::kHvqValuesSha256) continue;
    e = c.ReadNamedProp(name.c_str(), &v);
    if (HV_FAILED(e)) return e;
    put(name);
    put(v);
  }
  *out = Sha256Of(all.data(), all.size());
  return errOK;
}

tERROR WriteValuesSha256(Container& c) {
  Sha256 digest{};
  tERROR e = ValuesSha256(c, &digest);
  if (HV_SUCCEEDED(e))
    e = c.SetNamedProp(hv::kHvqValuesSha256, digest.data(), static_cast<tDWORD>(digest.size()));
  if (HV_SUCCEEDED(e)) e = c.Flush();
  return e;
}

std::string BaseName(const std::string& full_name) {
  std::string folder, name;
  hv::platform::SplitFolder(full_name, &folder, &name);
  return name;
}

// A container without the value gives errOK and an empty *out, so callers must look at both.
tERROR ReadRecordedSha256(Container& c, std::optional<Sha256>* out) {
  out->reset();
  std::string v;
  tERROR e = c.ReadNamedProp(hv::kHvqSha256, &v);
  if (e == ERR_NOT_FOUND || e == ERR_END_OF_LIST) return errOK;
  if (HV_FAILED(e)) return e;
  if (v.size() != hv::ValueWidth(hv::kHvqSha256)) return ERR_BAD_PROPERTY_VALUE;
  out->emplace();
  // The width check above keeps this copy within the digest.
  std::memcpy((*out)->data(), v.data(), v.size());
  return errOK;
}

// Everything is gathered in a local object and moved to *out at the end, so a failure leaves *out
// as it was.
tERROR ReadStoredObject(hOBJECT root, Container& c, uint64_t id, StoredObject* out, bool full) {
  StoredObject o;
  o.id = id;
  tQWORD size = 0;
  tERROR e = c.GetSize(&size);
  if (HV_FAILED(e)) return e;
  o.size = size;

  std::vector<std::string> names;
  e = ValueNames(c, full, &names);
  if (HV_FAILED(e)) return e;

  std::set<std::string> known;  // the names read here: the others are listed in `other`
  // The name counts as known even when its read fails, so it is not listed in `other`. Missing and
  // unreadable values both give false.
  auto value = [&](const char* name, std::string* v) {
    if (full) known.insert(name);
    return HV_SUCCEEDED(c.ReadNamedProp(name, v));
  };
  auto fixed = [&](const char* name, std::string* v) {
    if (!value(name, v)) return false;
    if (v->size() == hv::ValueWidth(name)) return true;
    o.malformed.push_back(name);
    return false;
  };

  std::string v;
  if (value(hv::cNP_HV_FULLNAME, &v) && !WideToBytes(v, &o.name))
    o.malformed.push_back(hv::cNP_HV_FULLNAME);
  // A malformed identifier leaves recorded_id empty and so ends in ERR_CORRUPTED too. Whether it
  // equals id is not compared here.
  if (fixed(hv::cNP_HV_ID, &v)) o.recorded_id = LittleEndian<uint64_t>(v);
  // Every object the store keeps records its identifier first: a file without one is not
  // a container of the store, or one whose records are lost.
  if (!o.recorded_id) return ERR_CORRUPTED;
  if (full && fixed(hv::cNP_HV_RESTORER_PID, &v)) o.restorer = LittleEndian<uint32_t>(v);
  if (full && fixed(hv::cNP_HV_FILE_ATTRIBUTES, &v)) o.attributes = LittleEndian<uint32_t>(v);
  if (full && fixed(hv::cNP_HV_FILE_CREATION_TIME, &v)) o.created = LittleEndian<uint64_t>(v);
  if (full && fixed(hv::cNP_HV_FILE_LAST_WRITE_TIME, &v)) o.modified = LittleEndian<uint64_t>(v);
  if (full && fixed(hv::cNP_HV_FILE_LAST_ACCESS_TIME, &v)) o.accessed = LittleEndian<uint64_t>(v);
  if (fixed(hv::cNP_HV_STORE_TIME, &v)) o.stored = LittleEndian<uint64_t>(v);
  if (fixed(hv::kHvqSha256, &v)) {
    o.sha256.emplace();
    std::memcpy(o.sha256->data(), v.data(), v.size());
  }
  if (full && fixed(hv::kHvqXxh3, &v)) o.xxh3 = Xxh3FromBytes(v);
  if (full && fixed(hv::kHvqValuesSha256, &v)) {
    o.values_sha256.emplace();
    std::memcpy(o.values_sha256->data(), v.data(), v.size());
    Sha256 now{};
    e = ValuesSha256(c, &now);
    if (HV_FAILED(e)) return e;
    o.values_intact = now == *o.values_sha256;
  }
  if (full && value(hv::cNP_HV_FILE_SECURITY, &v)) {
    hv::platform::SecurityInfo info;
    if (hv::platform::DecodeSecurity(v.data(), v.size(), &info) == 0) {
      o.security = Security{info.uid, info.gid, info.mode, !info.acl.empty()};
    } else {
      o.malformed.push_back(hv::cNP_HV_FILE_SECURITY);
    }
  }
  // A record that cannot be decoded does not fail the read: the reason is kept in info_error and
  // the other fields stay usable.
  if (value(hv::cNP_HV_INFO, &v)) {
    InfoRecord record;
    InitInfoRecord(&record);
    SerializableRecord* target = AsRecord(&record);
    tDWORD used = 0;
    e = Root(root)->Deserialize(root, &target, v.data(), static_cast<tDWORD>(v.size()), &used);
    if (HV_SUCCEEDED(e)) {
      o.info = ReadInfoFields(record);
    } else {
      o.info_error = e;
    }
  }

  // Saved streams: consecutive indexes from 0, each a name and a content property; the
  // first index without a name ends them, as a restore reads them.
  for (unsigned i = 0;; ++i) {
    std::string data_name = hv::SavedStreamValueName(i);
    std::string name_name = hv::SavedStreamNameValueName(i);
    std::string stream_name;
    // With names at 0, 1 and 3 only, two streams are read; a full read lists the values of 3 in
    // `other`.
    if (!value(name_name.c_str(), &v)) break;
    if (!WideToBytes(v, &stream_name)) {
      o.malformed.push_back(name_name);
      // Going on would shift the later streams, whose place in o.streams is the index
      // ReadSavedStream takes.
      break;
    }
    tDWORD n = 0;
    if (full) known.insert(data_name);
    // A null buffer asks for the size alone; a stream without a content value counts as 0 bytes.
    if (full && HV_FAILED(c.GetNamedProp(&n, data_name.c_str(), nullptr, 0))) n = 0;
    o.streams.push_back(SavedStream{stream_name, n});
  }

  for (const std::string& name : names) {
    if (!full || known.count(name) != 0) continue;
    tDWORD n = 0;
    if (HV_FAILED(c.GetNamedProp(&n, name.c_str(), nullptr, 0))) n = 0;
    o.other.emplace_back(name, n);
  }
  *out = std::move(o);
  return errOK;
}

// Asks for the size first, then reads into a buffer of that size. A missing content value is a
// success with empty bytes, and a failed read leaves *out empty, not half filled.
tERROR ReadSavedStream(Container& container, unsigned index, std::string* out) {
  const std::string name = hv::SavedStreamValueName(index);
  out->clear();
  tDWORD size = 0;
  tERROR e = container.GetNamedProp(&size, name.c_str(), nullptr, 0);
  if (e == ERR_NOT_FOUND || e == ERR_END_OF_LIST) return errOK;
  if (HV_FAILED(e)) return e;
  out->resize(size);
  if (size == 0) return errOK;
  e = container.GetNamedProp(&size, name.c_str(), out->data(), size);
  out->resize(HV_SUCCEEDED(e) ? size : 0);
  return e;
}

}  // namespace hvq
