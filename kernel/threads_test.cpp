// Several threads create, use and close children of one object at once.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/testing/test_interface.h"

namespace hv::kernel {
namespace {

constexpr tIID IID_WORKER = 0x7401;
constexpr tDWORD kCls = 0x44440000;
constexpr tPROPID kDynamic = 0x30400001;

// Receive runs on whichever thread sends, so the count must be atomic. It lives at namespace scope
// because Receive ignores its arguments and has no other place to count.
std::atomic<int> g_received{0};

tERROR Receive(hOBJECT, tDWORD, tDWORD, hOBJECT, void*, void*, void*, tDWORD) {
  g_received.fetch_add(1);
  return errOK;
}

// Receive sits in the eleventh of the twelve slots and the others are null, so the position of
// each entry matters.
const InternalTable kWorkerInternal = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, Receive, nullptr};

using ThreadsTest = hv::testing::KernelTest;

TEST_F(ThreadsTest, ChildrenOfOneParentComeAndGoConcurrently) {
  ASSERT_EQ(
      hv::testing::RegisterTestInterface(root(), IID_WORKER, 1, &kWorkerInternal, nullptr, 0, 32),
      errOK);
  hOBJECT parent = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &parent, IID_WORKER, 1), errOK);
  ASSERT_EQ(MsgHandlerRegister(parent, kCls, 0, parent), errOK);
  std::atomic<int> seen_by_client{0};
  ASSERT_NE(kernel().Subscribe(kCls, parent,
                               [&](const Message&) {
                                 seen_by_client.fetch_add(1);
                                 return errOK;
                               }),
            0u);
  // The counter is static and would carry over the calls of an earlier test in the same process.
  g_received = 0;

  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<hOBJECT> kept;
      for (int i = 0; i < kRounds; ++i) {
        hOBJECT child = nullptr;
        // Without a child the rest of the round has no handle to work on. The skipped send also
        // makes the two message counts below fall short.
        if (ObjCreateQuick(parent, &child, IID_WORKER, 1) != errOK) {
          ++failures;
          continue;
        }
        void* block = nullptr;
        // The chain stops at its first failing step, so it adds at most one failure a round. Each
        // thread stores its own index, so a value that leaked over from another thread's child
        // would show here.
        if (MemAlloc(child, &block, 64) != errOK || PropSetDword(child, kDynamic, t) != errOK ||
            PropGetDword(child, kDynamic) != static_cast<tDWORD>(t) ||
            MsgSend(child, kCls, i, nullptr, nullptr, 0) != errOK) {
          ++failures;
        }
        // Every other child is closed at once, the rest at the end (with its block).
        if (i % 2 == 0) {
          if (MemFree(child, block) != errOK || ObjClose(child) != errOK) ++failures;
        } else {
          // The block is deliberately not freed here: the check for zero live blocks at the end
          // then proves that closing a child releases its memory.
          kept.push_back(child);
        }
      }
      for (hOBJECT child : kept) {
        if (ObjClose(child) != errOK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // One send per child must reach the handler and the subscriber once each: 8 threads * 300 rounds
  // = 2400.
  EXPECT_EQ(g_received.load(), kThreads * kRounds);
  EXPECT_EQ(seen_by_client.load(), kThreads * kRounds);
  // The parent is still open, so it is the one object left.
  EXPECT_EQ(kernel().LiveObjects(), 1u);
  EXPECT_EQ(kernel().LiveBlocks(), 0u);
  EXPECT_EQ(ObjClose(parent), errOK);
}

TEST_F(ThreadsTest, ClosingAParentWhileThreadsCloseItsChildren) {
  ASSERT_EQ(
      hv::testing::RegisterTestInterface(root(), IID_WORKER, 1, &kWorkerInternal, nullptr, 0, 32),
      errOK);
  for (int round = 0; round < 20; ++round) {
    hOBJECT parent = nullptr;
    ASSERT_EQ(ObjCreateQuick(root(), &parent, IID_WORKER, 1), errOK);
    std::vector<hOBJECT> children(64);
    for (auto& c : children) ASSERT_EQ(ObjCreateQuick(parent, &c, IID_WORKER, 1), errOK);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The four threads split the 64 children by stride: thread 1 takes 1, 5, ... 61. No two
    // threads close the same child, so each one competes only with the parent's close.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Either this close or the parent's gets each child; neither may crash or wait forever.
        // The call goes through the root's system table: a child's own words may be freed.
        for (size_t i = t; i < children.size(); i += 4) root()->sys->ObjClose(children[i]);
      });
    }
    go = true;
    // EXPECT and not ASSERT: returning here would destroy threads that are not joined, which ends
    // the process. The joins must also come before children and go, which the threads hold by
    // reference, leave scope.
    EXPECT_EQ(ObjClose(parent), errOK);
    for (auto& th : threads) th.join();
    EXPECT_EQ(kernel().LiveObjects(), 0u);
  }
}

}  // namespace
}  // namespace hv::kernel
