/*
 * Checks the host data list through its method table: order, copying, item lifetime, size queries,
 * refused arguments and fault points. The fixture makes one list per test on the test kernel's
 * root and remembers each object it must close in owned_, where a test also puts extra objects it
 * creates. Walk steps through a list with ListFirst and ListNext and reads each block through
 * Data, so one string comparison checks both order and contents. Tests that need an exact error
 * code call the table directly, since the helpers expect success.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

class DataListTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    hv::testing::KernelTest::SetUp();
    list_ = NewList();
  }
  void TearDown() override {
    // Objects are closed newest first and before the base teardown, because they were created on
    // that fixture's root.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) ObjClose(*it);
    owned_.clear();
    hv::testing::KernelTest::TearDown();
  }
  hOBJECT NewList() {
    hOBJECT l = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &l, IID_DATA_LIST, PID_ANY, 0), errOK);
    // A failed creation leaves null here, which is kept out of owned_ so that TearDown has nothing
    // to close for it.
    if (l != nullptr) owned_.push_back(l);
    return l;
  }
  tLISTITEM Add(const std::string& data, tDWORD flags = LIST_COPY | LIST_LAST) {
    tLISTITEM item = nullptr;
    EXPECT_EQ(List(list_)->ListAdd(list_, &item, data.data(), static_cast<tDWORD>(data.size()),
                                   nullptr, flags),
              errOK);
    return item;
  }
  std::string Data(tLISTITEM item) {
    tDWORD n = 0;
    // The first call, with a null buffer, only asks for the size; the second copies. For an empty
    // block the second call still passes a non-null buffer with size 0, which ListGetData accepts.
    EXPECT_EQ(List(list_)->ListGetData(list_, &n, item, nullptr, 0), errOK);
    std::string out(n, '\0');
    EXPECT_EQ(List(list_)->ListGetData(list_, &n, item, out.data(), n), errOK);
    return out;
  }
  // The blocks in list order, joined with '|'.
  std::string Walk() {
    std::string out;
    tLISTITEM item = nullptr;
    tERROR e = List(list_)->ListFirst(list_, &item);
    while (e == errOK) {
      // The separator depends on out being non-empty, so an empty block at the end shows as a
      // trailing '|', while one at the very front leaves no trace.
      if (!out.empty()) out += '|';
      out += Data(item);
      e = List(list_)->ListNext(list_, &item);
    }
    EXPECT_EQ(e, ERR_END_OF_LIST);
    return out;
  }
  hOBJECT list_ = nullptr;
  std::vector<hOBJECT> owned_;
};

TEST_F(DataListTest, KeepsCopiesInOrder) {
  // Starts non-null so that the check below proves ListFirst wrote the null item.
  tLISTITEM none = reinterpret_cast<tLISTITEM>(1);
  EXPECT_EQ(List(list_)->ListFirst(list_, &none), ERR_END_OF_LIST);
  EXPECT_EQ(none, nullptr);

  std::string source = "b";
  Add("a");
  Add(source);
  source[0] = 'X';  // the list holds its own copy
  // The explicit length keeps the embedded zero byte, which a plain literal would end at.
  Add(std::string("c\0d", 3));
  EXPECT_EQ(Walk(), std::string("a|b|c\0d", 7));
  Add("first", LIST_COPY);  // without LIST_LAST: before the first block
  Add("", LIST_COPY | LIST_LAST);
  EXPECT_EQ(Walk(), std::string("first|a|b|c\0d|", 14));

  // ListNext past the last leaves the item where it was.
  tLISTITEM item = nullptr;
  ASSERT_EQ(List(list_)->ListFirst(list_, &item), errOK);
  while (List(list_)->ListNext(list_, &item) == errOK) {
  }
  // The loop stopped on the empty block added last, so its data is the empty string.
  EXPECT_EQ(Data(item), "");
}

TEST_F(DataListTest, RemoveWhileIterating) {
  for (const char* s : {"0", "1", "2", "3", "4", "5"}) Add(s);
  // Drop every odd block while walking: step past an item, then remove it.
  tLISTITEM item = nullptr;
  ASSERT_EQ(List(list_)->ListFirst(list_, &item), errOK);
  tERROR e = errOK;
  while (e == errOK) {
    tLISTITEM current = item;
    // At "5" this returns ERR_END_OF_LIST and leaves item equal to current. The block is then
    // removed, but the loop ends on e before the stale item is used again.
    e = List(list_)->ListNext(list_, &item);
    if (Data(current)[0] % 2 == 1) {
      ASSERT_EQ(List(list_)->ListRemove(list_, current), errOK);
    }
  }
  EXPECT_EQ(e, ERR_END_OF_LIST);
  EXPECT_EQ(Walk(), "0|2|4");

  // Items stay valid while others are added and removed.
  tLISTITEM two = nullptr;
  ASSERT_EQ(List(list_)->ListFirst(list_, &two), errOK);
  ASSERT_EQ(List(list_)->ListNext(list_, &two), errOK);
  tLISTITEM zero = nullptr;
  ASSERT_EQ(List(list_)->ListFirst(list_, &zero), errOK);
  ASSERT_EQ(List(list_)->ListRemove(list_, zero), errOK);
  Add("6");
  Add("-1", LIST_COPY);
  EXPECT_EQ(Data(two), "2");
  tLISTITEM next = two;
  ASSERT_EQ(List(list_)->ListNext(list_, &next), errOK);
  EXPECT_EQ(Data(next), "4");
  EXPECT_EQ(Walk(), "-1|2|4|6");

  // A removed item is refused, not followed.
  tDWORD n = 0;
  // Only four blocks have been removed, below the 16 needed to shrink the index, so zero still has
  // an entry there, with a null block.
  EXPECT_EQ(List(list_)->ListGetData(list_, &n, zero, nullptr, 0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListNext(list_, &zero), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListRemove(list_, zero), ERR_INVALID_PARAMETER);
}

// The 180 removals shrink the index from 200 entries to 100, then 50, then 25, each time half of
// it is null. The last five removed items, 195 to 199, keep null entries, so the checks cover both
// erased and null entries.
TEST_F(DataListTest, ManyRemovalsKeepTheOthersAndRefuseTheRemoved) {
  // Enough removals that the list drops what it kept of the removed blocks, more than once.
  std::vector<tLISTITEM> items;
  for (int i = 0; i < 200; ++i) items.push_back(Add(std::to_string(i)));
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    if (i % 10 == 3) {
      expected += (expected.empty() ? "" : "|") + std::to_string(i);
    } else {
      ASSERT_EQ(List(list_)->ListRemove(list_, items[i]), errOK) << i;
    }
  }
  EXPECT_EQ(Walk(), expected);
  for (int i = 0; i < 200; ++i) {
    tDWORD n = 0;
    tERROR e = List(list_)->ListGetData(list_, &n, items[i], nullptr, 0);
    if (i % 10 == 3) {
      EXPECT_EQ(e, errOK) << i;
      EXPECT_EQ(Data(items[i]), std::to_string(i));
    } else {
      EXPECT_EQ(e, ERR_INVALID_PARAMETER) << i;
    }
  }
  // Blocks added afterwards, at either end, are found and walked in their places.
  tLISTITEM front = Add("front", LIST_COPY);
  tLISTITEM back = Add("back");
  // The new serial is the highest in the index although its block is first in the list: lookup
  // order and list order are independent.
  EXPECT_EQ(Data(front), "front");
  EXPECT_EQ(Data(back), "back");
  EXPECT_EQ(Walk(), "front|" + expected + "|back");
  ASSERT_EQ(List(list_)->ListRemove(list_, front), errOK);
  ASSERT_EQ(List(list_)->ListRemove(list_, back), errOK);
  EXPECT_EQ(Walk(), expected);
}

TEST_F(DataListTest, SizeQueriesAndShortBuffers) {
  tLISTITEM item = Add("0123456789");
  tDWORD n = 0;
  ASSERT_EQ(List(list_)->ListGetData(list_, &n, item, nullptr, 0), errOK);
  EXPECT_EQ(n, 10u);

  std::string buf(12, '#');
  n = 0;
  // One byte short of the ten needed; n was reset so that the size can only come from this call.
  EXPECT_EQ(List(list_)->ListGetData(list_, &n, item, buf.data(), 9), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 10u) << "the size needed";
  EXPECT_EQ(buf, std::string(12, '#')) << "nothing copied";
  // Two bytes more than needed, so the remaining "##" shows that only the block's own bytes are
  // written.
  ASSERT_EQ(List(list_)->ListGetData(list_, &n, item, buf.data(), 12), errOK);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(buf, "0123456789##");

  EXPECT_EQ(List(list_)->ListGetData(list_, nullptr, item, nullptr, 0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListGetData(list_, &n, item, nullptr, 4), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListAdd(list_, nullptr, nullptr, 4, nullptr, 3), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListFirst(list_, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(List(list_)->ListNext(list_, nullptr), ERR_INVALID_PARAMETER);
}

TEST_F(DataListTest, ItemsThatAreNotTheListsAreRefused) {
  tLISTITEM mine = Add("mine");
  hOBJECT other = NewList();
  tLISTITEM theirs = nullptr;
  ASSERT_EQ(List(other)->ListAdd(other, &theirs, "theirs", 6, nullptr, 3), errOK);
  int local = 0;
  // Serials come from one process-wide counter, so theirs is a real serial that this list's index
  // lacks. With no other block added in between, mine plus 1 is that same value.
  const tLISTITEM bogus[] = {nullptr, theirs, &local, reinterpret_cast<tLISTITEM>(~uintptr_t{0}),
                             reinterpret_cast<tLISTITEM>(reinterpret_cast<uintptr_t>(mine) + 1)};
  for (tLISTITEM item : bogus) {
    tDWORD n = 0;
    char buf[8];
    EXPECT_EQ(List(list_)->ListGetData(list_, &n, item, buf, sizeof(buf)), ERR_INVALID_PARAMETER)
        << item;
    tLISTITEM step = item;
    EXPECT_EQ(List(list_)->ListNext(list_, &step), ERR_INVALID_PARAMETER) << item;
    EXPECT_EQ(List(list_)->ListRemove(list_, item), ERR_INVALID_PARAMETER) << item;
  }
  EXPECT_EQ(Walk(), "mine");

  // The list's methods on an object of another interface.
  hOBJECT str = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, PID_ANY, 0), errOK);
  owned_.push_back(str);
  // The table comes from list_ because str carries its own; the entry check compares tables before
  // it touches the object's state.
  EXPECT_EQ(List(list_)->ListAdd(str, nullptr, "x", 1, nullptr, 3), ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(List(list_)->ListFirst(nullptr, &mine), ERR_INVALID_PARAMETER);
}

TEST_F(DataListTest, FaultPoints) {
  tLISTITEM item = Add("kept");
  tDWORD n = 0;
  char buf[8];
  struct Case {
    const char* op;
    std::function<tERROR()> call;
  };
  const Case cases[] = {
      {"ListAdd", [&] { return List(list_)->ListAdd(list_, nullptr, "x", 1, nullptr, 3); }},
      {"ListRemove", [&] { return List(list_)->ListRemove(list_, item); }},
      {"ListFirst",
       [&] {
         tLISTITEM i;
         return List(list_)->ListFirst(list_, &i);
       }},
      {"ListNext",
       [&] {
         tLISTITEM i = item;
         return List(list_)->ListNext(list_, &i);
       }},
      {"ListGetData", [&] { return List(list_)->ListGetData(list_, &n, item, buf, sizeof(buf)); }},
  };
  for (const Case& c : cases) {
    // No list method returns ERR_OUT_OF_RANGE by itself, so seeing it proves the fault point
    // answered.
    kernel().InjectFault(c.op, 1, ERR_OUT_OF_RANGE);
    EXPECT_EQ(c.call(), ERR_OUT_OF_RANGE) << c.op;
    // Must come before Walk, which itself calls three of the operations under test. Finding "kept"
    // then shows that the failed call changed nothing, ListAdd and ListRemove included.
    kernel().ClearFaults();
    EXPECT_EQ(Walk(), "kept") << c.op;
  }
}

}  // namespace
}  // namespace hv::kernel
