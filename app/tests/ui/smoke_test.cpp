/*
 * Checks that a QApplication exists and that ensure_resources() makes an embedded icon findable.
 */
#include <QApplication>
#include <QFile>
#include <gtest/gtest.h>

#include "assets/resources.h"

TEST(AppSkeleton, RunsInsideAnApplicationWithIconsEmbedded) {
  korvane::assets::ensure_resources();
  ASSERT_NE(QApplication::instance(), nullptr);
  EXPECT_TRUE(QFile::exists(":/icons/x.svg"));
}
