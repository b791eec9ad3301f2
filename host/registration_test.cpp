// The registration forms shared by the module's interfaces: SlotForwarder and DefaultSystemTable.
// How the interfaces use ObjectNew and the constant rows is tested in module/.
#include "host/registration.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "host/slot_forwarder.h"

namespace hv {
namespace {

// What the last interface routine reached through a forwarder received.
struct Received {
  int slot = -1;
  hOBJECT obj = nullptr;
  tQWORD a = 0, c = 0, e = 0, g = 0;
  tDWORD b = 0, d = 0, f = 0;
};
Received g_received;

// The result slot N hands back: distinct per slot, negative for half of them.
tERROR ResultOf(int slot) { return static_cast<tERROR>(0x9000A000u + static_cast<tDWORD>(slot)); }

// Seven arguments behind the object: on x86-64 the last two travel on the stack, on i386 all.
typedef tERROR (*tWideMethod)(hOBJECT, tQWORD, tDWORD, tQWORD, tDWORD, tQWORD, tDWORD, tQWORD);

template <int N>
tERROR Record(hOBJECT obj, tQWORD a, tDWORD b, tQWORD c, tDWORD d, tQWORD e, tDWORD f, tQWORD g) {
  g_received = Received{N, obj, a, c, e, g, b, d, f};
  return ResultOf(N);
}

template <int... N>
constexpr std::array<tWideMethod, sizeof...(N)> RecordingTable(std::integer_sequence<int, N...>) {
  return {Record<N>...};
}

TEST(SlotForwarderTest, EachForwarderReachesItsSlotWithEveryArgumentAndItsResult) {
  static const auto table = RecordingTable(std::make_integer_sequence<int, kSlotForwarders>());
  tagOBJECT obj{table.data(), nullptr, nullptr};
  for (int n = 0; n < kSlotForwarders; ++n) {
    SCOPED_TRACE("slot " + std::to_string(n));
    auto forward = reinterpret_cast<tWideMethod>(kSlotForwarderTable[n]);
    g_received = Received{};
    const tQWORD base = 0x0102030405060708ull * static_cast<tQWORD>(n + 1);
    tERROR result = forward(&obj, base, 0xA0000000u + n, ~base, 0xB0000000u + n, base ^ 0xFFFF,
                            0xC0000000u + n, base + 0x8000000000000000ull);
    EXPECT_EQ(result, ResultOf(n));
    EXPECT_EQ(g_received.slot, n);
    EXPECT_EQ(g_received.obj, &obj);
    EXPECT_EQ(g_received.a, base);
    EXPECT_EQ(g_received.b, 0xA0000000u + n);
    EXPECT_EQ(g_received.c, ~base);
    EXPECT_EQ(g_received.d, 0xB0000000u + n);
    EXPECT_EQ(g_received.e, base ^ 0xFFFF);
    EXPECT_EQ(g_received.f, 0xC0000000u + n);
    EXPECT_EQ(g_received.g, base + 0x8000000000000000ull);
  }
}

TEST(DefaultSystemTableTest, EveryEntryReturnsItsFixedValue) {
  const std::set<int> zero = {1, 2, 3, 4, 5, 13, 14, 15, 27, 62, 63, 68, 80, 81};
  for (int i = 0; i < kDefaultSystemTableEntries; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    ASSERT_NE(DefaultSystemTable[i], nullptr);
    tQWORD value = DefaultSystemTable[i]();
    if (zero.count(i) != 0) {
      EXPECT_EQ(value, 0u);
    } else {
      EXPECT_EQ(static_cast<tERROR>(static_cast<tDWORD>(value)), ERR_NOT_IMPLEMENTED);
    }
  }
}

}  // namespace
}  // namespace hv
