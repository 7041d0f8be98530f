#pragma once

// Advertisement through the Avahi daemon (libavahi-client), driven by the main thread's event
// loop. Without a daemon the service is remembered and announced once one appears; name
// conflicts are resolved by taking the next alternative name.

#include <memory>
#include <string>

#include "platform/discovery/service_advertiser.h"
#include "platform/runtime/queue.h"

namespace kv {

class SystemLog;

class AvahiAdvertiser final : public ServiceAdvertiser {
  public:
    // Main thread only; `main` is the main queue, `clock` dates Avahi's timeouts.
    AvahiAdvertiser(Queue& main, const Clock& clock, SystemLog& log);
    ~AvahiAdvertiser() override;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    void publish(const Service& service) override;
    void updateTxt(const TxtRecord& txt) override;
    void stop() override;

    // The daemon answers and the service (if any) is registered under this name.
    bool isRunning() const;
    // The name the service is announced under now (changes on a conflict).
    std::string currentName() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
