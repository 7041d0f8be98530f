// Addresses and files handed to the desktop, on a private session bus: a fake file manager from
// python3-dbusmock, and Qt's URL handlers in place of the applications that would open them.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <filesystem>

#include "platform/workspace/workspace.h"
#include "support/pump.h"

namespace kv {
namespace {

// Serves as both the bus name and the interface name in the calls below.
const QString kFileManager = "org.freedesktop.FileManager1";
const QString kPath = "/org/freedesktop/FileManager1";

// Stands in for the applications the desktop would start for an address.
class Opened : public QObject {
    Q_OBJECT
  public:
    QStringList urls;
  public slots:
    // Has to be a slot, because QDesktopServices finds it by the name "open" through the
    // meta-object system. That is also why the class needs Q_OBJECT and the moc include at the
    // end.
    void open(const QUrl& url) { urls << url.toString(); }
};

// URL handlers are registered for the whole process, so this ties them to one test's scope. Only
// the listed schemes are caught.
struct Handlers {
    Opened opened;
    explicit Handlers(const QStringList& schemes) : schemes_(schemes) {
        for (const auto& s : schemes_) QDesktopServices::setUrlHandler(s, &opened, "open");
    }
    ~Handlers() {
        for (const auto& s : schemes_) QDesktopServices::unsetUrlHandler(s);
    }

  private:
    QStringList schemes_;
};

// Blocks until the call is answered or fails; a failure also comes back as a message, not as an
// exception.
QDBusMessage call(const QString& method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(kFileManager, kPath, kFileManager, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m);
}

// A file manager that remembers the items it was asked to show.
class FakeFileManager {
  public:
    // A started process is not yet on the bus, so the name is awaited before any method is added.
    // The outcome is kept in ok_ because gtest's fatal assertions can't be used in a constructor.
    FakeFileManager() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("/usr/bin/python3",
                       {"-m", "dbusmock", "--session", kFileManager, kPath, kFileManager});
        auto* bus = QDBusConnection::sessionBus().interface();
        ok_ = process_.waitForStarted(5000) &&
              test::pumpUntil([&] { return bus->isServiceRegistered(kFileManager).value(); });
        // The in and out arguments are D-Bus signatures, and code is the Python that the mock runs
        // when the method is called.
        auto add = [](const QString& name, const QString& in, const QString& out,
                      const QString& code) {
            auto m = QDBusMessage::createMethodCall(kFileManager, kPath,
                                                    "org.freedesktop.DBus.Mock", "AddMethod");
            m.setArguments({kFileManager, name, in, out, code});
            return QDBusConnection::sessionBus().call(m).type() == QDBusMessage::ReplyMessage;
        };
        // ShowItems takes a string array and a string, and keeps only the array. Items add up over
        // calls, so revealing the same file twice would show two entries. The getattr default
        // covers the time before the first call.
        ok_ = ok_ &&
              add("ShowItems", "ass", "",
                  "self.shown = getattr(self, 'shown', []) + list(args[0])") &&
              add("Shown", "", "as", "ret = getattr(self, 'shown', [])");
    }
    // The process ending and the bus dropping its name are separate events. A later test asserts
    // that the name is free, so both are awaited.
    ~FakeFileManager() {
        process_.terminate();
        process_.waitForFinished(5000);
        test::pumpUntil([] {
            return !QDBusConnection::sessionBus()
                        .interface()
                        ->isServiceRegistered(kFileManager)
                        .value();
        });
    }
    bool ok() const { return ok_; }
    QStringList shown() { return call("Shown").arguments().value(0).toStringList(); }

  private:
    QProcess process_;
    bool ok_ = false;
};

TEST(Workspace, OpenURLHandsOnlyAddressesThatParse) {
    Handlers handlers({"https", "settings"});
    workspace::openURL("https://korvaline.example/aiuto?pagina=1");
    workspace::openURL("settings://privacy/accessibility");
    workspace::openURL("non è un indirizzo");
    workspace::openURL("https://[::1");
    workspace::openURL("");
    // The last three inputs must add nothing. The list is compared without pumping events, so the
    // handlers must have run before openURL returned.
    EXPECT_EQ(handlers.opened.urls, (QStringList{"https://korvaline.example/aiuto?pagina=1",
                                                 "settings://privacy/accessibility"}));
}

TEST(Workspace, RevealSelectsTheExecutableInTheFileManager) {
    FakeFileManager fileManager;
    ASSERT_TRUE(fileManager.ok()) << "needs a session bus and python3-dbusmock";
    // Catches the fallback of opening the folder, which must not happen when the file manager
    // answers.
    Handlers handlers({"file"});
    workspace::revealAppInFinder();
    const QString self =
        QUrl::fromLocalFile(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe")))
            .toString();
    ASSERT_TRUE(test::pumpUntil([&] { return !fileManager.shown().isEmpty(); }));
    EXPECT_EQ(fileManager.shown(), QStringList{self});
    // The condition is never true, so this pumps events for the full 200 ms and gives a late
    // folder request time to arrive.
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(handlers.opened.urls.isEmpty());  // no folder as well
}

// The bus of this test has no file manager to start either.
TEST(Workspace, WithoutAFileManagerServiceTheFolderOpens) {
    // Checked first, so that a missing bus isn't mistaken for a missing file manager.
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    ASSERT_FALSE(
        QDBusConnection::sessionBus().interface()->isServiceRegistered(kFileManager).value());
    Handlers handlers({"file"});
    workspace::revealInFileManager("/usr/bin/env");
    ASSERT_TRUE(test::pumpUntil([&] { return !handlers.opened.urls.isEmpty(); }));
    EXPECT_EQ(handlers.opened.urls, QStringList{"file:///usr/bin"});
}

}  // namespace
}  // namespace kv

#include "workspace_test.moc"
