#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

using std::chrono::milliseconds;

// How long a thread that must stay out is watched, and the bound for one that must get in.
// Neither is a speed claim: a broken lock lets the watched thread in at once, and a working
// one lets the other in long before the bound.
constexpr milliseconds kStaysOut{100};
constexpr milliseconds kGetsIn{10000};

// A second thread that enters the lock, reports that it got in, and leaves when released.
class Contender {
 public:
  Contender(hOBJECT lock, tBOOL exclusive)
      : lock_(lock), exclusive_(exclusive), thread_([this] { Run(); }) {}
  ~Contender() {
    Release();
    thread_.join();
  }
  // True once the thread holds the lock (waits at most d).
  bool WaitIn(milliseconds d) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, d, [&] { return in_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(m_);
      release_ = true;
    }
    cv_.notify_all();
  }
  tERROR enter_result() {
    std::lock_guard<std::mutex> g(m_);
    return enter_result_;
  }

 private:
  void Run() {
    tERROR e = LockEnter(lock_, exclusive_);
    std::unique_lock<std::mutex> g(m_);
    enter_result_ = e;
    in_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return release_; });
    g.unlock();
    if (e == errOK) {
      EXPECT_EQ(LockLeave(lock_), errOK);
    }
  }

  hOBJECT lock_;
  tBOOL exclusive_;
  std::mutex m_;
  std::condition_variable cv_;
  bool in_ = false;
  bool release_ = false;
  tERROR enter_result_ = ERR_UNEXPECTED;
  std::thread thread_;  // last: starts when everything else is made
};

class LockObjectTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    hv::testing::KernelTest::SetUp();
    ASSERT_EQ(ObjCreateQuick(root(), &lock_, IID_LOCK, PID_ANY, 0), errOK);
  }
  void TearDown() override {
    if (lock_ != nullptr) ObjClose(lock_);
    hv::testing::KernelTest::TearDown();
  }
  hOBJECT lock_ = nullptr;
};

TEST_F(LockObjectTest, ExclusiveHolderEntersAgainInEitherModeAndOthersWait) {
  for (tBOOL other_mode : {0, 1}) {
    SCOPED_TRACE(other_mode ? "exclusive contender" : "shared contender");
    ASSERT_EQ(LockEnter(lock_, 1), errOK);
    ASSERT_EQ(LockEnter(lock_, 1), errOK);
    ASSERT_EQ(LockEnter(lock_, 0), errOK);
    Contender other(lock_, other_mode);
    EXPECT_FALSE(other.WaitIn(kStaysOut));
    ASSERT_EQ(LockLeave(lock_), errOK);
    ASSERT_EQ(LockLeave(lock_), errOK);
    EXPECT_FALSE(other.WaitIn(kStaysOut)) << "one entry is still held";
    ASSERT_EQ(LockLeave(lock_), errOK);
    EXPECT_TRUE(other.WaitIn(kGetsIn));
    EXPECT_EQ(other.enter_result(), errOK);
    EXPECT_EQ(LockLeave(lock_), ERR_UNEXPECTED) << "every entry was left";
  }
}

TEST_F(LockObjectTest, SharedHoldersCoexistAndWritersWaitForAllOfThem) {
  ASSERT_EQ(LockEnter(lock_, 0), errOK);
  ASSERT_EQ(LockEnter(lock_, 0), errOK);
  Contender reader(lock_, 0);
  EXPECT_TRUE(reader.WaitIn(kGetsIn));
  Contender writer(lock_, 1);
  EXPECT_FALSE(writer.WaitIn(kStaysOut));
  ASSERT_EQ(LockLeave(lock_), errOK);
  ASSERT_EQ(LockLeave(lock_), errOK);
  EXPECT_FALSE(writer.WaitIn(kStaysOut)) << "the other reader still holds it";
  reader.Release();
  EXPECT_TRUE(writer.WaitIn(kGetsIn));
}

TEST_F(LockObjectTest, SharedHolderAskingForExclusiveIsRefused) {
  ASSERT_EQ(LockEnter(lock_, 0), errOK);
  EXPECT_EQ(LockEnter(lock_, 1), ERR_NOT_SUPPORTED);
  ASSERT_EQ(LockLeave(lock_), errOK) << "the shared entry is still held";
  EXPECT_EQ(LockLeave(lock_), ERR_UNEXPECTED) << "the refused entry was not counted";
  Contender writer(lock_, 1);
  EXPECT_TRUE(writer.WaitIn(kGetsIn));
}

TEST_F(LockObjectTest, WaitingWriterHoldsOffNewReaders) {
  kernel().ClearFaults();  // starts the call counts
  ASSERT_EQ(LockEnter(lock_, 0), errOK);
  Contender writer(lock_, 1);
  // The writer has called LockEnter and is waiting in it.
  for (int i = 0; i < 1000 && kernel().CallCount("LockEnter") < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(kernel().CallCount("LockEnter"), 2u);
  EXPECT_FALSE(writer.WaitIn(kStaysOut));

  Contender late_reader(lock_, 0);
  EXPECT_FALSE(late_reader.WaitIn(kStaysOut)) << "a new reader waits behind the writer";
  // A thread that already holds it shared enters again at once instead of waiting for
  // the writer that waits for it.
  ASSERT_EQ(LockEnter(lock_, 0), errOK);
  ASSERT_EQ(LockLeave(lock_), errOK);
  ASSERT_EQ(LockLeave(lock_), errOK);

  EXPECT_TRUE(writer.WaitIn(kGetsIn));
  EXPECT_FALSE(late_reader.WaitIn(kStaysOut));
  writer.Release();
  EXPECT_TRUE(late_reader.WaitIn(kGetsIn));
}

TEST_F(LockObjectTest, LeavingWhatIsNotHeld) {
  EXPECT_EQ(LockLeave(lock_), ERR_UNEXPECTED);
  ASSERT_EQ(LockEnter(lock_, 1), errOK);
  tERROR from_other = errOK;
  std::thread([&] { from_other = LockLeave(lock_); }).join();
  EXPECT_EQ(from_other, ERR_UNEXPECTED) << "another thread's entry is not ours to leave";
  Contender other(lock_, 0);
  EXPECT_FALSE(other.WaitIn(kStaysOut)) << "still held by this thread";
  ASSERT_EQ(LockLeave(lock_), errOK);
  EXPECT_TRUE(other.WaitIn(kGetsIn));
}

TEST_F(LockObjectTest, FaultPointsAndForeignObjects) {
  kernel().InjectFault("LockEnter", 1, ERR_OUT_OF_RANGE);
  EXPECT_EQ(LockEnter(lock_, 1), ERR_OUT_OF_RANGE);
  EXPECT_EQ(LockLeave(lock_), ERR_UNEXPECTED) << "the failed entry holds nothing";
  ASSERT_EQ(LockEnter(lock_, 1), errOK);
  kernel().InjectFault("LockLeave", 1, ERR_OUT_OF_RANGE);
  EXPECT_EQ(LockLeave(lock_), ERR_OUT_OF_RANGE);
  EXPECT_EQ(LockLeave(lock_), errOK) << "the failed leave left nothing";
  kernel().ClearFaults();

  hOBJECT list = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &list, IID_DATA_LIST, PID_ANY, 0), errOK);
  EXPECT_EQ(Lock(lock_)->LockEnter(list, 1), ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(Lock(lock_)->LockEnter(nullptr, 1), ERR_INVALID_PARAMETER);
  ObjClose(list);
}

}  // namespace
}  // namespace hv::kernel
