#include "app/screenshots.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

namespace kv {

QString screenshotDir() {
    const QByteArray env = qgetenv("KV_SCREENSHOT_DIR");
    // Beside the binary, so each test folder of the build keeps its own pictures.
    const QString dir = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/screenshots"
                                      : QString::fromLocal8Bit(env);
    QDir().mkpath(dir);
    return dir;
}

QImage saveScreenshot(QWidget& window, const char* name) {
    window.show();
    window.raise();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
    // The exposure arrives before the first paint has reached the X server.
    QCoreApplication::processEvents();
    QTest::qWait(50);
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    EXPECT_TRUE(shot.save(QDir(screenshotDir()).filePath(QString::fromLatin1(name) + ".png")));
    return shot;
}

}  // namespace kv
