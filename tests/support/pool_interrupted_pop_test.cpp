// A signal handler that uses a free list while a pop of that list is half done, as a handler
// that allocates from the pool does. The list's test hook raises the signal at the one point
// where it does the most harm: links read, list not yet changed, popLock held. The lock has to
// turn the handler's pops away; without it a descriptor ends up handed out twice, or handed
// out and still on the list.
#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spe/support/poolfreelist.h"

namespace vespora {
namespace {

constexpr int kSignal = SIGUSR1;

enum class Pop { kNonBlocking, kBlocking, kFit };

struct InterruptHooks {
  static void insidePop();
};
using HookedList = BasicPoolFreeList<InterruptHooks>;

// What the handler does to the list, in order: a pop, or pushing back the first descriptor it
// took (the pool pushes a recycled descriptor back when a freed block needs one).
struct Step {
  enum Kind { kPop, kPopFit, kPushBackFirst } kind;
  uint64_t size = 0;
};

// Set by the test before the interrupted pop; read by the hook and the handler. The handler
// runs on the test's own thread, inside raise(), and keeps what it takes in a fixed array
// (nothing that allocates runs in a handler).
HookedList* gList = nullptr;
const std::vector<Step>* gSteps = nullptr;
bool gArmed = false;
constexpr int kMaxHeld = 4;
PoolDescriptor* gHandlerHolds[kMaxHeld];
int gHandlerHeld = 0;
int gHandlerPops = 0;

void onSignal(int) {
  PoolDescriptor* firstTaken = nullptr;
  for (const Step& step : *gSteps) {
    PoolDescriptor* taken = nullptr;
    switch (step.kind) {
      case Step::kPop:
        taken = gList->popNonBlocking();
        break;
      case Step::kPopFit:
        taken = gList->popFitNonBlocking(step.size);
        break;
      case Step::kPushBackFirst:
        if (firstTaken != nullptr) {
          gList->push(firstTaken);
          for (int i = 0; i < gHandlerHeld; ++i) {
            if (gHandlerHolds[i] == firstTaken) gHandlerHolds[i] = gHandlerHolds[--gHandlerHeld];
          }
        }
        continue;
    }
    ++gHandlerPops;
    if (taken != nullptr) {
      if (firstTaken == nullptr) firstTaken = taken;
      if (gHandlerHeld < kMaxHeld) gHandlerHolds[gHandlerHeld++] = taken;
    }
  }
}

// Only the first pop after arming is interrupted; the handler's own pops run through.
void InterruptHooks::insidePop() {
  if (gArmed) {
    gArmed = false;
    raise(kSignal);
  }
}

struct InterruptCase {
  const char* name;
  std::vector<uint64_t> sizes;  // pushed in order: the last is the head
  Pop pop;
  uint64_t fitSize;  // for the fit pop
  std::vector<Step> handler;
  int taken;  // index into sizes of the descriptor the interrupted pop returns
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolInterruptedPopTest : public ::testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(kSignal, &action, &saved_), 0);
  }
  void TearDown() override {
    sigaction(kSignal, &saved_, nullptr);
    gArmed = false;
    gList = nullptr;
    gSteps = nullptr;
  }

 private:
  struct sigaction saved_ {};
};

TEST_P(PoolInterruptedPopTest, HandlerFindsTheListBusyAndNothingIsHandedOutTwice) {
  const InterruptCase& c = GetParam();
  std::vector<PoolDescriptor> descriptors(c.sizes.size());
  HookedList list;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    descriptors[i].size = c.sizes[i];
    list.push(&descriptors[i]);
  }
  gList = &list;
  gSteps = &c.handler;
  gHandlerHeld = 0;
  gHandlerPops = 0;
  gArmed = true;

  PoolDescriptor* taken = nullptr;
  switch (c.pop) {
    case Pop::kNonBlocking:
      taken = list.popNonBlocking();
      break;
    case Pop::kBlocking:
      taken = list.popBlocking();
      break;
    case Pop::kFit:
      taken = list.popFitNonBlocking(c.fitSize);
      break;
  }
  ASSERT_FALSE(gArmed) << "the pop never reached its locked part";
  ASSERT_GT(gHandlerPops, 0);

  EXPECT_EQ(gHandlerHeld, 0) << "the handler took a descriptor from a list being popped";
  EXPECT_EQ(taken, &descriptors[size_t(c.taken)]);
  EXPECT_EQ(list.popLock.load(), 0);

  // Every descriptor is in exactly one place: on the list, with the pop, or with the handler.
  std::multiset<const PoolDescriptor*> places(gHandlerHolds, gHandlerHolds + gHandlerHeld);
  if (taken != nullptr) places.insert(taken);
  size_t walked = 0;
  for (const PoolDescriptor* d = list.first(); d != nullptr && walked <= descriptors.size();
       d = d->next, ++walked) {
    places.insert(d);
  }
  EXPECT_LE(walked, descriptors.size()) << "the list's links run in a circle";
  for (const PoolDescriptor& d : descriptors) {
    EXPECT_EQ(places.count(&d), 1u) << "descriptor of size " << d.size;
  }
}

// Sizes are distinct so that a failure names the descriptor.
const InterruptCase kInterruptCases[] = {
    // The fit pop has chosen a descriptor behind the head; the handler's fit pop would choose
    // the same one.
    {"FitPopAndHandlerWantTheSameBlock", {900000, 530000}, Pop::kFit, 600000,
     {{Step::kPopFit, 600000}}, 0},
    // The handler would take the predecessor the fit pop is about to relink.
    {"HandlerTakesTheFitPopsPredecessor", {900000, 530000}, Pop::kFit, 600000,
     {{Step::kPop}}, 0},
    // The classic ABA: the head is taken, its successor too, and the head pushed back, so a
    // swap from the stale head would install the successor the handler holds.
    {"PopMeetsPopsAndAPushBack", {300, 200, 100}, Pop::kNonBlocking, 0,
     {{Step::kPop}, {Step::kPop}, {Step::kPushBackFirst}}, 2},
    {"BlockingPopMeetsPopsAndAPushBack", {300, 200, 100}, Pop::kBlocking, 0,
     {{Step::kPop}, {Step::kPop}, {Step::kPushBackFirst}}, 2},
};
INSTANTIATE_TEST_SUITE_P(Interleavings, PoolInterruptedPopTest,
                         ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vespora
