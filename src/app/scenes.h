#pragma once

// The content of each role's windows and tray menu, declared on the application at its
// creation. Each function lives in a file of its own; a placeholder registers a window with its
// title and nothing in it until its content is built.

#include <QString>
#include <optional>

#include "app/app_delegate.h"

class QWidget;

namespace kv {
class KorvalineMacApp;

// An empty top-level window with its identifier (as object name) and title.
QWidget* makePlaceholderWindow(const char* id, const QString& title);

// "welcome": the role picker, in every role.
void declareWelcomeScene(KorvalineMacApp& app);
// Server role (and the settings window without a role): the tray menu and label, "status",
// "help" and the settings window.
void declareServerScenes(KorvalineMacApp& app);
// "remote-access", in every role.
void declareRemoteAccessScene(KorvalineMacApp& app);
// Client role: "client", "remote", the client's settings window, tray menu and label.
void declareClientScenes(KorvalineMacApp& app);
// Client role: the tray menu and its label, from declareClientScenes.
void declareClientTray(KorvalineMacApp& app);
// Client role: the settings window.
void declareClientSettingsScene(KorvalineMacApp& app);
// The client preferences over the application's models, for the settings window and the main
// window's preferences page.
QWidget* makeClientPreferences(KorvalineMacApp& app, QWidget* parent);
// Starts the updater with the role's session closure; nothing until the program has one.
void startUpdater(KorvalineMacApp& app, AppDelegate::ActiveSession activeSession);
// The install-helper run: its exit status when the command line asks for it, else nothing
// (and the application runs).
std::optional<int> runInstallHelperIfAsked(int argc, char** argv);
// Shows the onboarding window (once, at a server launch with a permission missing).
void showOnboarding(KorvalineMacApp& app);

}  // namespace kv
