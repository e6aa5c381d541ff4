// korvane-screens draws every sheet as a 1100 x 740 PNG.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(Screens, EverySheetIsAWindowSizedPng) {
    const QString tool = QDir(QCoreApplication::applicationDirPath()).filePath("../korvane-screens");
    // The path is taken relative to the test binary's own folder, so the working directory doesn't
    // matter. A build without the tool skips instead of failing.
    if (!QFile::exists(tool)) GTEST_SKIP() << "korvane-screens is not built: " << tool.toStdString();
    QTemporaryDir out;
    QProcess run;
    run.start(tool, {"--out", out.path(), "--palette", "slate", "--palette", "light"});
    // False covers both a tool that never started and one still running after 60 seconds.
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    for (const char* name : {"frame-slate.png", "activity-slate.png", "frame-light.png", "activity-light.png",
                             "kit-slate.png", "kit-light.png"}) {
        QImage image(QDir(out.path()).filePath(name));
        // A null image means the file is missing or can't be decoded, and either ends the test at
        // that sheet.
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(1100, 740)) << name;
    }
}

}  // namespace
