/*
 * Keeps a registry of named images, each with up to four states, and hands them out scaled for the
 * screen. initialize must run first: it takes the folders from UIPathManager, reads images.json,
 * writes scaled copies for style sheets and, if Eager, loads every registered image. getImage then
 * answers from the registry, loading a name on demand if Lazy.
 */
#include <tolvmira-qt/services/debug_message.h>
#include <tolvmira-qt/services/dpi_info.h>
#include <tolvmira-qt/services/image_manager.h>
#include <tolvmira-qt/services/string_concat.h>
#include <tolvmira-qt/services/ui_path_manager.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QPixmap>

#include <array>
#include <cmath>
#include <cstdlib>

// names and pixmaps share one index, the ImageType value. After a load attempt an empty name marks
// a state without a pixmap.
struct ImageManager::ImageFile {
  std::array<QString, 4> names;
  std::array<QPixmap, 4> pixmaps;
  // Set once at least one state has loaded.
  bool loaded = false;
};

struct ImageManager::Impl {
  InitializeType type = Eager;
  QString imageFolder;
  QString tempImageFolder;
  QMap<QString, ImageFile> images;
};

namespace {

// The nearest integer, halves away from zero.
int nearest(double x) { return static_cast<int>(std::lround(x)); }

QString removeSpaces(QString name) { return name.remove(QLatin1Char(' ')); }

// A packaged image at a quarter of its size times `scale`, each step rounded before the next multiplies.
QPixmap scaledToShow(QPixmap const& drawn, double dpi, double dpr) {
  // A side of 50 at dpi 1.5 and dpr 2 goes 12.5 to 13, 19.5 to 20, then 40; rounding only at the
  // end would give 38.
  const int width = nearest(nearest(nearest(drawn.width() * 0.25) * dpi) * dpr);
  const int height = nearest(nearest(nearest(drawn.height() * 0.25) * dpi) * dpr);
  QPixmap shown = drawn.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Tells Qt the pixels already include the ratio; otherwise the image would be drawn dpr times
  // too large.
  shown.setDevicePixelRatio(dpr);
  return shown;
}

// An empty folder means initialize has not run. The reference passed in is handed back, so it must
// outlive the call.
QString const& initializedFolder(QString const& folder) {
  if (folder.isEmpty()) {
    qCCritical(debugMessage) << "ImageManager is not initialized";
    std::abort();
  }
  return folder;
}

}  // namespace

ImageManager& ImageManager::getInstance() {
  static ImageManager instance;
  return instance;
}

ImageManager::ImageManager() : impl_(std::make_unique<Impl>()) {}

ImageManager::~ImageManager() = default;

// On a second call the listed names are registered afresh and lose their loaded pixmaps, while
// names from an earlier list stay.
void ImageManager::initialize(InitializeType type) {
  impl_->type = type;
  UIPathManager& paths = UIPathManager::getInstance();
  impl_->imageFolder = paths.getPath(QStringLiteral("resource_path")) + "/images";
  impl_->tempImageFolder = paths.getPath(QStringLiteral("user_data_path")) + "/tmp_images";
  QDir().mkpath(impl_->tempImageFolder);
  // Needs both folders set and the temporary one created, because reading the list already writes
  // the scaled copies.
  readJson();
  if (type == Eager) prepareImages();
}

void ImageManager::readJson() {
  QFile file(UIPathManager::getInstance().getPath(QStringLiteral("resource_path")) + "/images.json");
  QJsonObject top;
  // A file that cannot be opened or parsed leaves top empty, so both loops do nothing.
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) top = QJsonDocument::fromJson(file.readAll()).object();
  for (const QJsonValue& name : top.value(QLatin1String("images")).toArray()) parseJson(name.toString());
  for (const QJsonValue& name : top.value(QLatin1String("tmp_images")).toArray()) {
    prepareTempImage(removeSpaces(name.toString()));
  }
}

void ImageManager::parseJson(QString const& name) {
  ImageFile entry;
  // The order must match the ImageType values, which getImage uses as the index.
  entry.names = {name, name + "_hover", name + "_click", name + "_disable"};
  impl_->images.insert(name, entry);
}

namespace {

// Clearing the name of a state that did not load keeps a later attempt from reading the disk for
// it again.
void loadStates(ImageManager const& manager, ImageManager::ImageFile& entry) {
  const DPIinfo& dpi = DPIinfo::getInstance();
  for (std::size_t state = 0; state < entry.names.size(); ++state) {
    QPixmap drawn;
    if (entry.names[state].isEmpty() || !drawn.load(manager.getImageFullPath(entry.names[state]))) {
      entry.names[state].clear();
      continue;
    }
    entry.pixmaps[state] = scaledToShow(drawn, dpi.getDPI(), dpi.getDPR());
    entry.loaded = true;
  }
}

}  // namespace

void ImageManager::prepareImages() {
  for (ImageFile& entry : impl_->images) loadStates(*this, entry);
}

void ImageManager::lazyLoad(QString const& name) {
  const auto found = impl_->images.find(name);
  // One loaded state is enough to stop here, so states missing at that time are not looked for
  // again.
  if (found == impl_->images.end() || found->loaded) return;
  loadStates(*this, *found);
}

// Style sheets name images by path, so the copy goes to disk and not into the registry. The pixel
// ratio is left out: a side of 40 at dpi 1.5 gives 10, then 15.
void ImageManager::prepareTempImage(QString const& name) {
  QPixmap drawn(getImageFullPath(name));
  const double dpi = DPIinfo::getInstance().getDPI();
  const QPixmap shown =
      drawn.scaled(nearest(nearest(drawn.width() * 0.25) * dpi), nearest(nearest(drawn.height() * 0.25) * dpi),
                   Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QFile target(getTempImageFullPath(name));
  if (target.open(QIODevice::WriteOnly | QIODevice::Truncate)) shown.save(&target, "PNG");
}

QPixmap ImageManager::getImage(QString const& name, ImageType type) {
  // Checked first because operator[] below would insert an empty entry for an unknown name.
  if (!impl_->images.contains(name)) {
    qCWarning(debugMessage) << "Cannot load pixmap" << name;
    return QPixmap();
  }
  if (impl_->type == Lazy) lazyLoad(name);
  const ImageFile& entry = impl_->images[name];
  if (!entry.names[type].isEmpty()) return entry.pixmaps[type];
  qCWarning(debugMessage) << "Cannot load pixmap" << name << "with type" << static_cast<int>(type)
                          << "[use default icon]";
  // Null as well if the normal state did not load.
  return entry.pixmaps[Normal];
}

QString const& ImageManager::getImageFolder() const { return initializedFolder(impl_->imageFolder); }

QString const& ImageManager::getTempImageFolder() const { return initializedFolder(impl_->tempImageFolder); }

// Does not check the folder, so initialize must have set it.
QString ImageManager::getImageFullPath(QString const& stateName) const {
  return impl_->imageFolder + "/" + stateName + ".png";
}

QString ImageManager::getTempImageFullPath(QString const& name) const {
  return impl_->tempImageFolder + "/tmp_" + name + ".png";
}

QPixmap getGlobalImage(char const* name, ImageManager::ImageType type) {
  return ImageManager::getInstance().getImage(QString::fromUtf8(name), type);
}

QPixmap getGlobalImage(QString const& name, ImageManager::ImageType type) {
  return ImageManager::getInstance().getImage(name, type);
}
