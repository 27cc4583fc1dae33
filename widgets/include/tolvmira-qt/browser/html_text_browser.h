// The text browser of the browser and help windows. A page with a base address has its images (the
// sources of its <img> elements, relative to that address) fetched into the user's private help-image
// folder in the temporary folder, which then resolves them; each address is fetched once at a time, and
// the page is reloaded and laid out again as each image arrives. When that folder cannot be made private to the user (a
// link, or another user's folder, in its place) the page shows without its images. GUI thread only; never throws.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QTextBrowser>

#include <map>

class ImageDownloader;

class HtmlTextBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  explicit HtmlTextBrowser(QWidget* parent);
  ~HtmlTextBrowser() override;

  // Shows `text`; rich text with a base element starts the downloads of its images.
  void setText(QString const& text);
  // "<temporary folder>/tolvern_help/image".
  static QString imageFolder();
  // The image downloads in flight.
  std::size_t pendingDownloads() const { return downloads_.size(); }

 protected slots:
  void slotDownloadFinished(QString url, int res);

 private:
  QString baseHref_;
  // Keyed by the image's full address; the downloaders are the browser's children.
  std::map<QString, ImageDownloader*> downloads_;
};
