#include "app/screenshots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

namespace kv {

QImage saveScreenshot(QWidget& window, const char* name) {
    window.show();
    window.raise();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
    // The exposure arrives before the first paint has reached the X server.
    QCoreApplication::processEvents();
    QTest::qWait(50);
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    const QByteArray env = qgetenv("KV_SCREENSHOT_DIR");
    const QString dir =
        env.isEmpty() ? QStringLiteral(KV_DEFAULT_SCREENSHOT_DIR) : QString::fromLocal8Bit(env);
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(QDir(dir).filePath(QString::fromLatin1(name) + ".png")));
    return shot;
}

}  // namespace kv
