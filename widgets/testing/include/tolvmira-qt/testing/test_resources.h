// The resources the gallery and the tests show the widget library on: every image name the library asks for,
// each state drawn at four times its shown size (64 x 64) in a plain colour of its own, listed in
// "images.json", and "component.business.stylesheet" with every section the library's widgets ask for, in
// recognizable colours. Sizes and colours are known, so a grab can be checked by its pixels.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

#include <tolvmira-qt/services/image_manager.h>

namespace tolvmira::testing {

// Side of every generated state file, in pixels.
inline constexpr int kDrawnImageSide = 64;

// Every image name the library's widgets ask for, in a fixed order.
QStringList libraryImageNames();
// The names "images.json" lists under "tmp_images" (rendered for style sheets).
QStringList styleSheetImageNames();
// The one colour the state file of `name` is filled with; distinct for every name and state.
QColor imageColour(QString const& name, ImageManager::ImageType state);
// Writes a PNG of `side` x `side` pixels filled with `colour`; false when it cannot be written.
bool writePlainImage(QString const& path, int side, QColor const& colour);
// Writes into `folder` (made when missing): "images.json", "images/<name>[_hover|_click|_disable].png" for
// every name and state, and "component.business.stylesheet". False when a file cannot be written.
bool writeTestResources(QString const& folder);
// The path of the style file of the resources (in the source tree).
QString componentStyleFile();
// The path of the library's style file that programs ship, with the same sections in the products' colours.
QString shippedStyleFile();
// The colour of a few sections' background in that file ("component.default_button" ...), invalid for
// sections it does not give one.
QColor sectionBackground(QString const& section);

}  // namespace tolvmira::testing
