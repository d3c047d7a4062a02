#include "hub/worker/admission.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/outbound.h"
#include "core/pair.h"

namespace {

using namespace std::chrono_literals;

// Whose new handshakes the worker's endpoint welcomes: the keys of the allowlist (from the
// file or for this run only) always, anyone else only while a pairing window is open.
TEST(AdmissionTest, WelcomesAllowlistedKeysAndAnyoneWhileAWindowIsOpen) {
  const EndpointId listed = SecretKey::generate().public_key();
  const EndpointId run_only = SecretKey::generate().public_key();
  const EndpointId stranger = SecretKey::generate().public_key();
  std::atomic<std::chrono::seconds> skew{0s};
  auto pair = PairState::create({listed.bytes}, {run_only.bytes}, "https://relay.test", true,
                                [&] { return std::chrono::steady_clock::now() + skew.load(); });
  pair->set_worker_id(SecretKey::generate().public_key().bytes);  // a window opens only once online
  const AuthHook hook(pair->allowlist(), pair);
  const auto welcome = hook.as_welcome();
  auto [tx, rx] = outbound::make();

  enum class Window { None, Open, PastDeadline };
  struct Row {
    Window window;
    const EndpointId* sender;
    bool welcomed;
  };
  const Row rows[] = {
      {Window::None, &listed, true},          {Window::None, &run_only, true},
      {Window::None, &stranger, false},       {Window::Open, &listed, true},
      {Window::Open, &stranger, true},        {Window::PastDeadline, &listed, true},
      {Window::PastDeadline, &stranger, false},
  };
  for (const auto& r : rows) {
    skew = 0s;
    if (r.window != Window::None) {
      ASSERT_TRUE(pair->arm(tx, 1, 60));
    }
    if (r.window == Window::PastDeadline) skew = 61s;
    const char* sender = r.sender == &listed ? "listed" : r.sender == &run_only ? "run-only" : "stranger";
    EXPECT_EQ(hook.welcomes(*r.sender), r.welcomed) << sender << ", window " << static_cast<int>(r.window);
    EXPECT_EQ(welcome(*r.sender), r.welcomed) << sender << ", window " << static_cast<int>(r.window);
    skew = 61s;
    pair->expire_if_due();  // closes any window before the next row
  }
}

}  // namespace
