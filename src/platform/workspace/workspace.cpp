/*
 * Hands addresses and files over to the desktop without reporting the outcome to the caller.
 * Revealing a file is an asynchronous D-Bus call, with opening the containing folder as the
 * fallback when the bus is missing or the call fails.
 */
#include "platform/workspace/workspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>
#include <system_error>

namespace kv::workspace {

namespace {

// A file manager that is started for the call may take a while; past this the folder opens.
constexpr int kShowItemsTimeoutMs = 5000;

void openFolderOf(const std::filesystem::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path())));
}

}  // namespace

void openURL(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // A bare word such as "readme" parses as a valid relative address, so the scheme is checked as
    // well.
    if (!url.isValid() || url.scheme().isEmpty()) return;
    QDesktopServices::openUrl(url);
}

void revealInFileManager(const std::filesystem::path& file) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolderOf(file);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file)).toString()} << QString();
    // The watcher has no parent and must outlive this function, so its handler deletes it. The
    // handler keeps its own copy of the path because the reply arrives later, through the event
    // loop.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs), nullptr);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [file](QDBusPendingCallWatcher* w) {
                         if (w->isError()) openFolderOf(file);
                         w->deleteLater();
                     });
}

void revealAppInFinder() {
    std::error_code error;
    // The link names the running executable. With the error code overload a failed read does not
    // throw, and nothing is shown.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) revealInFileManager(self);
}

}  // namespace kv::workspace
