#pragma once

// The server role's settings window: the four switches, the trusted devices (each revocable), how
// the keys are kept, the privacy and support pages, the two permissions, the version and the
// switch to the client role. Every control acts at once; there is no apply step. Main thread
// only; the models outlive the view.

#include <QWidget>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kv {
class KorvalineServer;
class Permissions;
class Preferences;
class UserDefaults;
}  // namespace kv

namespace kv::app {

// The deployment's pages, read once from the user defaults (else ours) and kept.
std::string privacyPolicyURL(const UserDefaults& defaults);
std::string supportURL(const UserDefaults& defaults);

class PreferencesView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 460;

    struct Services {
        KorvalineServer& server;
        Preferences& prefs;
        Permissions& permissions;
        const UserDefaults& defaults;
        // Stores the client role and starts the program again in it.
        std::function<void()> switchToClient;
        // "1.0.0" when empty.
        std::string version;
        // The updater's section, made for this form; none leaves it out.
        std::function<QWidget*(QWidget* parent)> updateSection = {};
    };

    explicit PreferencesView(Services services, QWidget* parent = nullptr);

    QWidget* trustedList() const { return devices_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refreshDevices();
    void refreshPermissions();
    QWidget* permissionRow(const QString& title, QLabel*& granted, QPushButton*& ask);

    Services services_;
    QWidget* devices_;
    QVBoxLayout* deviceRows_;
    QLabel* screenGranted_ = nullptr;
    QPushButton* screenAsk_ = nullptr;
    QLabel* accessibilityGranted_ = nullptr;
    QPushButton* accessibilityAsk_ = nullptr;
    // A request made here waits for the permission's guidance, which this window then shows.
    bool awaitingGuidance_ = false;
};

}  // namespace kv::app
