#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kv {

// SIGTERM and SIGINT as an ordinary quit on the main thread: the handler only writes a byte to a
// pipe the event loop watches, so the quit runs where it may touch the models. One per process.
class QuitSignals final : public QObject {
  public:
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    std::function<void()> quit_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kv
