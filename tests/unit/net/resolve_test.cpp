/*
 * Checks name lookups against a DNS responder that each test sets up, and the parsing of resolver
 * timeouts. Resolver calls are posted to the worker's loop; the test thread waits for the posted
 * task and then, separately, for the callback that brings the result. Flags and counters that
 * callbacks change are atomic, as the test thread reads them. Use counts of a shared token show
 * when a callback has been destroyed.
 */
#include "net/resolve.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "net/address.h"
#include "net/dns_responder.h"
#include "net/loopback.h"
#include "net/worker_resolver.h"

namespace ferrowire::net {
namespace {

using testing::DnsResponder;
using namespace std::chrono_literals;

// Runs `f` on the worker's loop and waits for it.
template <class F>
void OnLoop(Worker& w, F f) {
  std::promise<void> done;
  // Capturing by reference works because OnLoop returns only after the task has run. Called from
  // the loop's own thread, it would wait forever.
  w.loop.postFromAnyThread([&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

// A worker running its loop, with a resolver that asks only `dns`.
struct Fixture {
  explicit Fixture(const DnsResponder& dns)
      : resolver(std::make_unique<WorkerResolver>(
            w.loop, ResolverOptions{.servers = dns.server(), .hostsFile = false})) {}
  ~Fixture() {
    // Resets the resolver on the loop while `loop` still exists: members are destroyed only after
    // this body, in reverse order.
    OnLoop(w, [&] { resolver.reset(); });
  }

  Result<Endpoints> resolve(const std::string& host, uint16_t port) {
    std::promise<Result<Endpoints>> out;
    // This wait ends once the lookup has started; the one below ends when its callback delivers
    // the result.
    OnLoop(w, [&] {
      auto r = resolver->get();
      ASSERT_TRUE(r) << r.error().text;
      (*r)->resolve(host, port, [&](Result<Endpoints> e) { out.set_value(std::move(e)); });
    });
    return out.get_future().get();
  }

  size_t running() {
    size_t n = 0;
    OnLoop(w, [&] { n = (*resolver->get())->running(); });
    return n;
  }

  // The order matters: `loop` and `resolver` both use `w`, so it is built first and destroyed
  // last.
  Worker w;
  testing::LoopThread loop{w};
  std::unique_ptr<WorkerResolver> resolver;
};

// Polls `cond` for up to ten seconds.
template <class F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Resolver, AddressesIPv4FirstWithThePortAndErrorTexts) {
  DnsResponder dns({{"dual.test", {{"192.0.2.1", "192.0.2.2"}, {"2001:db8::1", "2001:db8::2"}}},
                    {"six.test", {{}, {"2001:db8::6"}}}});
  Fixture f(dns);

  auto dual = f.resolve("dual.test", 8443);
  ASSERT_TRUE(dual) << dual.error().text;
  ASSERT_EQ(dual->size(), 4u);
  std::vector<std::string> v4, v6;
  // An IPv6 address among the first two would land in v4 and fail the comparison. The order within
  // a family is left open, hence the sorting.
  for (size_t i = 0; i < dual->size(); ++i) {
    const auto& ep = (*dual)[i];
    EXPECT_EQ(ep.port(), 8443);
    (i < 2 ? v4 : v6).push_back(ep.addressText());
  }
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));

  auto six = f.resolve("six.test", 1);
  ASSERT_TRUE(six) << six.error().text;
  ASSERT_EQ(six->size(), 1u);
  EXPECT_EQ(six->front().addressText(), "2001:db8::6");

  auto none = f.resolve("none.test", 80);
  // The error names the host alone, without port 80.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "lookup none.test: no such host");

  // Numeric hosts never reach the name server.
  size_t asked = dns.questions();
  auto numeric = f.resolve("127.0.0.1", 9);
  ASSERT_TRUE(numeric);
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ(EndpointText((*numeric)[0]), "127.0.0.1:9");
  EXPECT_EQ(dns.questions(), asked);
}

TEST(Resolver, AsksManyNamesAtOnce) {
  // The server answers only once 20 questions wait (or after 5 s): a
  // resolver that asks one at a time never gets there.
  constexpr size_t kLookups = 20;
  DnsResponder dns({{"slow.test", {{"192.0.2.7"}, {}}}}, kLookups);
  Fixture f(dns);
  std::atomic<size_t> ok{0}, failed{0};
  OnLoop(f.w, [&] {
    Resolver* r = *f.resolver->get();
    for (size_t i = 0; i < kLookups; ++i) {
      r->resolve("slow.test", 80, [&](Result<Endpoints> e) { ++(e && e->size() == 1 ? ok : failed); });
    }
  });
  // Counting failures too ends the wait early when a lookup fails; the next check then reports it.
  ASSERT_TRUE(Eventually([&] { return ok + failed == kLookups; }));
  EXPECT_EQ(ok, kLookups);
  // Lookups answered at the 5 s limit would succeed as well, so only this count proves that all 20
  // waited together.
  EXPECT_EQ(dns.mostHeld(), kLookups);
}

TEST(Resolver, AsksAgainWhenAnAnswerIsLost) {
  DnsResponder dns({{"lossy.test", {{"192.0.2.5"}, {}}}});
  dns.dropA(1);
  Worker w;
  // The short timeout brings the repeated question soon, well within the 10 s wait below. The
  // fixture does not set this option, so the parts are built by hand.
  WorkerResolver resolver(w.loop, {.servers = dns.server(), .hostsFile = false, .timeoutMs = 100});
  testing::LoopThread loop(w);
  std::promise<Result<Endpoints>> out;
  w.loop.postFromAnyThread([&] {
    (*resolver.get())->resolve("lossy.test", 80, [&](Result<Endpoints> e) { out.set_value(std::move(e)); });
  });
  auto got = out.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->front().addressText(), "192.0.2.5");
}

TEST(ParseResolvTimeouts, ReadsTheSystemResolversOptions) {
  struct Case {
    const char* conf;
    ResolvTimeouts want;
  };
  // Zero means the option was not given or not readable. Seconds become milliseconds and are held
  // to 1 to 30 s, attempts to 1 to 5: timeout:99 gives 30000, attempts:0 gives 1. A later line
  // overrides an earlier one, so 2 then 4 gives 4000. `options` must be the first word of its
  // line, though blanks may precede it.
  const Case cases[] = {
      {"nameserver 10.0.0.1\n", {0, 0}},
      {"options timeout:1 attempts:3\n", {1000, 3}},
      {"options ndots:2\noptions   timeout:7\n", {7000, 0}},
      {"options timeout:2\noptions timeout:4 attempts:1", {4000, 1}},
      {"options timeout:99 attempts:9\n", {30000, 5}},
      {"options timeout:0 attempts:0\n", {1000, 1}},
      {"options timeout:x attempts:-1 timeout:\n", {0, 0}},
      {"#options timeout:3\n  options\ttimeout:3\n", {3000, 0}},
      {"search options timeout:3\n", {0, 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseResolvTimeouts(c.conf);
    EXPECT_EQ(got.timeoutMs, c.want.timeoutMs) << c.conf;
    EXPECT_EQ(got.attempts, c.want.attempts) << c.conf;
  }
}

TEST(Resolver, CancelledLookupLetsGoAtOnceAndIgnoresTheLateAnswer) {
  // Answers come when two A questions wait: the cancelled one and a later one.
  DnsResponder dns({{"late.test", {{"192.0.2.8"}, {}}}}, 2);
  Fixture f(dns);
  // The callback holds a copy of the token: a count of 2 means it is still stored, 1 that it was
  // destroyed.
  auto token = std::make_shared<int>(0);
  std::atomic<bool> called{false};
  ResolveQuery q;
  OnLoop(f.w, [&] {
    q = (*f.resolver->get())->resolve("late.test", 80, [&, token](Result<Endpoints>) { called = true; });
  });
  // Cancel only after a question has reached the server, so that the lookup is really under way.
  ASSERT_TRUE(Eventually([&] { return dns.questions() >= 1; }));
  EXPECT_EQ(token.use_count(), 2);
  OnLoop(f.w, [&] { q.cancel(); });
  EXPECT_EQ(token.use_count(), 1);  // the callback is gone already

  auto second = f.resolve("late.test", 80);  // releases both answers
  ASSERT_TRUE(second) << second.error().text;
  // Waits until the cancelled lookup has ended too; checking `called` earlier could miss a late
  // call.
  ASSERT_TRUE(Eventually([&] { return f.running() == 0; }));
  EXPECT_FALSE(called);
  OnLoop(f.w, [&] { q.cancel(); });  // again, after the end: nothing
}

TEST(Resolver, EndingWithLookupsRunningCallsNothingAndFreesAll) {
  // With 1000 questions needed or 60 s to pass, the three lookups stay unanswered while the
  // resolver is destroyed.
  DnsResponder dns({{"never.test", {{"192.0.2.9"}, {}}}}, 1000, 60s);
  Fixture f(dns);
  auto token = std::make_shared<int>(0);
  std::atomic<bool> called{false};
  OnLoop(f.w, [&] {
    for (int i = 0; i < 3; ++i) {
      (*f.resolver->get())->resolve("never.test", 80, [&, token](Result<Endpoints>) { called = true; });
    }
  });
  ASSERT_TRUE(Eventually([&] { return dns.questions() >= 3; }));
  // Shows that running lookups do hold registrations, so that the zero below means they were
  // released.
  EXPECT_GT(f.w.loop.registered(), 0u);
  OnLoop(f.w, [&] { f.resolver.reset(); });
  EXPECT_FALSE(called);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(f.w.loop.registered(), 0u);
  f.resolver = std::make_unique<WorkerResolver>(f.w.loop);  // for the fixture's end
}

}  // namespace
}  // namespace ferrowire::net
