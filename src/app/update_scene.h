#pragma once

// The self-updater in the application: one controller and one update window for the process,
// made on first use, and the pieces each role's tray menu and preferences window add.

class QMenu;
class QWidget;

namespace kv {
class KorvalineMacApp;

namespace updater {
class UpdateController;
class UpdateWindowController;
}  // namespace updater

updater::UpdateController& updateController(KorvalineMacApp& app);
updater::UpdateWindowController& updateWindow(KorvalineMacApp& app);
// Appends the update entry to a tray menu; it lives as long as the menu.
void addUpdateMenuItem(KorvalineMacApp& app, QMenu* menu);
// The "Aggiornamenti" section for a preferences form.
QWidget* makeUpdateSettingsSection(KorvalineMacApp& app, QWidget* parent);

}  // namespace kv
