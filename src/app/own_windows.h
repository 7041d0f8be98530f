#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kv {

// This process's top-level windows as X window ids, followed as Qt creates and destroys their
// native windows, so the screen capture can leave them out of what it sends: the approval panel
// shows a pairing code that must reach the other device only through its own user's eyes.
// Create it on the main thread once the application object exists.
class OwnWindows final : public QObject {
  public:
    OwnWindows();
    ~OwnWindows() override;

    // Safe on any thread, also after this object is gone (it then lists nothing).
    std::function<std::vector<std::uint32_t>()> lister() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct List;
    std::shared_ptr<List> list_;
};

}  // namespace kv
