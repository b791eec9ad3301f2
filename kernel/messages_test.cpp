// Messages: delivery to module handlers and client subscriptions along the sender's
// ancestry, failing answers, unregistration at close, re-entrant handlers.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/testing/test_interface.h"

namespace hv::kernel {
namespace {

using hv::testing::RegisterTestInterface;
using ::testing::ElementsAre;

constexpr tIID IID_MSG = 0x7201;
// Two classes with separate registration lists: a send in one never reaches registrations of the
// other.
constexpr tDWORD kCls = 0x11110000;
constexpr tDWORD kOtherCls = 0x22220000;

// Data of each test object: the name it logs on receipt and the answer it returns. Make sets only
// the name, so the tests rely on answer starting as errOK.
struct MsgData {
  char name[12];
  tERROR answer;
};

// Names in the order of delivery, shared by handlers and subscriptions. It needs no lock, because
// MsgSend calls them on the sender's own thread.
std::vector<std::string> g_log;

struct Received {
  hOBJECT obj, sender;
  tDWORD cls, id, size;
  void *ctx, *further, *buffer;
};
Received g_last;

// The module handler of all IID_MSG objects. It logs before it answers, so a handler that fails
// still appears in g_log; g_last keeps only the latest call.
tERROR Receive(hOBJECT obj, tDWORD cls, tDWORD id, hOBJECT sender, void* ctx, void* further,
               void* buffer, tDWORD size) {
  g_log.push_back(ObjData<MsgData>(obj)->name);
  g_last = Received{obj, sender, cls, id, size, ctx, further, buffer};
  return ObjData<MsgData>(obj)->answer;
}

// Receive stands at index 10, counted from 0, the position at which registration and delivery look
// up MsgReceive. Moving it would make these objects unable to register.
const InternalTable kMsgInternal = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, Receive, nullptr};

// Builds the chain root, A, B, C, each the parent of the next, so a message from C can match
// interests at four depths.
class MessagesTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_log.clear();
    ASSERT_EQ(RegisterTestInterface(root(), IID_MSG, 1, &kMsgInternal, nullptr, 0, sizeof(MsgData)),
              errOK);
    a_ = Make(root(), "A");
    b_ = Make(a_, "B");
    c_ = Make(b_, "C");
  }
  void TearDown() override {
    // Closing A takes B and C with it, so they are not closed here. A test that closes one of them
    // itself sets its member to null.
    if (a_ != nullptr) {
      EXPECT_EQ(ObjClose(a_), errOK);
    }
    KernelTest::TearDown();
  }

  hOBJECT Make(hOBJECT parent, const char* name) {
    hOBJECT obj = nullptr;
    EXPECT_EQ(ObjCreateQuick(parent, &obj, IID_MSG, 1), errOK);
    // At most 11 of the 12 bytes are written, which leaves the last one for the terminator.
    if (obj != nullptr) std::strncpy(ObjData<MsgData>(obj)->name, name, 11);
    return obj;
  }

  // Subscribes a callback that logs name and gives answer; returns the subscription's id, or 0
  // when refused. Name and answer are captured by value because the callback outlives this call.
  uint64_t Log(tDWORD cls, hOBJECT interest, const std::string& name, tERROR answer = errOK) {
    return kernel().Subscribe(cls, interest, [name, answer](const Message&) {
      g_log.push_back(name);
      return answer;
    });
  }

  // Empties the log first, so the returned names come from this send alone, including whatever
  // nested sends the handlers make.
  std::vector<std::string> Send(hOBJECT from, tDWORD cls = kCls, tERROR expect = errOK) {
    g_log.clear();
    EXPECT_EQ(MsgSend(from, cls, 7, nullptr, nullptr, 0), expect);
    return g_log;
  }

  hOBJECT a_ = nullptr, b_ = nullptr, c_ = nullptr;
};

// Registrations are made out of delivery order on purpose, so that the expected order can only
// come from sorting by interest.
TEST_F(MessagesTest, NearestInterestFirstThenRegistrationOrderThenEverySender) {
  ASSERT_EQ(MsgHandlerRegister(a_, kCls, 0, a_), errOK);
  ASSERT_NE(Log(kCls, nullptr, "all"), 0u);
  ASSERT_NE(Log(kCls, b_, "subB"), 0u);
  ASSERT_EQ(MsgHandlerRegister(c_, kCls, 0, c_), errOK);
  ASSERT_NE(Log(kCls, b_, "subB2"), 0u);
  // The handler sits below its interest: matching looks at the sender's ancestors, not at where
  // the handler is.
  ASSERT_EQ(MsgHandlerRegister(b_, kOtherCls, 0, root()), errOK);

  // From C the chain is C, B, A, root at depths 0 to 3: C matches at 0, subB and subB2 at 1 in
  // registration order, A at 2, and "all" comes after the whole chain.
  EXPECT_THAT(Send(c_), ElementsAre("C", "subB", "subB2", "A", "all"));
  EXPECT_THAT(Send(b_), ElementsAre("subB", "subB2", "A", "all"));
  EXPECT_THAT(Send(a_), ElementsAre("A", "all"));
  EXPECT_THAT(Send(root()), ElementsAre("all"));
  // C reaches the root at depth 3, where B's registration for this class is listed.
  EXPECT_THAT(Send(c_, kOtherCls), ElementsAre("B"));
  EXPECT_THAT(Send(c_, 0x33330000), ElementsAre());
}

TEST_F(MessagesTest, HandlersGetTheSendersArguments) {
  ASSERT_EQ(MsgHandlerRegister(a_, kCls, 0, a_), errOK);
  ASSERT_EQ(MsgHandlerRegister(a_, kCls, 0, a_), errOK);  // a second time changes nothing
  // Keeps a copy of the message for the checks after the send; its pointers still hold then, as
  // ctx and record are locals of this test.
  Message seen{};
  ASSERT_NE(kernel().Subscribe(kCls, a_,
                               [&](const Message& m) {
                                 seen = m;
                                 return errOK;
                               }),
            0u);
  int ctx = 0;
  SerializableRecord record{};
  g_log.clear();
  EXPECT_EQ(MsgSend(c_, kCls, 0xABC, &ctx, &record, SIZE_RECORD), errOK);
  // One entry although A was registered twice; the subscription writes to seen and not to the log.
  EXPECT_THAT(g_log, ElementsAre("A"));
  EXPECT_EQ(g_last.obj, a_);
  EXPECT_EQ(g_last.sender, c_);
  EXPECT_EQ(g_last.cls, kCls);
  EXPECT_EQ(g_last.id, 0xABCu);
  EXPECT_EQ(g_last.ctx, &ctx);
  // Delivery passes null for this argument; MsgSend has no parameter that could fill it.
  EXPECT_EQ(g_last.further, nullptr);
  EXPECT_EQ(g_last.buffer, &record);
  EXPECT_EQ(g_last.size, SIZE_RECORD);
  EXPECT_EQ(seen.sender, c_);
  EXPECT_EQ(seen.msg_id, 0xABCu);
  EXPECT_EQ(seen.buffer, &record);
  EXPECT_EQ(seen.size, SIZE_RECORD);
}

TEST_F(MessagesTest, FirstFailingAnswerStopsDeliveryAndReachesTheSender) {
  ASSERT_EQ(MsgHandlerRegister(c_, kCls, 0, c_), errOK);
  Log(kCls, b_, "warn", WARN_EOF);
  Log(kCls, b_, "refuse", ERR_OBJECT_REFUSED);
  ASSERT_EQ(MsgHandlerRegister(a_, kCls, 0, a_), errOK);
  // The warning lets delivery go on to the next subscription, and the refusal ends it before A at
  // depth 2.
  EXPECT_THAT(Send(c_, kCls, ERR_OBJECT_REFUSED), ElementsAre("C", "warn", "refuse"));

  // C is nearest to itself as sender, so its failure now stops the send before any subscription on
  // B.
  ObjData<MsgData>(c_)->answer = ERR_FAILED;
  EXPECT_THAT(Send(c_, kCls, ERR_FAILED), ElementsAre("C")) << "a module handler's failure too";
  EXPECT_THAT(Send(a_, kCls, errOK), ElementsAre("A")) << "warnings are success";

  // Delivery catches the exception and turns it into ERR_UNEXPECTED. A registered earlier on the
  // same interest, so it is still called first.
  ASSERT_NE(kernel().Subscribe(kCls, a_, [](const Message&) -> tERROR { throw 1; }), 0u);
  EXPECT_THAT(Send(a_, kCls, ERR_UNEXPECTED), ElementsAre("A"))
      << "a throwing callback answers a failure";
}

TEST_F(MessagesTest, ClosingDropsHandlersAndSubscriptionsOfThatInterest) {
  ASSERT_EQ(MsgHandlerRegister(a_, kCls, 0, a_), errOK);
  // Handler and interest differ here, so closing C has to find this registration by its handler,
  // in the list kept for B.
  ASSERT_EQ(MsgHandlerRegister(c_, kCls, 0, b_), errOK);
  Log(kCls, b_, "subB");
  // Without an interest or a handler object no close drops this one, so its id is kept for
  // Unsubscribe.
  uint64_t all = Log(kCls, nullptr, "all");
  EXPECT_THAT(Send(b_), ElementsAre("C", "subB", "A", "all"));

  ASSERT_EQ(ObjClose(c_), errOK);
  c_ = nullptr;
  EXPECT_THAT(Send(b_), ElementsAre("subB", "A", "all")) << "the closed handler is gone";
  ASSERT_EQ(ObjClose(b_), errOK);
  b_ = nullptr;
  EXPECT_THAT(Send(a_), ElementsAre("A", "all"))
      << "the subscription on the closed interest is gone";
  kernel().Unsubscribe(all);
  EXPECT_THAT(Send(a_), ElementsAre("A"));

  // The address of a variable serves as a handle that the kernel never gave out.
  EXPECT_EQ(kernel().Subscribe(kCls, reinterpret_cast<hOBJECT>(&g_log),
                               [](const Message&) { return errOK; }),
            0u)
      << "a dead interest is refused";
}

TEST_F(MessagesTest, HandlersWithoutReceiveSlotOrOnDeadObjectsAreRefused) {
  ASSERT_EQ(RegisterTestInterface(root(), 0x7202, 1, nullptr, nullptr, 0, 0), errOK);
  hOBJECT mute = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &mute, 0x7202, 0), errOK);
  // The interest A is live, so the refusal comes from the missing receive slot alone.
  EXPECT_EQ(MsgHandlerRegister(mute, kCls, 0, a_), ERR_NOT_SUPPORTED);
  // Carries the root's sys pointer but was never created by the kernel, so looking it up finds
  // nothing, as interest or as sender.
  tagOBJECT fake = {nullptr, root()->sys, nullptr};
  EXPECT_EQ(MsgHandlerRegister(a_, kCls, 0, &fake), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(MsgSend(&fake, kCls, 1, nullptr, nullptr, 0), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(ObjClose(mute), errOK);
}

TEST_F(MessagesTest, HandlersMaySendCreateAndCloseWhileDelivering) {
  hOBJECT doomed = Make(a_, "D");
  Log(kOtherCls, a_, "inner");
  // During one delivery this creates an object, sends from it in the other class, and closes two
  // objects. The nested send works on lists of its own, so the outer list of targets stays intact.
  ASSERT_NE(kernel().Subscribe(kCls, a_,
                               [&](const Message&) -> tERROR {
                                 g_log.push_back("outer");
                                 hOBJECT made = nullptr;
                                 tERROR e = ObjCreateQuick(a_, &made, IID_MSG, 1);
                                 if (HV_FAILED(e)) return e;
                                 std::strcpy(ObjData<MsgData>(made)->name, "M");
                                 e = MsgSend(made, kOtherCls, 1, nullptr, nullptr, 0);
                                 if (HV_FAILED(e)) return e;
                                 // doomed is captured by reference and set to null, so only the
                                 // first delivery closes it.
                                 if (doomed != nullptr) {
                                   e = ObjClose(doomed);
                                   doomed = nullptr;
                                 }
                                 return HV_FAILED(e) ? e : ObjClose(made);
                               }),
            0u);
  // A handler that closes itself while it receives.
  ASSERT_EQ(MsgHandlerRegister(c_, kCls, 0, c_), errOK);
  Log(kCls, nullptr, "after");
  // Static, so the table still exists when TearDown runs after the test body has returned.
  static const InternalTable closing_internal = {
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](hOBJECT obj, tDWORD, tDWORD, hOBJECT, void*, void*, void*, tDWORD) -> tERROR {
        g_log.push_back("self");
        // Closing drops the registration being delivered. The kernel sees that this thread is
        // inside that delivery and does not wait for it to end, which would be a wait for itself.
        return ObjClose(obj);
      },
      nullptr};
  ASSERT_EQ(RegisterTestInterface(root(), 0x7203, 1, &closing_internal, nullptr, 0, 0), errOK);
  hOBJECT self = nullptr;
  ASSERT_EQ(ObjCreateQuick(c_, &self, 0x7203, 0), errOK);
  ASSERT_EQ(MsgHandlerRegister(self, kCls, 0, self), errOK);

  // The chain is self, C, B, A, root and was copied before the first call, so delivery goes on
  // after self has closed. "inner" follows "outer" because the nested send finishes inside that
  // callback.
  EXPECT_THAT(Send(self), ElementsAre("self", "C", "outer", "inner", "after"));
  EXPECT_LT(ObjCheck(root(), self, 0, 0), 0) << "closed by its own handler";
  EXPECT_THAT(Send(c_), ElementsAre("C", "outer", "inner", "after"));
  // A, B and C remain: D, self and both objects named M are closed, and the root is not in the
  // count.
  EXPECT_EQ(kernel().LiveObjects(), 3u);
}

}  // namespace
}  // namespace hv::kernel
