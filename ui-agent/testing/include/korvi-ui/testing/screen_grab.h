// Pictures of another program's windows: what the X display shows at a node's place, grabbed by this
// program's own connection to the same display (the GUI environment's). Main thread only.
#pragma once

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QImage>

namespace korvi::ui::testing {

class Accessible;

// What the display shows at `place` (screen coordinates). Where a top-level window stands exactly there, the
// picture is that window alone: cut to its own shape's bounds and transparent outside the shape (the corners of a
// rounded frame, the margin a translucent popup keeps around its frame, where the screen beneath would show).
// Elsewhere the whole rectangle. A null image when nothing can be grabbed.
QImage grabScreenAt(const QRect& place);

// grabScreenAt `node`'s place, saved into the build tree's test-artifact folder as "<name>.png"; the picture, or a
// null image when the node has no place on screen or the file cannot be written.
QImage grabToArtifact(const Accessible& node, const QString& name);

}  // namespace korvi::ui::testing
