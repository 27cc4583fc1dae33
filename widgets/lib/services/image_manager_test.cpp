/*
 * Runs ImageManager objects of its own, not the singleton, on a temporary folder of plain coloured
 * images, so that one pixel's colour tells which file was served. The fixture points the
 * process-wide UIPathManager at that folder; a test then writes its list and images, calls
 * initialize and asks for images. Warnings are compared word for word through MessageCapture.
 */
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/ui_path_manager.h>
#include <tolvmira-qt/testing/gui_environment.h>
#include <tolvmira-qt/testing/message_capture.h>
#include <tolvmira-qt/testing/test_resources.h>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPixmap>

namespace {

using tolvmira::testing::MessageCapture;
using tolvmira::testing::writePlainImage;

// An image of one plain colour keeps it through smooth scaling, so centre() can be compared with
// these exactly.
const QColor kRed(0xe0, 0x20, 0x20);
const QColor kBlue(0x20, 0x40, 0xe0);
const QColor kGreen(0x20, 0xc0, 0x40);

// A resource folder of our own per test: "images.json" and the image files each test writes.
class ImageManagerTest : public tolvmira::testing::GuiTest {
 protected:
  // The paths are set before any initialize, which copies them and does not look again. The data
  // folder is left uncreated, so initialize has to make it.
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(folder_.isValid());
    ASSERT_TRUE(QDir(folder_.path()).mkpath(QStringLiteral("resources/images")));
    UIPathManager& paths = UIPathManager::getInstance();
    paths.setPath(QStringLiteral("resource_path"), resources());
    paths.setPath(QStringLiteral("user_data_path"), folder_.path() + QStringLiteral("/data"));
  }

  QString resources() const { return folder_.path() + QStringLiteral("/resources"); }
  QString image(QString const& file) const { return resources() + QStringLiteral("/images/") + file; }

  // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
  // test.
  void writeList(QByteArray const& json) {
    QFile list(resources() + QStringLiteral("/images.json"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
    list.write(json);
  }

  // Counts in the image's own pixels, so the pixel ratio does not move the point.
  static QColor centre(QPixmap const& pixmap) {
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
  }

  // Removed with its contents when the test object is destroyed, so no list or image reaches the
  // next test.
  QTemporaryDir folder_;
};

// A state is a quarter of its drawn size, times the DPI factor, times the pixel ratio, each step rounded
// (halves away from zero) before the next, and carries the ratio.
struct SizeCase {
  int fontDpi;
  int scaleFactor;
  int side64;  // pixels of a 64 x 64 image
  int side30;  // of a 30 x 30 one: 7.5 rounds to 8 before any factor
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << "font DPI " << c.fontDpi << " scale " << c.scaleFactor; }

class ImageSizeTest : public ImageManagerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ImageSizeTest, AStateIsAQuarterOfItsDrawnSizeTimesFactorAndRatio) {
  const SizeCase& c = GetParam();
  // Comes before initialize, because Eager scales there with the values DPIinfo holds.
  TOLVMIRA_RUN_AT(c.fontDpi, c.scaleFactor);
  writeList(R"({"images": ["icon", "odd"]})");
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("icon.png")), 64, kRed));
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("odd.png")), 30, kBlue));
  // A new object starts with an empty registry, so names listed by other tests cannot be found in
  // it.
  ImageManager images;
  images.initialize(ImageManager::Eager);
  const QPixmap icon = images.getImage(QStringLiteral("icon"), ImageManager::Normal);
  // QPixmap::size counts device pixels, which is why the expected side grows with the ratio.
  EXPECT_EQ(icon.size(), QSize(c.side64, c.side64));
  EXPECT_DOUBLE_EQ(icon.devicePixelRatio(), c.scaleFactor);
  EXPECT_EQ(centre(icon), kRed);
  const QPixmap odd = images.getImage(QStringLiteral("odd"), ImageManager::Normal);
  EXPECT_EQ(odd.size(), QSize(c.side30, c.side30));
  EXPECT_DOUBLE_EQ(odd.devicePixelRatio(), c.scaleFactor);
}

// 64 x 64 at ratio 2 is 32 x 32 pixels, 16 x 16 logical; at factor 1.5, 30 gives 12, not the 11 of 30 * 1.5 / 4.
INSTANTIATE_TEST_SUITE_P(Screens, ImageSizeTest,
                         ::testing::Values(SizeCase{72, 1, 16, 8}, SizeCase{72, 2, 32, 16}, SizeCase{108, 1, 24, 12}));

// The normal state is red and hover is blue, while click and disable have no file, so the colour
// shows whether the fallback was taken.
TEST_F(ImageManagerTest, AMissingStateWarnsAndGivesTheNormalOne) {
  writeList(R"({"images": ["x"]})");
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("x.png")), 64, kRed));
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("x_hover.png")), 64, kBlue));
  ImageManager images;
  images.initialize(ImageManager::Eager);
  // Started after initialize, so the log holds the messages of the lookups alone.
  MessageCapture log;
  EXPECT_EQ(centre(images.getImage(QStringLiteral("x"), ImageManager::Hover)), kBlue);
  EXPECT_TRUE(log.messages().isEmpty());
  EXPECT_EQ(centre(images.getImage(QStringLiteral("x"), ImageManager::Click)), kRed);
  // Type 2 is the value of Click and also the index of the "_click" name in an entry.
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot load pixmap \"x\" with type 2 [use default icon]")});
}

// The list decides, not the folder: unlisted.png exists but is not served. BT_Next misses bt_next
// because QMap compares QString keys with case.
TEST_F(ImageManagerTest, ANameNotListedOrDifferentlyCasedIsNullWithAWarning) {
  writeList(R"({"images": ["bt_next"]})");
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("bt_next.png")), 64, kRed));
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("unlisted.png")), 64, kRed));
  ImageManager images;
  images.initialize(ImageManager::Eager);
  MessageCapture log;
  EXPECT_TRUE(images.getImage(QStringLiteral("unlisted"), ImageManager::Normal).isNull());
  EXPECT_TRUE(images.getImage(QStringLiteral("BT_Next"), ImageManager::Normal).isNull());
  EXPECT_FALSE(images.getImage(QStringLiteral("bt_next"), ImageManager::Normal).isNull());
  // Three lookups but two messages: the listed name must stay silent.
  EXPECT_EQ(log.messages(), (QStringList{QStringLiteral("Cannot load pixmap \"unlisted\""),
                                         QStringLiteral("Cannot load pixmap \"BT_Next\"")}));
}

TEST_F(ImageManagerTest, AStyleSheetImageLosesItsSpacesAndIsWrittenAtAQuarterTimesTheFactor) {
  // A ratio of 2 makes a mistake visible: if it were applied, the side would be 48 and not 24.
  TOLVMIRA_RUN_AT(108, 2);
  // The list has a space in the name and the file on disk has none, since the space is removed
  // before either path is built.
  writeList(R"({"tmp_images": ["big arrow", "gone"]})");
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("bigarrow.png")), 64, kGreen));
  ImageManager images;
  // Lazy puts off registered images only; the copies for style sheets are written during
  // initialize under both types.
  images.initialize(ImageManager::Lazy);
  EXPECT_EQ(images.getTempImageFolder(), folder_.path() + QStringLiteral("/data/tmp_images"));
  const QImage written(folder_.path() + QStringLiteral("/data/tmp_images/tmp_bigarrow.png"));
  // 16 at factor 1.5, without the pixel ratio: a style sheet scales nothing itself.
  EXPECT_EQ(written.size(), QSize(24, 24));
  EXPECT_EQ(written.pixelColor(12, 12), kGreen);
  // A missing source leaves an empty file, and neither is registered as an image.
  EXPECT_EQ(QFile(folder_.path() + QStringLiteral("/data/tmp_images/tmp_gone.png")).size(), 0);
  MessageCapture log;
  EXPECT_TRUE(images.getImage(QStringLiteral("bigarrow"), ImageManager::Normal).isNull());
  EXPECT_EQ(log.messages().size(), 1);
}

TEST_F(ImageManagerTest, WithoutAListNothingIsRegisteredAndNothingSaidUntilAsked) {
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("icon.png")), 64, kRed));
  ImageManager images;
  MessageCapture log;
  images.initialize(ImageManager::Eager);
  EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join(QLatin1Char('\n')).toStdString();
  // The folder is set even without a list, so asking for it does not end the process.
  EXPECT_EQ(images.getImageFolder(), resources() + QStringLiteral("/images"));
  // icon.png is in the folder, but without a list no name leads to it.
  EXPECT_TRUE(images.getImage(QStringLiteral("icon"), ImageManager::Normal).isNull());
  EXPECT_EQ(log.messages(), QStringList{QStringLiteral("Cannot load pixmap \"icon\"")});
}

// Eager loads at initialize, Lazy at the first request: what the file holds then is what is shown.
struct LoadCase {
  ImageManager::InitializeType type;
  QColor shown;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << (c.type == ImageManager::Eager ? "Eager" : "Lazy"); }

class ImageLoadTimeTest : public ImageManagerTest, public ::testing::WithParamInterface<LoadCase> {};

// The file is red at initialize, blue before the first request and green before the second. Eager
// must show red both times and Lazy blue both times.
TEST_P(ImageLoadTimeTest, TheFileIsReadWhenTheTypeSays) {
  writeList(R"({"images": ["icon"]})");
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("icon.png")), 64, kRed));
  ImageManager images;
  images.initialize(GetParam().type);
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("icon.png")), 64, kBlue));
  // Under Lazy this request is the one that reads the file.
  EXPECT_EQ(centre(images.getImage(QStringLiteral("icon"), ImageManager::Normal)), GetParam().shown);
  // Loaded once: a later change of the file is not seen either way.
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("icon.png")), 64, kGreen));
  EXPECT_EQ(centre(images.getImage(QStringLiteral("icon"), ImageManager::Normal)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Types, ImageLoadTimeTest,
                         ::testing::Values(LoadCase{ImageManager::Eager, kRed}, LoadCase{ImageManager::Lazy, kBlue}));

// The failed request leaves loaded false, so lazyLoad does run again on the second one; it is the
// emptied names that stop it.
TEST_F(ImageManagerTest, ALazyImageFoundMissingStaysMissing) {
  writeList(R"({"images": ["late"]})");
  ImageManager images;
  images.initialize(ImageManager::Lazy);
  EXPECT_TRUE(images.getImage(QStringLiteral("late"), ImageManager::Normal).isNull());
  // The file appears only after the first request has failed.
  ASSERT_TRUE(writePlainImage(image(QStringLiteral("late.png")), 64, kRed));
  // The failed try emptied the state names, so the new file is still not read.
  EXPECT_TRUE(images.getImage(QStringLiteral("late"), ImageManager::Normal).isNull());
}

// A plain TEST is enough: the folder check ends the process before any path or file is used.
TEST(ImageManagerDeathTest, AFolderAskedForBeforeInitializeEndsTheProcess) {
  // This style runs the test program again for the child process instead of only forking, which
  // matters if Qt has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against what the child writes to its error output before it aborts.
  EXPECT_DEATH(ImageManager().getImageFolder(), "ImageManager is not initialized");
  EXPECT_DEATH(ImageManager().getTempImageFolder(), "ImageManager is not initialized");
}

}  // namespace
