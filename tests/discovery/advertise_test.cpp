// The advertisement's replacement rules over a fake responder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "discovery/discovery.h"
#include "support/log_capture.h"

namespace qv {
namespace {

// Records every register and shutdown, and how many registrations are live at once.
class FakeResponder : public MdnsResponder {
 public:
  // Held through a shared_ptr by the responder, its registrations and the test, so the log can
  // still be read after the responder has been handed to setResponder and replaced.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<ServiceSpec> specs;
    int live = 0;
    // High-water mark of live, which is never lowered: it stays at 1 only if no registration ever
    // began while another was still up.
    int maxLive = 0;
    void note(std::string e) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(e));
    }
  };

  class Reg : public MdnsRegistration {
   public:
    Reg(std::shared_ptr<Shared> s, int id) : s_(std::move(s)), id_(id) {}
    ~Reg() override { shutdown(); }
    // Runs at most once per registration: the destructor calls it too, so an explicit shutdown
    // followed by destruction still logs one event and lowers live by one. done_ is read before
    // the lock is taken, so two threads must not shut down the same registration at once.
    void shutdown() override {
      if (done_) return;
      done_ = true;
      std::lock_guard<std::mutex> lock(s_->mu);
      --s_->live;
      s_->events.push_back("shutdown " + std::to_string(id_));
    }

   private:
    std::shared_ptr<Shared> s_;
    int id_;
    bool done_ = false;
  };

  // The spec is recorded before the failure check, so specs counts attempts, failed ones included.
  // failNext clears itself and fails a single call. A failed call takes no id, so the next success
  // continues the numbering without a gap.
  Result<std::unique_ptr<MdnsRegistration>> registerService(const ServiceSpec& service) override {
    std::lock_guard<std::mutex> lock(s->mu);
    s->specs.push_back(service);
    if (failNext) {
      failNext = false;
      s->events.push_back("register failed");
      return Error{"mdns: no network interface has an address"};
    }
    const int id = ++nextId;
    s->events.push_back("register " + std::to_string(id));
    // live is raised before the comparison, so the new registration counts itself: one started
    // while the old was still up would give 2.
    s->maxLive = std::max(s->maxLive, ++s->live);
    return std::unique_ptr<MdnsRegistration>(std::make_unique<Reg>(s, id));
  }

  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  bool failNext = false;
  int nextId = 0;
};

// A valid spec, passed to Advertiser as the function that supplies its service, and the base that
// the malformed cases below each spoil in one field.
ServiceSpec fixedSpec() {
  ServiceSpec s;
  s.instance = "Quorvel Host (desk)";
  s.type = kServiceType;
  s.domain = kServiceDomain;
  s.port = 50808;
  s.txt = {kServiceTxt};
  return s;
}

TEST(Advertiser, ReplacesTheOldRegistrationFirstAndWithdrawsOnce) {
  test_support::LogCapture logs;
  FakeResponder r;
  Advertiser a(r, fixedSpec);
  EXPECT_FALSE(a.registered());
  a.advertise();
  a.advertise();
  EXPECT_TRUE(a.registered());
  a.withdraw();
  a.withdraw();  // the tray's exit callback and the end of start-up both withdraw
  EXPECT_FALSE(a.registered());
  // The order is part of the check: "shutdown 1" has to come before "register 2", and the second
  // withdraw must add no event.
  EXPECT_EQ(r.s->events, (std::vector<std::string>{"register 1", "shutdown 1", "register 2",
                                                   "shutdown 2"}));
  EXPECT_TRUE(logs.take().empty());
}

TEST(Advertiser, FailureIsLoggedAndLeavesNoRegistration) {
  test_support::LogCapture logs;
  FakeResponder r;
  Advertiser a(r, fixedSpec);
  EXPECT_TRUE(a.advertise());
  // Set only after a first success, so that there is an old registration to lose.
  r.failNext = true;
  EXPECT_FALSE(a.advertise());  // the old one is shut down even though the new one fails
  EXPECT_FALSE(a.registered());
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{"mDNS registration failed (the phone may not "
                                      "auto-discover): mdns: no network interface has an "
                                      "address — phones can still connect by address; trying "
                                      "again when the network changes and every 10 minutes"}));
  a.withdraw();  // nothing to shut down
  EXPECT_TRUE(a.advertise());  // a later attempt succeeds
  EXPECT_TRUE(a.registered());
  // The withdraw after the failure leaves no trace between "register failed" and "register 2".
  EXPECT_EQ(r.s->events, (std::vector<std::string>{"register 1", "shutdown 1", "register failed",
                                                   "register 2"}));
}

TEST(Advertiser, DestroyingWithdraws) {
  FakeResponder r;
  {
    // The inner scope destroys the Advertiser while the responder and its log are still there to
    // be checked.
    Advertiser a(r, fixedSpec);
    a.advertise();
  }
  EXPECT_EQ(r.s->events, (std::vector<std::string>{"register 1", "shutdown 1"}));
}

// advertise from start-up and the watchdog, withdraw from the tray: never two at once.
TEST(Advertiser, ConcurrentCallersNeverHoldTwoRegistrations) {
  FakeResponder r;
  Advertiser a(r, fixedSpec);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread withdraws 40 times and advertises 160 times, shifted by its number: thread 0
        // withdraws at i = 0, 5, 10, thread 1 at i = 4, 9, 14.
        if ((i + t) % 5 == 0) {
          a.withdraw();
        } else {
          a.advertise();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A thread's last call may have been an advertise, so live is sure to be 0 only after this.
  a.withdraw();
  EXPECT_EQ(r.s->maxLive, 1);
  EXPECT_EQ(r.s->live, 0);
}

TEST(ProcessAdvertisement, RegistersTheHostAsItIsNamed) {
  struct Case {
    std::string host;
    int port;
    std::string instance;
  };
  for (const Case& c : {Case{"desk", 50808, "Quorvel Host (desk)"},
                        Case{"", 43117, "Quorvel Host ()"},
                        Case{"büro-pc", 50808, "Quorvel Host (büro-pc)"}}) {
    SCOPED_TRACE(c.host);
    processValues().hostName = c.host;
    processValues().listenPort = c.port;
    auto owned = std::make_unique<FakeResponder>();
    FakeResponder* r = owned.get();
    // Copied before the responder is moved away. Each case has its own responder, so ids start at
    // 1 again and specs holds one entry.
    auto shared = r->s;
    setResponder(std::move(owned));
    advertise();
    withdrawAdvertisement();
    withdrawAdvertisement();
    ASSERT_EQ(shared->specs.size(), 1u);
    const ServiceSpec& s = shared->specs[0];
    EXPECT_EQ(s.instance, c.instance);
    EXPECT_EQ(s.type, "_hsbtk._tcp");
    EXPECT_EQ(s.domain, "local.");
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.txt, (std::vector<std::string>{"os=linux"}));
    EXPECT_TRUE(s.interfaces.empty()) << "every up, multicast-capable interface";
    EXPECT_EQ(shared->events, (std::vector<std::string>{"register 1", "shutdown 1"}));
  }
}

TEST(ProcessAdvertisement, ReplacingTheResponderWithdrawsThroughTheOldOne) {
  auto first = std::make_unique<FakeResponder>();
  auto firstEvents = first->s;
  setResponder(std::move(first));
  processValues().hostName = "desk";
  processValues().listenPort = 50808;
  advertise();
  // No withdrawal is called here: the "shutdown 1" expected in the first log has to come from the
  // replacement itself.
  setResponder(std::make_unique<FakeResponder>());
  EXPECT_EQ(firstEvents->events, (std::vector<std::string>{"register 1", "shutdown 1"}));
}

// The real responder refuses a malformed service before it touches any network.
TEST(AvahiResponder, RefusesMalformedServices) {
  struct Case {
    const char* name;
    void (*edit)(ServiceSpec&);
    const char* error;
  };
  const Case cases[] = {
      {"empty instance", [](ServiceSpec& s) { s.instance.clear(); }, "mdns: empty instance name"},
      {"empty type", [](ServiceSpec& s) { s.type.clear(); }, "mdns: empty service type"},
      {"port 0", [](ServiceSpec& s) { s.port = 0; }, "mdns: bad port"},
      {"port out of range", [](ServiceSpec& s) { s.port = 65536; }, "mdns: bad port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSpec s = fixedSpec();
    c.edit(s);
    // Both implementations must refuse with the same text. Port 65536 is one past the largest
    // 16-bit port.
    std::unique_ptr<MdnsResponder> responders[] = {makeAvahiResponder(),
                                                   makeEmbeddedAvahiResponder()};
    for (auto& responder : responders) {
      auto made = responder->registerService(s);
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace qv
