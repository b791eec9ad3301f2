// The IO methods of PosIO_SP: the data region by position, its size, Flush, and a current
// position with Seek, Read and Write. Every byte is scrambled on its way to the file and
// unscrambled on its way back, so callers see plain content.
#include <cstring>

#include "container/posio_sp_internal.h"
#include "host/host_block.h"
#include "host/trace.h"

namespace hv::container {
namespace {

// Loads the records before the data region changes: the property region lies right behind
// it, so a write or a size change may overwrite it. Records the region does not hold
// (ERR_CORRUPTED) are left behind; any other failure is returned, and the change must not go
// ahead, since it would overwrite records that are only in the file.
tERROR KeepRecords(hOBJECT obj, PosIoSpData* d) {
  if (d->m_hNamedProps != nullptr || d->m_Header.PropsCount == 0) return errOK;
  tERROR result = LoadNamedProps(obj);
  return result == ERR_CORRUPTED ? errOK : result;
}

// Writes n bytes of from at data position pos, scrambled on their way into the scratch
// buffer (from may be the scratch buffer itself); *written gets what the underlying IO
// reported.
tERROR WritePiece(PosIoSpData* d, const tBYTE* from, tBYTE* scratch, tQWORD pos, tDWORD n,
                  tDWORD* written) {
  *written = 0;
  tERROR result = ScrambleCopy(d, pos, from, scratch, n);
  if (HV_SUCCEEDED(result))
    result = IoSeekWrite(d->m_hHashedIO, written, d->m_Header.DataOffset + pos, scratch, n);
  if (*written > n) *written = n;  // never trust a count beyond what was given
  return result;
}

// Makes data positions [from, to) read as zeros, so that a range the data grows over shows
// neither what the file held there (an old property region, old data) nor, where the file
// ends, raw zeros that unscramble to key bytes. Where the file holds bytes they are written
// over with scrambled zeros; beyond its end, scrambled zeros are written too, or, when
// nothing is scrambled, the file is only made longer (it grows with zeros). The zeros go down
// in pieces of kZeroFillPiece from one block of the object's heap. A short write is ERR_FAILED.
tERROR FillWithZeros(hOBJECT obj, PosIoSpData* d, tQWORD from, tQWORD to) {
  if (from >= to) return errOK;
  const tQWORD base = d->m_Header.DataOffset;
  tQWORD fill_to = to;
  const bool scrambled = d->m_nKeyLength != 0 && d->m_Header.ScrambleMode != SCRAMBLE_NONE;
  tQWORD file_size = 0;
  if (!scrambled && HV_SUCCEEDED(IoGetSize(d->m_hHashedIO, &file_size, 0))) {
    // Only the file's own bytes need writing over; a size that cannot be read leaves the
    // whole range to be written.
    fill_to = file_size <= base + from ? from : (file_size - base < to ? file_size - base : to);
    if (fill_to < to) {
      tERROR grown = IoSetSize(d->m_hHashedIO, base + to);
      if (HV_FAILED(grown)) return grown;
    }
  }
  if (from >= fill_to) return errOK;
  const tDWORD piece =
      fill_to - from < kZeroFillPiece ? static_cast<tDWORD>(fill_to - from) : kZeroFillPiece;
  HostBlock zeros(obj);
  tERROR result = zeros.Allocate(piece);
  if (HV_FAILED(result)) return result;
  for (tQWORD pos = from; pos < fill_to;) {
    tDWORD n = fill_to - pos < piece ? static_cast<tDWORD>(fill_to - pos) : piece;
    std::memset(zeros.bytes(), 0, n);
    tDWORD written = 0;
    result = WritePiece(d, zeros.bytes(), zeros.bytes(), pos, n, &written);
    if (HV_SUCCEEDED(result) && written != n) result = ERR_FAILED;
    if (HV_FAILED(result)) return result;
    pos += n;
  }
  return errOK;
}

// Whether growing the data from its size to new_end asks for more zeros than one write or
// size change may make.
bool GapTooLarge(const PosIoSpData* d, tQWORD new_end) {
  return new_end > d->m_Header.DataSize && new_end - d->m_Header.DataSize > kMaxZeroFill;
}

}  // namespace

tERROR SeekRead(hOBJECT obj, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  const tQWORD data_size = d->m_Header.DataSize;
  tDWORD count = 0;
  tERROR result;
  if (pos > data_size) {
    result = ERR_OUT_OF_OBJECT;
  } else {
    if (pos == data_size) {
      result = WARN_EOF;
    } else {
      tQWORD left = data_size - pos;
      tDWORD n = left < size ? static_cast<tDWORD>(left) : size;
      if (!OffsetFits(d->m_Header.DataOffset, pos, n)) {
        result = ERR_OUT_OF_OBJECT;
      } else {
        result = IoSeekRead(d->m_hHashedIO, &count, d->m_Header.DataOffset + pos, buffer, n);
        if (count > n) count = n;  // never trust a count beyond what was asked
      }
    }
    if (HV_SUCCEEDED(result)) {
      result = ScrambleBuffer(d, pos, buffer, count);
      if (HV_SUCCEEDED(result) && count < size) result = WARN_EOF;
    }
  }
  Trace(obj, kTracePerCall, "hv\tPosIO_SP::SeekRead(%x, %x), DataSize=%x (result=%x, %terr)",
        static_cast<tDWORD>(pos), size, static_cast<tDWORD>(data_size), count, result);
  if (out_count != nullptr) *out_count = count;
  return result;
}

tERROR SeekWrite(hOBJECT obj, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  tDWORD total = 0;
  tERROR result = errOK;
  if (!d->m_bWritable) {
    result = ERR_ACCESS_DENIED;
  } else if (!OffsetFits(d->m_Header.DataOffset, pos, size)) {
    result = ERR_OUT_OF_RANGE;
  } else if ((buffer == nullptr && size != 0) || GapTooLarge(d, pos)) {
    result = ERR_INVALID_PARAMETER;
  } else {
    d->m_bDirty = 1;
    d->m_bModified = 1;
    HostBlock scratch(obj);
    result = KeepRecords(obj, d);
    if (HV_SUCCEEDED(result)) result = scratch.Allocate(SCRATCH_SIZE);
    if (HV_SUCCEEDED(result)) result = FillWithZeros(obj, d, d->m_Header.DataSize, pos);
    if (HV_SUCCEEDED(result)) {
      const tBYTE* source = static_cast<const tBYTE*>(buffer);
      // Each piece starts 4096 bytes after the one before, whatever count the IO reported.
      for (tDWORD off = 0; off < size;) {
        tDWORD n = size - off < SCRATCH_SIZE ? size - off : SCRATCH_SIZE;
        tDWORD written = 0;
        result = WritePiece(d, source + off, scratch.bytes(), pos + off, n, &written);
        if (HV_FAILED(result)) break;
        total += written;
        off += n;
      }
      if (pos + total > d->m_Header.DataSize) d->m_Header.DataSize = pos + total;
    }
  }
  if (out_count != nullptr) *out_count = total;
  return result;
}

tERROR GetSize(hOBJECT obj, tQWORD* out_size, tDWORD /*kind*/) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (out_size != nullptr) *out_size = d->m_Header.DataSize;
  return errOK;
}

tERROR SetSize(hOBJECT obj, tQWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (!d->m_bWritable) return ERR_ACCESS_DENIED;
  if (size == d->m_Header.DataSize) return errOK;
  if (!OffsetFits(d->m_Header.DataOffset, size, 0)) return ERR_OUT_OF_RANGE;
  if (GapTooLarge(d, size)) return ERR_INVALID_PARAMETER;
  d->m_bDirty = 1;
  d->m_bModified = 1;
  tERROR result = errOK;
  if (d->m_hNamedProps == nullptr && d->m_Header.PropsCount != 0) {
    result = LoadNamedProps(obj);
    if (HV_FAILED(result)) return result;
  }
  if (size > d->m_Header.DataSize) {
    // The zeros first: the file's size tells them where it holds bytes of its own.
    result = FillWithZeros(obj, d, d->m_Header.DataSize, size);
    if (HV_FAILED(result)) return result;
    result = IoSetSize(d->m_hHashedIO, d->m_Header.DataOffset + size);
    if (HV_FAILED(result)) return result;
  }
  d->m_Header.DataSize = size;
  return result;
}

tERROR Flush(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  Trace(obj, kTraceEnterLeave, "hv\tEnter PosIO_SP::Flush");
  tERROR res = SerializeAll(obj);
  if (HV_FAILED(res)) {
    Trace(obj, kTraceFailure, "hv\tPosIO_SP::Flush SerializeAll failed, res = %terr", res);
  } else {
    res = IoFlush(d->m_hHashedIO);
    if (HV_FAILED(res)) {
      Trace(obj, kTraceFailure, "hv\tPosIO_SP::Flush m_hHashedIO->Flush failed, res = %terr", res);
    } else {
      d->m_bDirty = 0;
    }
  }
  Trace(obj, kTraceEnterLeave, "hv\tLeave PosIO_SP::Flush res = %terr", res);
  return res;
}

tERROR Seek(hOBJECT obj, tQWORD* out_pos, tLONGLONG offset, tDWORD origin) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  const tQWORD cur = d->m_nPosition;
  const tQWORD data_size = d->m_Header.DataSize;
  // The offset's magnitude, without the overflow of negating the most negative value.
  const tQWORD magnitude =
      offset < 0 ? 0 - static_cast<tQWORD>(offset) : static_cast<tQWORD>(offset);
  tERROR result = errOK;
  tQWORD q = 0;
  // From base, forward (or backward) by magnitude; below 0 or past the 64-bit range is out
  // of range.
  auto move = [&](tQWORD base, bool backward) {
    if (backward) {
      if (magnitude > base)
        result = ERR_OUT_OF_RANGE;
      else
        q = base - magnitude;
    } else {
      if (magnitude > ~tQWORD{0} - base)
        result = ERR_OUT_OF_RANGE;
      else
        q = base + magnitude;
    }
  };
  switch (origin) {
    case 0:
      if (offset < 0)
        result = ERR_OUT_OF_RANGE;
      else
        q = magnitude;
      break;
    case 1: move(cur, offset < 0); break;
    case 3: move(cur, offset > 0); break;
    case 2:
      if (offset > 0 && magnitude > data_size)
        result = WARN_EOF;
      else
        move(data_size, offset < 0);
      break;
    default: result = ERR_INVALID_PARAMETER; break;
  }
  if (result == errOK) d->m_nPosition = q;
  if (out_pos != nullptr) *out_pos = d->m_nPosition;
  return result;
}

tERROR Read(hOBJECT obj, tDWORD* out_count, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  tDWORD count = 0;
  tERROR result = Self(obj)->SeekRead(obj, &count, d->m_nPosition, buffer, size);
  d->m_nPosition += count;
  if (out_count != nullptr) *out_count = count;
  return result;
}

tERROR Write(hOBJECT obj, tDWORD* out_count, const void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  tDWORD count = 0;
  tERROR result = Self(obj)->SeekWrite(obj, &count, d->m_nPosition, buffer, size);
  d->m_nPosition += count;
  if (out_count != nullptr) *out_count = count;
  return result;
}

}  // namespace hv::container
