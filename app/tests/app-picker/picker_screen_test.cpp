// korvane-screens draws the model picker in each palette asked for.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(PickerScreens, PickerSheetIsAWindowSizedPng) {
    // The tool is looked for one directory above the test program. Without it the test is skipped,
    // not failed.
    const QString tool = QDir(QCoreApplication::applicationDirPath()).filePath("../korvane-screens");
    if (!QFile::exists(tool)) GTEST_SKIP() << "korvane-screens is not built: " << tool.toStdString();
    QTemporaryDir out;
    QProcess run;
    run.start(tool, {"--out", out.path(), "--palette", "light"});
    // False covers both a run longer than 90 seconds and a tool that could not be started.
    ASSERT_TRUE(run.waitForFinished(90000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const QImage image(QDir(out.path()).filePath("picker-light.png"));
    // A missing or unreadable file gives a null image.
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(1100, 740));
}

}  // namespace
