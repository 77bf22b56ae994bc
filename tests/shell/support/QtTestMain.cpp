// Entry of the in-process shell tests: one QApplication on Qt's offscreen platform with the
// software Qt Quick renderer, for every test.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
