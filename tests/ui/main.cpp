// The UI tests need one QApplication for the whole run, made before any test.
// Offscreen unless told otherwise, so that listing the tests works without a
// display too. Each test process keeps its remembered choices in a folder of
// its own: tests run side by side, and what one remembers must not reach
// another. The window speaks Chinese, as it does by default, whatever the
// locale of the machine running the tests.
#include "jobs/base/translation.h"

#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    const QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
    QApplication application(argc, argv);
    cantora::jobs::use_language(cantora::jobs::Language::Chinese);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
