// Pictures of another program's windows: what the X display shows at a node's place, grabbed by this
// program's own connection to the same display (the GUI environment's). Main thread only.
#pragma once

#include <QtCore/QString>
#include <QtGui/QImage>

namespace korvi::ui::testing {

class Accessible;

// Grabs the screen at `node`'s place into the build tree's test-artifact folder as "<name>.png" and returns
// the picture; a null image when the node has no place on screen or the file cannot be written.
QImage grabToArtifact(const Accessible& node, const QString& name);

}  // namespace korvi::ui::testing
