/*
 * Checks how Assets splits requests between its built-in logos and an icon source, and that the
 * embedded artwork renders. The routing tests put a recording SpyIcons behind a local Assets, so
 * they see both the answer and whether the source was asked. The rendering tests go through
 * Assets::instance() and rasterise real files, and the last test covers svg::tinted().
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "assets/assets.h"
#include "assets/resources.h"
#include "assets/svg.h"

using namespace korvane;

namespace {

// An icon source that records what it was asked and answers from a script.
class SpyIcons : public IconSource {
 public:
  // Mutable because the overridden load() and list() are const yet have to record their calls.
  mutable std::vector<QString> loads, lists;
  bool fail = false;
  AssetBytes load(const QString& path) const override {
    loads.push_back(path);
    if (fail) return korv::fail("The icon source broke.");
    // The "spy:" prefix and the echoed path prove that the bytes came from this source and that
    // the path arrived unaltered.
    return std::optional<QByteArray>{"spy:" + path.toUtf8()};
  }
  AssetList list(const QString& prefix) const override {
    lists.push_back(prefix);
    if (fail) return korv::fail("The icon source broke.");
    std::vector<QString> all = {"icons/a.svg", "icons/b.svg"};
    std::vector<QString> out;
    for (auto& p : all) {
      if (p.startsWith(prefix)) out.push_back(p);
    }
    return out;
  }
};

// Despite the name, a pixel with any alpha above 0 is enough. Valid SVG that paints nothing within
// 16 by 16 pixels returns false.
bool draws_opaque_pixels(const QByteArray& svg) {
  QSvgRenderer r(svg);
  if (!r.isValid()) return false;
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  r.render(&p, QRectF(0, 0, 16, 16));
  // The painter has to finish before the image's pixels are read.
  p.end();
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) return true;
    }
  }
  return false;
}

}  // namespace

TEST(Assets, LoadServesLogosAndPassesEverythingElseOn) {
  struct Case {
    const char* path;
    enum { logo, nothing, passed } expect;
  };
  // "logos/" has 6 characters and ".svg" has 4, so a path needs at least 10 to hold both.
  // "logos/.sv" has 9 and is passed on, whereas "logos/.svg" has exactly 10 and counts as an
  // unknown logo: a successful result without a value, and the source is not asked.
  const Case cases[] = {
      {"logos/groq.svg", Case::logo},
      {"logos/deepseek-color.svg", Case::logo},
      {"logos/zai.svg", Case::logo},
      {"logos/.svg", Case::nothing},          // 10 bytes, empty name
      {"logos/nope.svg", Case::nothing},
      {"logos/Groq.svg", Case::nothing},      // exact comparison
      {"logos/groq.png", Case::passed},       // another ending
      {"logos/.sv", Case::passed},            // shorter than 10 bytes
      {"logos.svg", Case::passed},
      {"icons/pencil.svg", Case::passed},
      {"", Case::passed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new spy for each case, so the recorded loads belong to that path alone.
    SpyIcons spy;
    Assets assets(spy);
    auto got = assets.load(c.path);
    ASSERT_TRUE(got.ok());
    switch (c.expect) {
      case Case::logo:
        ASSERT_TRUE(got->has_value());
        EXPECT_TRUE((*got)->startsWith("<svg"));
        EXPECT_TRUE(spy.loads.empty());
        break;
      case Case::nothing:
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(spy.loads.empty());
        break;
      case Case::passed:
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, "spy:" + QByteArray(c.path));
        ASSERT_EQ(spy.loads.size(), 1u);
        EXPECT_EQ(spy.loads[0], c.path);
        break;
    }
  }
}

TEST(Assets, IconSourceFailuresPassThroughUnchanged) {
  SpyIcons spy;
  spy.fail = true;
  Assets assets(spy);
  auto loaded = assets.load("icons/x.svg");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "The icon source broke.");
  auto listed = assets.list("");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "The icon source broke.");
  // A logo never reaches the source, so it still loads.
  EXPECT_TRUE(assets.load("logos/xai.svg").ok());
}

TEST(Assets, ListGivesSourceEntriesThenLogosInTableOrder) {
  SpyIcons spy;
  Assets assets(spy);
  auto o = assets.list("logos/o");
  ASSERT_TRUE(o.ok());
  // The spy's entries start with "icons/" and drop out under this prefix, which leaves logos only.
  EXPECT_EQ(*o, (std::vector<QString>{"logos/ollama.svg", "logos/openai.svg", "logos/openrouter.svg"}));

  auto all = assets.list("");
  ASSERT_TRUE(all.ok());
  // The spy's 2 icons plus 32 logos make 34 entries, so logo i sits at index 2 + i. Adding or
  // removing a logo means changing this count.
  ASSERT_EQ(all->size(), 2u + 32u);
  EXPECT_EQ((*all)[0], "icons/a.svg");
  EXPECT_EQ((*all)[1], "icons/b.svg");
  for (std::size_t i = 0; i < LOGOS.size(); ++i) {
    EXPECT_EQ((*all)[2 + i], "logos/" + QString::fromUtf8(LOGOS[i].data(), LOGOS[i].size()) + ".svg");
  }
  EXPECT_EQ(LOGOS.front(), "alibabacloud-color");
  EXPECT_EQ(LOGOS.back(), "zai");
}

TEST(Assets, EveryLogoParsesAndDrawsAt16Px) {
  for (std::string_view name : LOGOS) {
    SCOPED_TRACE(std::string(name));
    const QString path = "logos/" + QString::fromUtf8(name.data(), name.size()) + ".svg";
    auto bytes = Assets::instance().load(path);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(bytes->has_value());
    EXPECT_TRUE(draws_opaque_pixels(**bytes));
  }
}

TEST(Assets, EveryEmbeddedIconParsesAndDrawsAt16Px) {
  auto listed = Assets::instance().list("icons/");
  ASSERT_TRUE(listed.ok());
  // Ties the listing to the build's icon count, so a missing icon is noticed and the loop below
  // cannot pass on an empty list.
  EXPECT_EQ(listed->size(), std::size_t(KORV_ICON_COUNT));
  for (const QString& path : *listed) {
    SCOPED_TRACE(path.toStdString());
    auto bytes = Assets::instance().load(path);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(bytes->has_value());
    EXPECT_TRUE(draws_opaque_pixels(**bytes));
  }
  // The names the screens use resolve.
  for (const char* name : {"pencil", "copy", "plug", "refresh-cw", "trash", "waypoints", "zap", "eye"}) {
    auto bytes = Assets::instance().load(QString("icons/") + name + ".svg");
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(bytes->has_value()) << name;
  }
  // An unknown icon gives a result without a value, not an error.
  EXPECT_FALSE(Assets::instance().load("icons/no-such-icon.svg")->has_value());
}

TEST(Assets, IconLicenceIsEmbeddedBesideTheIcons) {
  const QByteArray notice = icon_licence();
  EXPECT_TRUE(notice.contains("ISC License"));
  EXPECT_TRUE(notice.contains("Lucide"));
}

TEST(Assets, TintedIconsTakeTheAskedColour) {
  const QColor wanted(0x12, 0x9a, 0xef);
  const QImage image = svg::tinted("icons/square.svg", 48, wanted, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(image.isNull());
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Only fully opaque pixels are compared, because partly covered edge pixels can lose colour
      // precision through premultiplied alpha.
      if (c.alpha() == 255) {
        ++opaque;
        EXPECT_EQ(c.rgb(), wanted.rgb());
      }
    }
  }
  // Without this, an image with no opaque pixel would pass the loop unchecked.
  EXPECT_GT(opaque, 0);
  // A one-colour logo is tinted the same way; QtSvg alone would paint it black.
  const QImage logo = svg::tinted("logos/openai.svg", 16, wanted, 1.0).toImage();
  EXPECT_FALSE(logo.isNull());
  // An unknown path gives a null pixmap.
  EXPECT_TRUE(svg::tinted("icons/none.svg", 16, wanted, 1.0).isNull());
}
