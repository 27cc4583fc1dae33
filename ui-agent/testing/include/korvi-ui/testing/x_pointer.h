// Clicks as a user makes them: real pointer events on the X display ($DISPLAY) through xdotool, which moves
// the pointer with the XTEST extension and presses and releases a button there. The window under the point
// gets the click from the X server, exactly as from a mouse. Any thread; each call runs xdotool to its end.
#pragma once

#include <string>

#include <QtCore/QPoint>

namespace korvi::ui::testing {

class Accessible;

// Moves the pointer to `screenPoint` and clicks the left button there; an empty string when done, else why
// not (xdotool missing or failing).
std::string clickAt(QPoint screenPoint);
// Clicks the middle of the node's place on screen; why not when it has none.
std::string click(const Accessible& node);

}  // namespace korvi::ui::testing
