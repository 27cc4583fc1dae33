/*
 * Exercises the help window, the text browser it shows and the image downloads against a local
 * HTTP server. The fixture points the lookup setting and TMPDIR at its own server and folders, so
 * that requests, files and search paths can be compared exactly. Tests either let replies come or
 * hold them at the server, which puts a time-out, a repeated page or a late image at a known
 * point. Replies arrive through the event loop, so results are waited for with qWaitFor before
 * they are compared.
 */
#include <tolvmira-qt/browser/browser_window.h>
#include <tolvmira-qt/browser/help_window.h>
#include <tolvmira-qt/browser/html_text_browser.h>
#include <tolvmira-qt/browser/image_downloader.h>
#include <tolvmira-qt/testing/local_http_server.h>
#include <tolvmira-qt/testing/qt_print.h>
#include <tolvmira-qt/testing/shown_window.h>
#include <tolvmira-qt/testing/styled_gui_test.h>

#include <gtest/gtest.h>

#include <tolvkit/testing/machine_needs.h>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QImage>
#include <QtGui/QTextDocument>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

using tolvmira::testing::LocalHttpServer;

// A help server on an ephemeral port, named by the lookup setting; the temporary folder (TMPDIR) and the
// help files live in folders of the test.
class BrowserTest : public tolvmira::testing::StyledGuiTest {
 protected:
  void SetUp() override {
    StyledGuiTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    // Made once the application (and its event loop) exists.
    serverPtr = std::make_unique<LocalHttpServer>();
    ASSERT_TRUE(server().isListening());
    ASSERT_TRUE(temporary.isValid());
    ASSERT_TRUE(helpRoot.isValid());
    // The result is null if the variable is not set, but only empty if it is set to nothing.
    // TearDown uses that difference to choose between removing the variable and restoring it.
    savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temporary.path().toLocal8Bit());
    // The image folder is derived from QDir::tempPath, so the tests can inspect their own folder
    // only if Qt follows the changed variable.
    ASSERT_EQ(QDir::tempPath(), temporary.path());
    // A help window reads this setting while it is being constructed, so it must be in place
    // before a test makes one.
    QSettings().setValue(QStringLiteral("help_lookup_server"), server().origin());
    // Both languages get a file of the same name with different words, which shows from the text
    // alone which folder the fallback used.
    writeHelpFile(QStringLiteral("enu"), QStringLiteral("start.html"), "<p>help from disk</p>");
    writeHelpFile(QStringLiteral("ger"), QStringLiteral("start.html"), "<p>Hilfe von der Platte</p>");
  }
  void TearDown() override {
    // QSettings keeps its values beyond this test, so the entry would otherwise go on naming a
    // server that no longer exists.
    QSettings().remove(QStringLiteral("help_lookup_server"));
    if (savedTmp.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmp);
    }
  }

  // Writes to the help root, then the language, then the name, which is where the fallback looks.
  // The language is therefore the service's code, "ger" and not "deu".
  void writeHelpFile(const QString& lang, const QString& name, const char* text) {
    ASSERT_TRUE(QDir(helpRoot.path()).mkpath(lang));
    QFile file(helpRoot.path() + QLatin1Char('/') + lang + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  // The language is given as the application knows it, such as "sve" or "deu"; the window's
  // constructor maps it. The version keeps the default of HelpContext unless a test sets it.
  HelpContext context(const char* lang, const char* link = "start.html") const {
    HelpContext made;
    made.lang = QString::fromLatin1(lang);
    made.localHelpRoot = helpRoot.path();
    made.link = QString::fromLatin1(link);
    made.section = QStringLiteral("backup");
    return made;
  }

  // Compares the whole plain text, so leftovers of another page count as a failure. Gives false
  // when qWaitFor reaches its time limit.
  static bool shows(BrowserWindow& window, const char* text) {
    return QTest::qWaitFor([&] { return window.browser()->toPlainText() == QString::fromUtf8(text); });
  }

  // A page whose images are fetched from the server's "/img/" folder.
  QString pageWithImages(const QString& images) const {
    // The base address ends in a slash because the browser joins it to each src by plain
    // concatenation: "/img/" and "sub/b.png" make "/img/sub/b.png".
    return QStringLiteral("<html><head><base href=\"") + server().origin() + QStringLiteral("/img/\"></head><body>") +
           images + QStringLiteral("<p>pictures</p></body></html>");
  }

  LocalHttpServer& server() const { return *serverPtr; }

  std::unique_ptr<LocalHttpServer> serverPtr;
  QTemporaryDir temporary;
  QTemporaryDir helpRoot;
  QByteArray savedTmp;
};

// Three codes are renamed, eight languages without help become "enu", and the remaining samples
// pass through unchanged. The comparison is case-sensitive, which is why "Sve" and "DEU" stay as
// they are, and an empty code stays empty.
TEST(HelpLanguageTest, TheServiceIsAskedInItsOwnCodes) {
  const std::pair<const char*, const char*> codes[] = {
      {"deu", "ger"}, {"esn", "spn"}, {"fra", "fre"}, {"dan", "enu"}, {"sve", "enu"}, {"hun", "enu"},
      {"trk", "enu"}, {"nor", "enu"}, {"ptg", "enu"}, {"ptb", "enu"}, {"tha", "enu"}, {"enu", "enu"},
      {"jpn", "jpn"}, {"Sve", "Sve"}, {"DEU", "DEU"}, {"", ""},
  };
  for (const auto& [lang, code] : codes) {
    EXPECT_EQ(HelpWindow::helpLanguage(QString::fromLatin1(lang)), QString::fromLatin1(code)) << lang;
  }
}

TEST_F(BrowserTest, TheLookupAsksForTheTopicInOrder) {
  // The reply is registered under the path alone and answers requests that carry a query as well.
  server().setReply(QStringLiteral("/cgi/knowledgebase/"), 200, "<p>online help</p>");
  const std::pair<const char*, const char*> langs[] = {{"sve", "enu"}, {"deu", "ger"}};
  for (const auto& [lang, asked] : langs) {
    SCOPED_TRACE(lang);
    HelpContext topic = context(lang);
    topic.version = QStringLiteral("2.1");
    HelpWindow window(topic, nullptr);
    ASSERT_TRUE(shows(window, "online help"));
    // The request is compared as one string, so the order of the query items matters as much as
    // their values.
    EXPECT_EQ(server().requests().back(),
              QStringLiteral("/cgi/knowledgebase/?action=findHelpFile&section=backup&lang=%1&link=start.html"
                             "&unique=tolvern_utility_help&version=2.1")
                  .arg(QString::fromLatin1(asked)));
    // fallbackOffline sets this path, so an empty one shows that the page came from the server.
    EXPECT_TRUE(window.offlineHelpPath().isEmpty());
    EXPECT_TRUE(window.isModal());
  }
  // The strings of a default context are null, and QUrlQuery writes a null value as the bare key:
  // "section" without an equals sign. The version is the exception, with its default of 1.0.
  EXPECT_EQ(HelpWindow::lookupAddress(QStringLiteral("https://kb.korvi.example"), HelpContext()).toString(),
            QStringLiteral("https://kb.korvi.example/cgi/knowledgebase/"
                           "?action=findHelpFile&section&lang&link&unique=tolvern_utility_help&version=1.0"));
}

TEST_F(BrowserTest, AFailedLookupShowsTheHelpFileFromDisk) {
  struct Case {
    const char* name;
    const char* lang;
    const char* link;
    bool timeout;
    const char* shown;
  };
  const Case cases[] = {
      {"a server error", "sve", "start.html", false, "help from disk"},
      {"a server error in German", "deu", "start.html", false, "Hilfe von der Platte"},
      {"the time-out", "sve", "start.html", true, "help from disk"},
      {"a missing help file", "sve", "missing.html", false, ""},
  };
  // This reply serves the cases without a time-out; the held requests of the time-out case are
  // ended by the abort instead.
  server().setReply(QStringLiteral("/cgi/knowledgebase/"), 500, "<p>broken</p>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().setHolding(c.timeout);
    HelpWindow window(context(c.lang, c.link), nullptr);
    if (c.timeout) {
      // The constructor's request waits at the server; a lowered time-out aborts it and the reload's.
      window.setQueryTimeout(100);
      // Each query connects its reply to sigAbortRequest, so the one timer ends the constructor's
      // request together with this one.
      window.reload();
    }
    // The fallback sets the path before it tries the file, so this also holds for the missing
    // file. Path and text are set in one call, which is why the text needs no wait of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.offlineHelpPath().isEmpty(); }));
    const QString folder =
        helpRoot.path() + QLatin1Char('/') + QString::fromLatin1(c.lang == std::string("deu") ? "ger" : "enu");
    EXPECT_EQ(window.offlineHelpPath(), folder);
    EXPECT_EQ(window.browser()->searchPaths(), QStringList{folder});
    EXPECT_EQ(window.browser()->toPlainText(), QString::fromUtf8(c.shown));
    // Held requests are let go within the case, so that the next window starts with a server that
    // answers.
    server().setHolding(false);
    server().releaseHeld();
  }
}

// The page names a.png twice, an image in a subfolder and one the server has no reply for. Each
// distinct src must lead to one request, including the one that fails.
TEST_F(BrowserTest, APageFetchesEachImageOnceIntoThePrivateFolder) {
  server().setReply(QStringLiteral("/img/a.png"), 200, "first image");
  server().setReply(QStringLiteral("/img/sub/b.png"), 200, "second image");
  HtmlTextBrowser browser(nullptr);
  const QStringList before = browser.searchPaths();
  browser.setText(
      pageWithImages(QStringLiteral("<img src=\"a.png\"><img width=3 src=\"sub/b.png\"><img src=\"a.png\">"
                                    "<img src=\"gone.png\">")));
  // Images leave placeholder characters in the plain text, so only its end is compared. The words
  // are there at once, before a download has finished.
  EXPECT_TRUE(browser.toPlainText().endsWith(QStringLiteral("pictures")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return browser.pendingDownloads() == 0; }));
  EXPECT_EQ(server().requestsFor(QStringLiteral("/img/a.png")), 1);
  EXPECT_EQ(server().requestsFor(QStringLiteral("/img/sub/b.png")), 1);
  EXPECT_EQ(server().requestsFor(QStringLiteral("/img/gone.png")), 1);
  const QString folder = HtmlTextBrowser::imageFolder();
  EXPECT_EQ(folder, temporary.path() + QStringLiteral("/tolvern_help/image"));
  const auto read = [](const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
  };
  EXPECT_EQ(read(folder + QStringLiteral("/a.png")), QByteArray("first image"));
  EXPECT_EQ(read(folder + QStringLiteral("/b.png")), QByteArray("second image")) << "named after the last slash";
  EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/gone.png"))) << "a failed image is not written";
  // The image folder goes in front of the earlier paths, so it is searched first and the others
  // still work.
  EXPECT_EQ(browser.searchPaths(), QStringList{folder} + before);
  for (const QString& made : {temporary.path() + QStringLiteral("/tolvern_help"), folder}) {
    struct stat info {};
    // lstat does not follow links, so the mode belongs to the entry at this name and not to
    // something it points to.
    ASSERT_EQ(::lstat(QFile::encodeName(made).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made.toStdString();
  }
  // Finished downloaders are removed with deleteLater, so they can outlive the moment the pending
  // count reaches zero. The first test avoids a wait when they are already gone.
  EXPECT_TRUE(browser.findChildren<ImageDownloader*>().isEmpty() ||
              QTest::qWaitFor([&] { return browser.findChildren<ImageDownloader*>().isEmpty(); }));
}

// The pages leave setText early for different reasons: text that Qt does not take as rich, no base
// mark, and a base address without its closing quote. In each case the text is shown before a
// folder is made.
TEST_F(BrowserTest, PagesWithoutABaseOrMarkupFetchNothing) {
  const std::pair<const char*, QString> pages[] = {
      {"plain text", QStringLiteral("just words, <no> markup")},
      {"no base element", QStringLiteral("<html><body><img src=\"a.png\"><p>x</p></body></html>")},
      {"an unclosed base address", QStringLiteral("<html><p>y</p><base href=\"http://x/></html>")},
  };
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    HtmlTextBrowser browser(nullptr);
    const QStringList before = browser.searchPaths();
    browser.setText(page);
    EXPECT_EQ(browser.pendingDownloads(), 0u);
    EXPECT_EQ(browser.searchPaths(), before);
    // Hidden entries are included in the filter, so a file starting with a dot would be noticed
    // too.
    EXPECT_TRUE(QDir(temporary.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_FALSE(browser.toPlainText().isEmpty());
  }
  EXPECT_TRUE(server().requests().isEmpty());
}

// Another local user could plant the shared folder's name first; nothing is then written through it.
TEST_F(BrowserTest, AFolderThatIsNotTheUsersOwnKeepsTheImagesOut) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // planting another user's folder
  server().setReply(QStringLiteral("/img/a.png"), 200, "image");
  const QString help = temporary.path() + QStringLiteral("/tolvern_help");
  struct Case {
    const char* name;
    // Receives a separate folder to use as the target of a link. That folder must still be empty
    // after the page was shown.
    std::function<void(const QString& elsewhere)> plant;
    // True where the help folder is a real one with another owner; its mode 0777 must then not
    // have become 0700.
    bool othersFolder;
  };
  const Case cases[] = {
      {"a link in place of the help folder",
       [&](const QString& elsewhere) { ASSERT_TRUE(QFile::link(elsewhere, help)); }, false},
      {"a link in place of the image folder",
       [&](const QString& elsewhere) {
         // The help folder itself is accepted in this case, so the refusal has to come from the
         // second makePrivateFolder call, which will not open "image" through a link.
         ASSERT_TRUE(QDir().mkpath(help));
         ASSERT_TRUE(QFile::link(elsewhere, help + QStringLiteral("/image")));
       },
       false},
      {"another user's help folder",
       [&](const QString& elsewhere) {
         ASSERT_TRUE(QDir().mkpath(help));
         // The owner becomes uid 65534, which differs from the test's effective uid, so
         // makePrivateFolder stops before it changes the mode.
         ASSERT_EQ(::chown(QFile::encodeName(help).constData(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(QFile::encodeName(help).constData(), 0777), 0);
         ASSERT_TRUE(QFile::link(elsewhere, help + QStringLiteral("/image")));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(QDir(help).removeRecursively() || !QFileInfo::exists(help));
    // The previous case's target folder is gone by now, so a link left at this name points nowhere
    // and exists() reports nothing. remove() takes away the link itself.
    QFile::remove(help);
    c.plant(elsewhere.path());
    HtmlTextBrowser browser(nullptr);
    const QStringList before = browser.searchPaths();
    browser.setText(pageWithImages(QStringLiteral("<img src=\"a.png\">")));
    EXPECT_TRUE(browser.toPlainText().endsWith(QStringLiteral("pictures")));
    // Both folders are asked for before the scan for images, so a refusal leaves no downloader
    // behind and the search paths as they were.
    EXPECT_EQ(browser.pendingDownloads(), 0u);
    EXPECT_EQ(browser.searchPaths(), before);
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(help).constData(), &info), 0);
    if (c.othersFolder) {
      EXPECT_NE(info.st_mode & 0777, 0700u) << "another user's folder is left as it is";
    }
  }
  EXPECT_EQ(server().requestsFor(QStringLiteral("/img/a.png")), 0);
}

// The same page shown again while its image is still on the way: one request, and every downloader goes.
TEST_F(BrowserTest, ShowingAPageAgainDuringItsDownloadsFetchesOnce) {
  server().setReply(QStringLiteral("/img/a.png"), 200, "image");
  server().setHolding(true);
  HtmlTextBrowser browser(nullptr);
  const QString page = pageWithImages(QStringLiteral("<img src=\"a.png\">"));
  browser.setText(page);
  // Once the request is held at the server, the download is certain to be still running when the
  // page is set again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server().heldCount() == 1; }));
  browser.setText(page);
  browser.setText(page);
  // The address has been in the browser's download table since the first call, so the later calls
  // skip it and make no further downloader.
  EXPECT_EQ(browser.pendingDownloads(), 1u);
  EXPECT_EQ(browser.findChildren<ImageDownloader*>().size(), 1);
  server().setHolding(false);
  server().releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return browser.pendingDownloads() == 0 && browser.findChildren<ImageDownloader*>().isEmpty(); }));
  EXPECT_EQ(server().requestsFor(QStringLiteral("/img/a.png")), 1);
  QFile image(HtmlTextBrowser::imageFolder() + QStringLiteral("/a.png"));
  ASSERT_TRUE(image.open(QIODevice::ReadOnly));
  EXPECT_EQ(image.readAll(), QByteArray("image"));
}

// An image that arrives after its page was laid out takes its own size: the page is laid out again, as a
// page shown with the image already there is.
TEST_F(BrowserTest, AnImageArrivingAfterThePageTakesItsOwnSize) {
  // The picture is 300 pixels tall, so a page laid out with it differs clearly from one without
  // it; the comparison below asks for more than 200.
  QImage picture(40, 300, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  QByteArray png;
  QBuffer out(&png);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly) && picture.save(&out, "PNG"));
  server().setReply(QStringLiteral("/img/tall.png"), 200, png);
  server().setHolding(true);
  const QString page = pageWithImages(QStringLiteral("<img src=\"tall.png\">"));
  const auto height = [](HtmlTextBrowser& browser) {
    return browser.document()->documentLayout()->documentSize().height();
  };

  HtmlTextBrowser browser(nullptr);
  browser.setText(page);
  // The page is shown while the image is held, so that it really is laid out without the picture
  // first.
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(browser, QSize(300, 500)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server().heldCount() == 1; }));
  const qreal missing = height(browser);
  server().setHolding(false);
  server().releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return browser.pendingDownloads() == 0; }));
  // Gives the event loop a turn for what the finished download has queued, before the page is
  // measured and grabbed.
  QApplication::processEvents();

  // The reference fetches the image again; holding that download makes it lay the page out from the file
  // already on disk.
  server().setHolding(true);
  HtmlTextBrowser reference(nullptr);
  reference.setText(page);
  ASSERT_TRUE(tolvmira::testing::showActiveWindow(reference, QSize(300, 500)));
  ASSERT_GT(height(reference), missing + 200) << "the image's own height is in the reference page";
  // The reference was laid out with the file present from the start, so an equal height means that
  // the late image was given the same room.
  EXPECT_EQ(height(browser), height(reference));
  const QImage shown = browser.viewport()->grab().toImage();
  // The point lies well inside the 40 by 300 picture at the page's top left. The grab is measured
  // in device pixels, so at a ratio of 2 the point becomes (40, 300).
  EXPECT_EQ(shown.pixelColor(QPoint(20, 150) * shown.devicePixelRatio()), QColor(Qt::darkGreen)) << "and is drawn";
  // The reference's own request is let go and waited for, so that its download ends before the
  // browser is destroyed.
  server().setHolding(false);
  server().releaseHeld();
  EXPECT_TRUE(QTest::qWaitFor([&] { return reference.pendingDownloads() == 0; }));
}

}  // namespace
