// Module lookup, page allocation and the last error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/syscalls.h"
#include "platform/testing.h"
#include "platform/win32.h"

namespace {

// Checks the Win32 lookalikes from the caller's side: module and export lookup, the thread's last
// error, and page allocation with its reuse of released pages. The ntdll switch, the spare pages
// and the syscall hook are shared by the whole process, so a test that changes them puts them back
// before it ends. Several tests clear or set the last error first, so that a value left by an
// earlier call cannot pass for the expected one.
TEST(ModuleTest, SystemLibrariesResolveByNameInAnyCase) {
  for (const char16_t* name :
       {u"ntdll.dll", u"NTDLL.DLL", u"ntdll", u"kernel32.dll", u"Kernel32"}) {
    EXPECT_NE(GetModuleHandleW(name), nullptr) << "name index";
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"user32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Has its terminating zero where the last letter of ".dll" is due, so a prefix does not match.
  EXPECT_EQ(GetModuleHandleW(u"ntdll.dl"), nullptr);
  EXPECT_EQ(GetModuleHandleW(nullptr), nullptr);
  EXPECT_NE(GetModuleHandleW(u"ntdll.dll"), GetModuleHandleW(u"kernel32.dll"));
}

TEST(ModuleTest, ProcAddressesBelongToTheirModule) {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  HMODULE k32 = GetModuleHandleW(u"kernel32.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "NtQueryInformationFile"), nullptr);
  // The name exists, but in the other module.
  EXPECT_EQ(GetProcAddress(k32, "NtQueryInformationFile"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(ntdll, "CreateFileW"), nullptr);
  EXPECT_EQ(GetProcAddress(k32, "CreateFileW"), reinterpret_cast<FARPROC>(&CreateFileW));
  EXPECT_EQ(GetProcAddress(k32, "createfilew"), nullptr);  // names are exact
  // A null module fails on the handle, before the name is looked at, hence the different error.
  EXPECT_EQ(GetProcAddress(nullptr, "CreateFileW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ModuleTest, NtdllCanBeMadeAbsent) {
  hv::platform::SetNtdllAvailable(false);
  EXPECT_EQ(GetModuleHandleW(u"ntdll.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(GetModuleHandleW(u"kernel32.dll"), nullptr);
  // Without this, later lookups of ntdll in the same process would fail.
  hv::platform::SetNtdllAvailable(true);
  EXPECT_NE(GetModuleHandleW(u"ntdll.dll"), nullptr);
}

TEST(ModuleTest, LastErrorIsPerThread) {
  SetLastError(1234);
  DWORD other = 0;
  std::thread t([&] {
    other = GetLastError();
    SetLastError(99);
  });
  // The join makes the thread's write to other visible and its SetLastError(99) surely done before
  // the checks.
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(MemoryTest, VirtualAllocGivesZeroedWritablePages) {
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  p[4095] = 7;
  // The refused call must leave the allocation live, or the correct free below would fail.
  EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));  // MEM_RELEASE takes size 0
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // already freed
}

// 4096 and 100 bytes are within the 64 KiB limit for spare mappings and can come back from the
// list, while 1 MiB is unmapped and mapped anew. Both ways must give zeros; the 0xAB fill makes
// leftovers visible.
TEST(MemoryTest, APageGivenBackComesAgainZeroed) {
  for (SIZE_T size : {SIZE_T{4096}, SIZE_T{100}, SIZE_T{1} << 20}) {
    auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, size);
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    auto* q = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(q, nullptr);
    for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(q[i], 0) << size << " at " << i;
    auto* other =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, q) << "a live allocation is never given out twice";
    EXPECT_TRUE(VirtualFree(other, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
    // A small q is still mapped as a spare at this point, so the refusal has to come from the
    // table of live sizes.
    EXPECT_FALSE(VirtualFree(q, 0, MEM_RELEASE)) << "already freed";
  }
}

// Counts the mmap calls of the platform while it is installed.
std::atomic<int> g_maps{0};
// The hook gets the name of each call; only "mmap" is counted.
int CountMaps(const char* name) {
  if (std::strcmp(name, "mmap") == 0) g_maps.fetch_add(1);
  return 0;
}

TEST(MemoryTest, PagesGivenBackByManyHoldersAtOnceComeAgainZeroedWithoutAMap) {
  // As many stores at once as a small-file store runs: each takes a page and gives it back.
  constexpr int kHolders = 8;
  // Starts with an empty spare list, so its 16 places have room for all eight pages released
  // below.
  hv::platform::DropSpareMapping();
  unsigned char* pages[kHolders];
  for (auto*& p : pages) {
    p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xCD, 4096);
  }
  for (auto* p : pages) ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  // Counting starts after the first round, whose maps are expected.
  g_maps = 0;
  hv::platform::SetSyscallFaultHook(&CountMaps);
  for (auto*& p : pages) {
    p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  }
  hv::platform::SetSyscallFaultHook(nullptr);
  EXPECT_EQ(g_maps.load(), 0);
  for (int i = 0; i < kHolders; ++i) {
    // A count of zero maps could also come from one page handed to two holders, so the addresses
    // are compared too.
    for (int j = i + 1; j < kHolders; ++j) EXPECT_NE(pages[i], pages[j]);
  }
  for (auto* p : pages) EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  hv::platform::DropSpareMapping();
}

// Each case breaks one rule and keeps the others: no bytes, a reserve without a commit, another
// protection, a wished address.
TEST(MemoryTest, VirtualAllocRefusesWhatItDoesNotServe) {
  struct Case {
    void* address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
  } cases[] = {
      {nullptr, 0, MEM_COMMIT, PAGE_READWRITE},
      {nullptr, 4096, MEM_RESERVE, PAGE_READWRITE},
      {nullptr, 4096, MEM_COMMIT, 0x40},
      {reinterpret_cast<void*>(0x10000), 4096, MEM_COMMIT, PAGE_READWRITE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
