#pragma once

// Tells the connection manager while a client window is in use, so that it looks for the
// selected computer (browsing, the cloud presence probe) only while somebody is looking: on when
// the window is shown with the application active or the application becomes active, off when
// it stops being active or the window goes. Each watcher counts once with the manager and sends
// off only after on. Main thread only.

#include <QObject>
#include <memory>

class QWidget;

namespace kv {
namespace client {
class ConnectionManager;
}

class WatchesMacPresence final : public QObject {
  public:
    // Watches `window` (its child from now on) for the manager.
    WatchesMacPresence(client::ConnectionManager& manager, QWidget* window);
    ~WatchesMacPresence() override;
    WatchesMacPresence(const WatchesMacPresence&) = delete;
    WatchesMacPresence& operator=(const WatchesMacPresence&) = delete;

    bool watching() const { return watching_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void wish(bool watch);

    std::weak_ptr<client::ConnectionManager*> manager_;
    QWidget* window_;
    bool watching_ = false;
};

}  // namespace kv
