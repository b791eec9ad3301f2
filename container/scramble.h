// Position-keyed XOR scrambling of container data and property records.
//
// The byte at scramble position p is XORed with key[p mod key_length]; applying the same
// operation twice gives the bytes back. This is the inner loop of every byte stored and
// restored, so it works on machine words, never byte by byte in the bulk of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::container {

// XORs length bytes of buffer in place with the key repeated from position pos.
// A key_length of 0 leaves the buffer as it is.
void XorWithKey(const uint8_t* key, size_t key_length, uint64_t pos, uint8_t* buffer,
                size_t length);

// The same in one pass over a copy: writes length bytes of from, XORed with the key repeated
// from position pos, to buffer (which is from itself or does not overlap it). A key_length
// of 0 copies them as they are.
void XorCopyWithKey(const uint8_t* key, size_t key_length, uint64_t pos, const uint8_t* from,
                    uint8_t* buffer, size_t length);

}  // namespace hv::container
