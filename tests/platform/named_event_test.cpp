/*
 * Exercises a named, auto-reset event through its create, open, set, wait and consume calls. One
 * object creates the event and waits on it, while a second object opened by the same name does the
 * signalling, from the same thread or another. The event lives as long as its creator: the name is
 * taken while that object exists and free once it is gone. Tests that create an event draw a
 * random name, so parallel runs do not meet on one.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/random.h"

using namespace std::chrono_literals;

namespace {

std::string unique_name() {
  return "mavren-test-" + util::uuid_v4();
}

TEST(NamedEvent, SignalsBeforeAWaitCountOnce) {
  auto event = platform::NamedEvent::create(unique_name());
  ASSERT_TRUE(event) << event.error().log_text();
  EXPECT_EQ(event->wait(0ms), false);
  auto other = platform::NamedEvent::open(event->name());
  ASSERT_TRUE(other) << other.error().log_text();
  ASSERT_TRUE(other->set());
  ASSERT_TRUE(other->set());
  EXPECT_EQ(event->wait(5s), true);
  EXPECT_EQ(event->wait(0ms), false);  // auto-reset: both signals were one
  ASSERT_TRUE(other->set());
  // consume() takes the pending signal without a time-out argument; the second call finds nothing
  // left.
  EXPECT_TRUE(event->consume());
  EXPECT_FALSE(event->consume());
}

TEST(NamedEvent, AWaitEndsWhenAnotherThreadSignals) {
  auto event = platform::NamedEvent::create(unique_name());
  ASSERT_TRUE(event);
  std::thread signaller([name = event->name()] {
    // Gives the main thread time to start waiting. The result does not depend on it, since an
    // early signal is kept for the next wait.
    std::this_thread::sleep_for(50ms);
    auto opened = platform::NamedEvent::open(name);
    // A failed open is not reported here; it shows as the wait below running out.
    if (opened) (void)opened->set();
  });
  EXPECT_EQ(event->wait(10s), true);
  signaller.join();
}

TEST(NamedEvent, ALiveNameIsInUseAndADroppedOneIsGone) {
  const std::string name = unique_name();
  {
    auto event = platform::NamedEvent::create(name);
    ASSERT_TRUE(event);
    // The first event is still alive in this scope, so the same name must be refused.
    auto again = platform::NamedEvent::create(name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, util::ErrorCode::in_use);
  }
  auto opened = platform::NamedEvent::open(name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, util::ErrorCode::not_found);
  // The name is free again.
  EXPECT_TRUE(platform::NamedEvent::create(name));
}

TEST(NamedEvent, BadNamesAreRefused) {
  // One name is empty and the other has 201 characters; both create and open must refuse them.
  for (const std::string& bad : {std::string(), std::string(201, 'a')}) {
    auto event = platform::NamedEvent::create(bad);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().code, util::ErrorCode::invalid);
    EXPECT_FALSE(platform::NamedEvent::open(bad));
  }
}

TEST(NamedEvent, AMovedEventKeepsWorking) {
  auto event = platform::NamedEvent::create(unique_name());
  ASSERT_TRUE(event);
  // From here the name and the descriptor are read from the new object alone.
  platform::NamedEvent moved = std::move(*event);
  EXPECT_NE(moved.wait_fd(), -1);
  auto other = platform::NamedEvent::open(moved.name());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->wait_fd(), -1);  // only the creator waits
  ASSERT_TRUE(other->set());
  EXPECT_EQ(moved.wait(5s), true);
}

}  // namespace
