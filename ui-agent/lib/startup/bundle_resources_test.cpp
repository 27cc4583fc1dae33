/*
 * Lays out a complete resource folder in a temporary directory, spoils it in one way per case, and
 * compares the lines that unreadableBundleResources returns.
 */
#include <korvi-ui/startup/bundle_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImage>

#include <functional>
#include <vector>

#include <tolvkit/testing/temp_dir.h>

#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/qt_print.h>

namespace {

using tolvkit::testing::TempDir;

class BundleResourcesTest : public tolvmira::testing::GuiTest {
 protected:
  // Both style sheets, a list of "a" and "b c" (read as bc.png) with "d" for the style sheets, and their pictures.
  void lay() const {
    // An ASSERT here leaves this helper alone, so the caller has to check for a fatal failure
    // afterwards.
    ASSERT_TRUE(QDir(folder()).mkpath(QStringLiteral("images")));
    for (const char* sheet : {"agent.stylesheet", "component.business.stylesheet"}) {
      write(QString::fromLatin1(sheet), "== some.section ==\nQLabel { color: #505A64; }\n");
    }
    write(QStringLiteral("images.json"), R"({"images": ["a", "b c"], "tmp_images": ["d"]})");
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::gray);
    for (const char* name : {"a", "bc", "d"}) {
      ASSERT_TRUE(picture.save(path(QStringLiteral("images/") + QString::fromLatin1(name) + QStringLiteral(".png"))));
    }
  }

  QString folder() const { return QString::fromStdString(dir_.path()); }
  QString path(const QString& name) const { return folder() + QLatin1Char('/') + name; }
  void write(const QString& name, const QByteArray& content) const {
    QFile file(path(name));
    // Truncate replaces a file that an earlier case overwrote, so no old content is left behind.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
  }
  std::vector<QString> sheets() const {
    return {path(QStringLiteral("agent.stylesheet")), path(QStringLiteral("component.business.stylesheet"))};
  }

  TempDir dir_;
};

TEST_F(BundleResourcesTest, EachMissingOrUnreadableFileIsNamedOnceInReadingOrder) {
  // Builds the full expected line, so both the wording and the path are checked.
  const auto line = [this](const char* name) {
    return QStringLiteral("cannot read the resource ") + path(QString::fromLatin1(name));
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    QStringList expected;
  };
  // The lambdas are just stored here; each runs later, after a new layout.
  const Case cases[] = {
      {"everything in place", [] {}, {}},
      {"a missing style sheet",
       [&] { QFile::remove(path(QStringLiteral("agent.stylesheet"))); },
       {line("agent.stylesheet")}},
      {"a missing image list", [&] { QFile::remove(path(QStringLiteral("images.json"))); }, {line("images.json")}},
      {"an image list that is no JSON object",
       [&] { write(QStringLiteral("images.json"), "[\"a\"]"); },
       {line("images.json")}},
      {"a listed picture missing",
       [&] { QFile::remove(path(QStringLiteral("images/a.png"))); },
       {line("images/a.png")}},
      {"a style sheets' picture that is no image",
       [&] { write(QStringLiteral("images/d.png"), "not a picture"); },
       {line("images/d.png")}},
      {"a sheet and two pictures",
       [&] {
         // One file is taken from each group, which fixes the order of the lines: style sheets,
         // then "images", then "tmp_images". The entry "b c" is reported as bc.png, without its
         // space.
         QFile::remove(path(QStringLiteral("component.business.stylesheet")));
         QFile::remove(path(QStringLiteral("images/bc.png")));
         QFile::remove(path(QStringLiteral("images/d.png")));
       },
       {line("component.business.stylesheet"), line("images/bc.png"), line("images/d.png")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes every file again, so what an earlier case removed or damaged is back in place and
    // each case starts from a whole folder.
    lay();
    ASSERT_FALSE(HasFatalFailure());
    c.spoil();
    // Whole lists are compared, so a repeated line, an extra one or a wrong order fails too.
    EXPECT_EQ(korvi::ui::unreadableBundleResources(folder(), sheets()), c.expected);
  }
}

}  // namespace
