/*
 * Shows a page at once and fetches the images it names into a private folder that is added to the
 * search paths. setText finds the base address and the img sources by plain text search and starts
 * a downloader for each new address. When one finishes, its entry leaves downloads_ and the page
 * is laid out again.
 */
#include <tolvmira-qt/browser/html_text_browser.h>
#include <tolvmira-qt/browser/image_downloader.h>
#include <tolvmira-qt/browser/private_folder.h>
#include <tolvmira-qt/services/debug_message.h>

#include <QtCore/QDir>
#include <QtCore/QSet>
#include <QtGui/QTextDocument>

HtmlTextBrowser::HtmlTextBrowser(QWidget* parent) : QTextBrowser(parent) {}

HtmlTextBrowser::~HtmlTextBrowser() = default;

QString HtmlTextBrowser::imageFolder() { return QDir::tempPath() + QStringLiteral("/tolvern_help/image"); }

void HtmlTextBrowser::setText(QString const& text) {
  if (!Qt::mightBeRichText(text)) {
    QTextEdit::setText(text);
    return;
  }
  const QString baseMark = QStringLiteral("<base href=\"");
  const qsizetype baseAt = text.indexOf(baseMark);
  const qsizetype baseEnd = baseAt < 0 ? -1 : text.indexOf(QLatin1Char('"'), baseAt + baseMark.size());
  if (baseEnd < 0) {
    QTextEdit::setText(text);
    return;
  }
  baseHref_ = text.mid(baseAt + baseMark.size(), baseEnd - baseAt - baseMark.size());

  // Every user shares the temporary folder: the images go only into a folder of this user's own.
  const QString temporary = QDir::tempPath();
  // The outer folder has to come first, as the inner one is made inside it. A refusal of the first
  // ends the test, so nothing is created below a folder that is not the user's own.
  if (!makePrivateFolder(temporary, QStringLiteral("tolvern_help")) ||
      !makePrivateFolder(temporary + QStringLiteral("/tolvern_help"), QStringLiteral("image"))) {
    qCWarning(debugMessage).noquote() << "The help image folder" << imageFolder()
                                      << "is not a folder of this user's own; the page shows without its images";
    QTextEdit::setText(text);
    return;
  }
  const QString folder = imageFolder();
  setSearchPaths(QStringList{folder} + searchPaths());

  const QString imageMark = QStringLiteral("<img");
  const QString sourceMark = QStringLiteral("src=\"");
  QSet<QString> handled;
  qsizetype from = baseEnd;
  for (;;) {
    const qsizetype image = text.indexOf(imageMark, from);
    if (image < 0) break;
    const qsizetype source = text.indexOf(sourceMark, image);
    if (source < 0) break;
    const qsizetype start = source + sourceMark.size();
    const qsizetype end = text.indexOf(QLatin1Char('"'), start);
    // Without a closing quote the length is -1, which makes mid take the rest of the text.
    const QString src = text.mid(start, end < 0 ? -1 : end - start);
    from = source + 1;
    if (handled.contains(src)) continue;
    handled.insert(src);
    const QString address = baseHref_ + src;
    // An address still downloading is not fetched again.
    if (downloads_.count(address) != 0) continue;
    // "sub/b.png" is stored as "b.png". Without a slash lastIndexOf gives -1, so the name starts
    // at 0 and is the whole src.
    const QString name = src.mid(src.lastIndexOf(QLatin1Char('/')) + 1);
    auto* downloader = new ImageDownloader(folder + QStringLiteral("/../image/") + name, address, this);
    connect(downloader, &ImageDownloader::sigDownloadFinish, this, &HtmlTextBrowser::slotDownloadFinished);
    // Entered before the start, so that the finish slot finds the entry.
    downloads_[address] = downloader;
    downloader->start();
  }
  QTextEdit::setText(text);
}

void HtmlTextBrowser::slotDownloadFinished(QString url, int) {
  const auto found = downloads_.find(url);
  if (found != downloads_.end()) {
    // The downloader is still emitting the signal handled here, so it must not be deleted at once.
    found->second->deleteLater();
    downloads_.erase(found);
  }
  reload();
  // A page set as text has nothing to reload, and its layout keeps the size the missing image was given.
  document()->markContentsDirty(0, document()->characterCount());
}
