// The registry of named images. "images.json" in the "resource_path" folder lists the packaged images
// ("images") and those rendered for style sheets ("tmp_images"); each image has up to four states, each a PNG
// in the "images" folder drawn at four times its shown size. Loaded states are scaled to a quarter, times the
// DPI factor, times the device pixel ratio, and carry that ratio. GUI thread only (pixmaps are made here); the
// singleton's first construction is thread-safe. Nothing throws: a missing name or state gives a fallback and
// a warning on "debug.message"; asking for a folder before initialize() is a programming error that aborts.
#pragma once

#include <QtCore/QString>

#include <memory>

class QPixmap;

class ImageManager {
 public:
  enum ImageType { Normal = 0, Hover = 1, Click = 2, Disable = 3 };
  enum InitializeType { Eager = 0, Lazy = 1 };
  struct ImageFile;

  // Process-wide, empty until initialize().
  static ImageManager& getInstance();

  ImageManager();
  ~ImageManager();
  ImageManager(ImageManager const&) = delete;
  ImageManager& operator=(ImageManager const&) = delete;

  // Takes both folders from UIPathManager, creates the temporary-image folder, registers the names of
  // "images.json" (replacing entries of the same name), renders its "tmp_images", and with Eager loads every
  // registered image. May run again.
  void initialize(InitializeType type);
  // The image `name` in state `type`; the normal state (with a warning) when that state has no file; a null
  // pixmap (with a warning) for a name never registered.
  QPixmap getImage(QString const& name, ImageType type);
  // "<resource_path>/images" and "<user_data_path>/tmp_images"; abort the process before initialize().
  QString const& getImageFolder() const;
  QString const& getTempImageFolder() const;

  // The named inner steps of initialize() and getImage().
  void readJson();
  void parseJson(QString const& name);
  void prepareImages();
  void lazyLoad(QString const& name);
  void prepareTempImage(QString const& name);
  QString getImageFullPath(QString const& stateName) const;
  QString getTempImageFullPath(QString const& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// getImage() on the singleton; the C string is read as UTF-8.
QPixmap getGlobalImage(char const* name, ImageManager::ImageType type);
QPixmap getGlobalImage(QString const& name, ImageManager::ImageType type);
