#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

// Widgets need a QApplication, and with it an X display: run under scripts/with-desktop.sh.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
