#include <gtest/gtest.h>

#include <QCoreApplication>

// Tests that need Qt's event loop find a QCoreApplication here.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
