#pragma once

// Service discovery the test drives: it sees every browser made, sets their results and states,
// and answers resolves from a table. Deliveries go through the main queue like the real ones.

#include <map>
#include <memory>
#include <vector>

#include "platform/discovery/service_browser.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"

namespace kv::test {

class FakeServiceBrowser;
using LiveBrowsers = std::vector<FakeServiceBrowser*>;

class FakeServiceBrowser final : public ServiceBrowser {
  public:
    FakeServiceBrowser(Queue& main, std::string type, bool resolveTxt,
                       std::weak_ptr<LiveBrowsers> live)
        : type(std::move(type)), resolveTxt(resolveTxt), main_(main), live_(std::move(live)) {}
    ~FakeServiceBrowser() override {
        if (auto live = live_.lock()) std::erase(*live, this);
    }
    FakeServiceBrowser(const FakeServiceBrowser&) = delete;
    FakeServiceBrowser& operator=(const FakeServiceBrowser&) = delete;

    void start(ResultsHandler onResults, StateHandler onState) override {
        results_ = std::move(onResults);
        state_ = std::move(onState);
        started = true;
    }
    void cancel() override {
        cancelled = true;
        results_ = nullptr;
        state_ = nullptr;
    }

    // Both post to the main queue; dropped when the browser is cancelled or gone by then.
    void deliver(std::vector<BrowseResult> results) {
        std::weak_ptr<FakeServiceBrowser*> weak = self_;
        main_.post([weak, results = std::move(results)] {
            if (auto self = weak.lock(); self && *self && (*self)->results_)
                (*self)->results_(results);
        });
    }
    void setState(State state) {
        std::weak_ptr<FakeServiceBrowser*> weak = self_;
        main_.post([weak, state] {
            if (auto self = weak.lock(); self && *self && (*self)->state_) (*self)->state_(state);
        });
    }

    const std::string type;
    const bool resolveTxt;
    bool started = false;
    bool cancelled = false;

  private:
    Queue& main_;
    std::weak_ptr<LiveBrowsers> live_;
    ResultsHandler results_;
    StateHandler state_;
    Lifetime<FakeServiceBrowser> self_{this};
};

class FakeServiceDiscovery final : public ServiceDiscovery {
  public:
    explicit FakeServiceDiscovery(Queue& main) : main_(main) {}

    std::unique_ptr<ServiceBrowser> makeBrowser(const std::string& type, bool resolveTxt) override {
        auto browser = std::make_unique<FakeServiceBrowser>(main_, type, resolveTxt, live_);
        live_->push_back(browser.get());
        ++made;
        return browser;
    }

    // Answers from `resolvable` (by instance name); none for a name not there.
    void resolve(const ServiceEndpoint& endpoint,
                 std::function<void(std::optional<ResolvedService>)> done) override {
        resolved.push_back(endpoint);
        std::optional<ResolvedService> answer;
        if (auto it = resolvable.find(endpoint.name); it != resolvable.end()) answer = it->second;
        main_.post([done = std::move(done), answer] { done(answer); });
    }

    // The browsers their owners still hold, oldest first.
    const LiveBrowsers& live() const { return *live_; }
    // The newest live browser of a type; null when there is none.
    FakeServiceBrowser* latest(const std::string& type) const {
        for (auto it = live_->rbegin(); it != live_->rend(); ++it)
            if ((*it)->type == type) return *it;
        return nullptr;
    }

    int made = 0;
    std::map<std::string, ResolvedService> resolvable;
    std::vector<ServiceEndpoint> resolved;

  private:
    Queue& main_;
    std::shared_ptr<LiveBrowsers> live_ = std::make_shared<LiveBrowsers>();
};

// A found Korvaline instance with the given TXT record.
inline BrowseResult foundService(const std::string& name,
                                 std::optional<ServiceAdvertiser::TxtRecord> txt,
                                 const std::string& type = "_korvaline._tcp") {
    return BrowseResult{ServiceEndpoint{name, type, "local", 2, 0}, std::move(txt)};
}

}  // namespace kv::test
