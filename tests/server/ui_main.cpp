#include <gtest/gtest.h>

#include <QApplication>

// Widgets need a QApplication, and with it an X display: run under scripts/with-desktop.sh.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
