#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

// Windows need a QApplication, and with it an X display: run under scripts/with-desktop.sh. The
// program's texts are Italian whatever the machine's locale.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
    return RUN_ALL_TESTS();
}
