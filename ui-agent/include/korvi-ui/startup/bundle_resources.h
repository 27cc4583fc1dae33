// What the app reads from its bundle's resource folder at start and cannot: each style sheet handed to the style
// service, the image list "images.json", and the normal-state picture of every name it lists (under "images" and
// "tmp_images"). The library's services skip such files without a word the app shows, so start-up names each
// one, once. Reads files only; any thread.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace korvi::ui {

// One line per file of `resourceFolder` that is missing or unreadable ("cannot read the resource <path>"): the
// style sheets in the order given, then "images.json", then the listed pictures in list order. Empty when all
// are in place.
QStringList unreadableBundleResources(const QString& resourceFolder, const std::vector<QString>& styleSheets);

}  // namespace korvi::ui
