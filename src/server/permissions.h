#pragma once

// Whether this session lets Korvaline see and drive the desktop. X11 asks no one: the screen can
// be read by any client of the display, input goes through the XTEST extension when the server
// has it, and focused text fields are read over the accessibility (AT-SPI) bus when one runs.
// A request therefore checks again and, when something is still missing, explains what to do.
// Main thread only.

#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "platform/permissions/permission_probe.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/queue.h"
#include "server/session_services.h"

namespace kv {

class Permissions : public QObject, public PermissionState {
    Q_OBJECT
    Q_PROPERTY(bool screenRecording READ screenRecording NOTIFY screenRecordingChanged)
    Q_PROPERTY(bool accessibility READ accessibility NOTIFY accessibilityChanged)
    Q_PROPERTY(bool canPostEvents READ canPostEvents NOTIFY canPostEventsChanged)

  public:
    static constexpr const char* kLogFile = "permissions.log";
    // How long a screen-capture request waits before it explains what is missing.
    static constexpr Duration kGuidanceDelay = std::chrono::milliseconds(1500);

    // Reads every value once, showing nothing to the user.
    Permissions(std::unique_ptr<PermissionProbe> probe, Scheduler& scheduler,
                QObject* parent = nullptr);
    ~Permissions() override;

    // The screen can be captured.
    bool screenRecording() const override { return screenRecording_; }
    // Focused text fields and their content can be read (the accessibility bus answers).
    bool accessibility() const override { return accessibility_; }
    // Input events can be posted (XTEST).
    bool canPostEvents() const override { return canPostEvents_; }

    // Reads every value again; observers hear only of values that changed.
    void refresh() override;
    // Checks screen capture now and logs it; a follow-up on the main queue checks again and,
    // when capture still fails, emits guidance 1.5 s later.
    void requestScreenCapture();
    // Checks the accessibility bus and XTEST, logs both, refreshes, and emits guidance for what
    // is missing.
    void requestAccessibility();

    // What the user can do about a missing permission, in Italian.
    static const QString kScreenGuidance;
    static const QString kAccessibilityGuidance;
    static const QString kInputGuidance;

  signals:
    void screenRecordingChanged(bool value);
    void accessibilityChanged(bool value);
    void canPostEventsChanged(bool value);
    // Takes the place of a system permission prompt, which X11 does not have.
    void guidance(const QString& text);

  private:
    void followUpScreenCapture();

    std::unique_ptr<PermissionProbe> probe_;
    Scheduler& scheduler_;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    bool canPostEvents_ = false;
    Lifetime<Permissions> self_{this};
};

}  // namespace kv
