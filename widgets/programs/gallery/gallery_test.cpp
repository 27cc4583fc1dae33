#include <tolvkit/process/sub_process.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using tolvmira::testing::GuiEnvironment;

// The gallery program, started on the harness's display, grabbing one page into the artifact folder.
class GalleryTest : public tolvmira::testing::GuiTest {
 protected:
  QImage grabPage(const std::string& page, int fontDpi) {
    const QString file = GuiEnvironment::get().artifactFolder() +
                         QStringLiteral("/gallery-%1-%2.png").arg(QString::fromStdString(page)).arg(fontDpi);
    QFile::remove(file);
    QTemporaryDir resources;
    tolvkit::process::SubProcess gallery(
        std::vector<std::string>{TOLVMIRA_GALLERY_PROGRAM, "--page", page, "--dpi", std::to_string(fontDpi),
                                 "--resources", resources.path().toStdString(), "--screenshot", file.toStdString()});
    gallery.keepEnv(true);
    const int status = gallery.call();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page << ": wait status " << status;
    return QImage(file);
  }

  // How many pixels of `image` have exactly `colour`.
  static int pixelsOf(const QImage& image, const QColor& colour) {
    const QRgb wanted = colour.rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xffffff) == (wanted & 0xffffff);
    }
    return count;
  }
};

// Every page the gallery lists (each part of the library adds its own) is grabbed, at the larger factor.
TEST_F(GalleryTest, EveryListedPageIsGrabbed) {
  QTemporaryDir scratch;
  const std::string out = (scratch.path() + QStringLiteral("/pages.txt")).toStdString();
  tolvkit::process::SubProcess gallery(std::vector<std::string>{TOLVMIRA_GALLERY_PROGRAM, "--list-pages"});
  gallery.setStdOutput(out, 0);
  ASSERT_EQ(gallery.call(), 0);
  QFile list(QString::fromStdString(out));
  ASSERT_TRUE(list.open(QIODevice::ReadOnly));
  const QStringList pages = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const char* page : {"images", "styles", "file-types", "labels", "buttons", "mask", "box-shadow", "footbar",
                           "sheet", "message-sheet", "input-sheet", "countdown-box", "paging", "combo-boxes", "tree",
                           "table", "date-selector", "browser"})
    EXPECT_TRUE(pages.contains(QString::fromLatin1(page)));
  for (const QString& page : pages) {
    const QImage grab = grabPage(page.toStdString(), 108);
    EXPECT_GT(grab.width(), 50) << page.toStdString();
    EXPECT_GT(grab.height(), 50) << page.toStdString();
  }
}

// Every image name in every state shows as a square of its own colour, a quarter of its drawn side times the
// DPI factor.
TEST_F(GalleryTest, TheImagesPageShowsEveryStateAtItsSize) {
  for (const int fontDpi : {72, 108}) {
    const QImage page = grabPage("images", fontDpi);
    ASSERT_FALSE(page.isNull()) << fontDpi;
    const int side = tolvmira::testing::kDrawnImageSide / 4 * fontDpi / 72;
    for (const QString& name : tolvmira::testing::libraryImageNames()) {
      for (int state = ImageManager::Normal; state <= ImageManager::Disable; ++state) {
        const QColor colour = tolvmira::testing::imageColour(name, static_cast<ImageManager::ImageType>(state));
        EXPECT_EQ(pixelsOf(page, colour), side * side) << name.toStdString() << " state " << state << " at " << fontDpi;
      }
    }
  }
}

// The style sections reach the widgets: each button and the label and line edit fill with their section's
// background colour (counted away from the text).
TEST_F(GalleryTest, TheStylesPageShowsTheSectionsColours) {
  const QImage page = grabPage("styles", 72);
  ASSERT_FALSE(page.isNull());
  for (const char* section : {"component.default_button", "component.apply_button", "component.cancel_button",
                              "component.red_button", "component.label", "component.lineedit"}) {
    const QColor background = tolvmira::testing::sectionBackground(QString::fromLatin1(section));
    ASSERT_TRUE(background.isValid()) << section;
    EXPECT_GT(pixelsOf(page, background), 500) << section;
  }
}

TEST_F(GalleryTest, AnUnknownPageIsRefused) {
  tolvkit::process::SubProcess gallery(
      std::vector<std::string>{TOLVMIRA_GALLERY_PROGRAM, "--page", "none", "--screenshot", "/nonexistent/x.png"});
  gallery.keepEnv(true);
  gallery.setStdError("/dev/null", 0);
  const int status = gallery.call();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

}  // namespace
