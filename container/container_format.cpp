// The container file's header and property region: scrambling, reading the header, loading
// the records into the record list and writing everything back.
#include "container/container_format.h"

#include <algorithm>
#include <cstring>

#include "host/host_block.h"

#include "container/posio_sp_internal.h"
#include "container/scramble.h"

namespace hv {

bool CheckNamedPropRecord(const void* record, tDWORD size) {
  if (record == nullptr || size < kNamedPropHeadSize) return false;
  tDWORD name_length = RecordNameLength(record);
  if (name_length == 0 || name_length > size - kNamedPropHeadSize) return false;
  return std::memchr(RecordName(record), '\0', name_length) != nullptr;
}

void MakeFreshHeader(ContainerHeader* header, tDWORD scramble_mode) {
  std::memset(header, 0, sizeof(*header));
  std::memcpy(header->Magic, kContainerMagic, sizeof(kContainerMagic));
  header->Version = kContainerVersion;
  header->HeaderSize = kContainerHeaderSize;
  header->PropsOffset = kContainerHeaderSize;
  header->DataOffset = kContainerHeaderSize;
  header->ScrambleMode = scramble_mode;
}

namespace container {
namespace {

// Reads exactly size bytes at offset; a file that ends before them is ERR_CORRUPTED.
tERROR ReadExactly(hOBJECT io, tQWORD offset, void* buffer, tDWORD size) {
  tDWORD count = 0;
  tERROR result = IoSeekRead(io, &count, offset, buffer, size);
  if (HV_SUCCEEDED(result) && count != size) result = ERR_CORRUPTED;
  return result;
}

// Writes exactly size bytes at offset; an IO that reports fewer written is ERR_FAILED, so a
// region that does not add up is never reported as written.
tERROR WriteExactly(hOBJECT io, tQWORD offset, const void* buffer, tDWORD size) {
  tDWORD count = 0;
  tERROR result = IoSeekWrite(io, &count, offset, buffer, size);
  if (HV_SUCCEEDED(result) && count != size) result = ERR_FAILED;
  return result;
}

// The first bytes of the property region, read in one call when the records are loaded, so
// that the records of a small region (all of a usual stored object's) take no read of their
// own. Records beyond it are read from the file one by one.
constexpr tDWORD kRegionWindowSize = 4096;

// The most bytes of the property region one write of SerializeAll hands over.
constexpr tQWORD kRegionWriteSize = 64 * 1024;

struct RegionWindow {
  tQWORD start = 0;
  tDWORD count = 0;  // bytes held from start
  alignas(8) tBYTE bytes[kRegionWindowSize];

  // The held bytes [offset, offset + size), or null when the window does not hold them all.
  tBYTE* At(tQWORD offset, tDWORD size) {
    if (offset < start || offset - start > count || size > count - (offset - start)) return nullptr;
    return bytes + (offset - start);
  }
};

// Reads the record at pos into the list; *pos moves past it. A record the window holds is
// unscrambled there (each byte of the region is passed once), any other one in buffer. While
// *indexed holds, the record is added to the name index too; when it cannot be, *indexed
// becomes false (the first read builds the index then).
tERROR LoadOneRecord(hOBJECT obj, RegionWindow* window, HostBlock* buffer, tQWORD* pos,
                     bool* indexed) {
  PosIoSpData* d = Data(obj);
  tDWORD record_length = 0;
  tERROR result = errOK;
  if (const tBYTE* held = window->At(*pos, sizeof(record_length))) {
    std::memcpy(&record_length, held, sizeof(record_length));
  } else {
    result = ReadExactly(d->m_hHashedIO, *pos, &record_length, sizeof(record_length));
    if (HV_FAILED(result)) return result;
  }
  *pos += sizeof(record_length);
  if (record_length > kMaxRecordLength || record_length < kNamedPropHeadSize) return ERR_CORRUPTED;
  tBYTE* record = window->At(*pos, record_length);
  if (record == nullptr) {
    result = buffer->Grow(record_length);
    if (HV_FAILED(result)) return result;
    result = ReadExactly(d->m_hHashedIO, *pos, buffer->bytes(), record_length);
    if (HV_FAILED(result)) return result;
    record = buffer->bytes();
  }
  *pos += record_length;
  result = ScrambleBuffer(d, 0, record, record_length);
  if (HV_FAILED(result)) return result;
  if (!CheckNamedPropRecord(record, record_length)) return ERR_CORRUPTED;
  tLISTITEM item = nullptr;
  result =
      List(d->m_hNamedProps)
          ->ListAdd(d->m_hNamedProps, &item, record, record_length, nullptr, LIST_COPY | LIST_LAST);
  if (HV_SUCCEEDED(result) && *indexed) {
    tERROR grown = errOK;
    *indexed =
        AppendToNamedPropIndex(obj, item, record, record_length, &grown) && HV_SUCCEEDED(grown);
  }
  return result;
}

}  // namespace

tERROR ScrambleBuffer(const PosIoSpData* data, tQWORD pos, void* buffer, tDWORD length) {
  return ScrambleCopy(data, pos, buffer, buffer, length);
}

tERROR ScrambleCopy(const PosIoSpData* data, tQWORD pos, const void* from, void* buffer,
                    tDWORD length) {
  size_t key_length = data->m_nKeyLength;
  switch (data->m_Header.ScrambleMode) {
    case SCRAMBLE_NONE: key_length = 0; break;
    case SCRAMBLE_XOR: break;
    default:
      if (key_length != 0) return ERR_BAD_MODE;
  }
  XorCopyWithKey(data->m_pKey, key_length, pos, static_cast<const uint8_t*>(from),
                 static_cast<uint8_t*>(buffer), length);
  return errOK;
}

tERROR LoadHeader(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  // A container opened without read access cannot read its file: it starts from a fresh
  // header, and what it writes replaces the file's container when it is flushed. Only an
  // access mode that was read says so: taken for none, a mode that could not be read would
  // make a writer replace the stored object it opened.
  tDWORD access = 0;
  if (HV_SUCCEEDED(PropGet(d->m_hHashedIO, nullptr, PROP_ACCESS_MODE, &access, sizeof(access))) &&
      (access & ACCESS_READ) == 0) {
    MakeFreshHeader(&d->m_Header, d->m_nScrambleMode);
    d->m_bFreshFile = 1;
    return errOK;
  }
  tDWORD count = 0;
  tERROR result = IoSeekRead(d->m_hHashedIO, &count, 0, &d->m_Header, sizeof(d->m_Header));
  // A read that failed says nothing about the file: taking it as empty would let the next
  // flush write an empty container over a stored object. The open fails with it instead.
  if (HV_FAILED(result)) return result;
  // A header cut short is no header: its offsets would name bytes the file does not have.
  if (count == sizeof(d->m_Header) && HasContainerMagic(d->m_Header)) return result;
  MakeFreshHeader(&d->m_Header, d->m_nScrambleMode);
  d->m_bFreshFile = 1;
  return errOK;
}

tERROR LoadNamedProps(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  if (d->m_hNamedProps != nullptr) return errOK;  // loaded already
  DropNamedPropIndex(d);
  hOBJECT list = nullptr;
  tERROR result = ObjCreateQuick(obj, &list, IID_DATA_LIST, PID_ANY, 0);
  if (HV_FAILED(result)) return result;
  d->m_hNamedProps = list;

  HostBlock buffer(obj);
  RegionWindow window;
  tQWORD pos = d->m_Header.PropsOffset;
  if (d->m_Header.PropsCount != 0 && d->m_Header.PropsSize != 0) {
    // A file shorter than the region gives fewer bytes: the records it cuts are then read
    // from the file, which ends inside them, as before.
    window.start = pos;
    const tDWORD wanted = d->m_Header.PropsSize < kRegionWindowSize
                              ? static_cast<tDWORD>(d->m_Header.PropsSize)
                              : kRegionWindowSize;
    result = IoSeekRead(d->m_hHashedIO, &window.count, pos, window.bytes, wanted);
    if (HV_FAILED(result) || window.count > wanted) {
      // The region could not be read, which is not the file's fault: nothing is loaded and
      // the next call tries again.
      if (HV_SUCCEEDED(result)) result = ERR_UNEXPECTED;
      ObjClose(d->m_hNamedProps);
      d->m_hNamedProps = nullptr;
      return result;
    }
  }
  bool indexed = true;  // the name index holds every record added so far
  for (tDWORD i = 0; i < d->m_Header.PropsCount; ++i) {
    result = LoadOneRecord(obj, &window, &buffer, &pos, &indexed);
    if (result == ERR_CORRUPTED) {
      // The region itself is bad: what was read before it is what the container holds.
      d->m_Header.PropsCount = i;
      DropNamedPropIndex(d);
      return result;
    }
    if (HV_FAILED(result)) {
      // Not the file's fault: take back the half-filled list so that no record is lost and
      // the next call reads the region again.
      DropNamedPropIndex(d);
      ObjClose(d->m_hNamedProps);
      d->m_hNamedProps = nullptr;
      return result;
    }
  }
  if (pos != d->m_Header.PropsOffset + d->m_Header.PropsSize) result = ERR_CORRUPTED;
  // The index was made from the records as they went into the list: the first read need
  // not walk the list again. Otherwise that read builds it.
  if (HV_SUCCEEDED(result) && indexed) {
    d->m_NameIndex.built = 1;
  } else {
    DropNamedPropIndex(d);
  }
  return result;
}

namespace {

// The bytes the records of the list take in a region: each one's length word and record.
tERROR RegionSize(const PosIoSpData* d, tQWORD* out) {
  *out = 0;
  if (d->m_Header.PropsCount == 0) return errOK;
  const DataListTable* list = List(d->m_hNamedProps);
  tLISTITEM item = nullptr;
  tERROR step = list->ListFirst(d->m_hNamedProps, &item);
  for (; HV_SUCCEEDED(step); step = list->ListNext(d->m_hNamedProps, &item)) {
    tDWORD n = 0;
    tERROR result = list->ListGetData(d->m_hNamedProps, &n, item, nullptr, 0);
    if (HV_FAILED(result)) return result;
    *out += kRecordLengthSize + tQWORD{n};
  }
  return step == ERR_END_OF_LIST ? errOK : (HV_FAILED(step) ? step : ERR_UNEXPECTED);
}

}  // namespace

tERROR SerializeAll(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  if (!d->m_bDirty) return errOK;
  ContainerHeader& h = d->m_Header;

  // The region goes right behind the data; an offset that does not fit the file's offsets
  // would wrap onto the header.
  if (!OffsetFits(h.DataOffset, h.DataSize, 0)) return ERR_CORRUPTED;
  if (h.PropsCount != 0 && d->m_hNamedProps == nullptr) return ERR_UNEXPECTED;
  tQWORD size = 0;
  tERROR result = RegionSize(d, &size);
  if (HV_FAILED(result)) return result;

  // The header in the file names the region written last (h holds its offset and size until
  // this write is done). When the file held a stored object as this open found it, the new
  // region must not be written over that one: a write that fails halfway would leave the
  // header naming torn records, and the stored object unreadable. So the header is written
  // once, last, and the region goes right behind the data unless the region in force lies
  // there, in which case it goes behind that one. A container this open began holds no
  // object until its writer is done (a store that fails removes it): its region always goes
  // right behind the data, as the format has it.
  ContainerHeader next = h;
  next.PropsOffset = h.DataOffset + h.DataSize;
  const tQWORD live_end = h.PropsOffset + h.PropsSize;
  if (!d->m_bFreshFile && h.PropsSize != 0 && next.PropsOffset < live_end &&
      h.PropsOffset < next.PropsOffset + size) {
    next.PropsOffset = live_end;
  }
  next.PropsSize = 0;

  if (next.PropsCount != 0) {
    // Records are laid out one after another in a gathering block and written a block at a
    // time (a usual region in one write instead of two per record); a record larger than
    // the block is written on its own, its length and then its bytes.
    HostBlock gather(obj);
    HostBlock scratch(obj);
    result = gather.Allocate(static_cast<tDWORD>(std::min<tQWORD>(size, kRegionWriteSize)));
    if (HV_FAILED(result)) return result;
    const tDWORD capacity = static_cast<tDWORD>(std::min<tQWORD>(size, kRegionWriteSize));
    tDWORD gathered = 0;  // bytes in gather, which belong at pos - gathered
    const DataListTable* list = List(d->m_hNamedProps);
    tQWORD pos = next.PropsOffset;
    auto write_gathered = [&]() -> tERROR {
      tERROR r = gathered == 0
                     ? errOK
                     : WriteExactly(d->m_hHashedIO, pos - gathered, gather.bytes(), gathered);
      gathered = 0;
      return r;
    };
    tLISTITEM item = nullptr;
    tERROR step = list->ListFirst(d->m_hNamedProps, &item);
    for (; HV_SUCCEEDED(step); step = list->ListNext(d->m_hNamedProps, &item)) {
      tDWORD n = 0;
      result = list->ListGetData(d->m_hNamedProps, &n, item, nullptr, 0);
      if (HV_SUCCEEDED(result) && !OffsetFits(pos, kRecordLengthSize, n)) result = ERR_CORRUPTED;
      if (HV_FAILED(result)) return result;
      const tQWORD record = kRecordLengthSize + tQWORD{n};
      const bool fits = record <= capacity;
      if (fits && gathered + record > capacity) result = write_gathered();
      if (HV_SUCCEEDED(result) && fits) {
        tBYTE* at = gather.bytes() + gathered;
        std::memcpy(at, &n, sizeof(n));
        result = list->ListGetData(d->m_hNamedProps, &n, item, at + kRecordLengthSize, n);
        if (HV_SUCCEEDED(result)) result = ScrambleBuffer(d, 0, at + kRecordLengthSize, n);
        if (HV_SUCCEEDED(result)) gathered += kRecordLengthSize + n;
      } else if (HV_SUCCEEDED(result)) {
        result = write_gathered();
        if (HV_SUCCEEDED(result)) result = scratch.Grow(n);
        if (HV_SUCCEEDED(result))
          result = list->ListGetData(d->m_hNamedProps, &n, item, scratch.bytes(), n);
        if (HV_SUCCEEDED(result)) result = ScrambleBuffer(d, 0, scratch.bytes(), n);
        if (HV_SUCCEEDED(result)) result = WriteExactly(d->m_hHashedIO, pos, &n, sizeof(n));
        if (HV_SUCCEEDED(result))
          result = WriteExactly(d->m_hHashedIO, pos + kRecordLengthSize, scratch.bytes(), n);
      }
      if (HV_FAILED(result)) return result;
      pos += kRecordLengthSize + n;
    }
    // Only the end of the list ends the walk: a step that failed would leave records out of
    // a region whose header still counts them.
    if (step != ERR_END_OF_LIST) return HV_FAILED(step) ? step : ERR_UNEXPECTED;
    result = write_gathered();
    if (HV_FAILED(result)) return result;
    next.PropsSize = pos - next.PropsOffset;
  }
  result = WriteExactly(d->m_hHashedIO, 0, &next, sizeof(next));
  if (HV_SUCCEEDED(result)) h = next;
  return result;
}

}  // namespace container
}  // namespace hv
