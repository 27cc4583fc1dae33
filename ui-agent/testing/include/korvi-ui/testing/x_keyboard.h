// Typing as a user types: real key events on the X display ($DISPLAY) through xdotool (the XTEST
// extension), delivered by the X server to the window that has the keyboard focus, exactly as from a
// keyboard. Give the field the focus first (a click on it). Any thread; each call runs xdotool to its end.
#pragma once

#include <string>

namespace korvi::ui::testing {

// Types `text` (UTF-8) into the focused window; an empty string when done, else why not (xdotool missing
// or failing). The text shows in the tool's own failure message, so tests type no real secrets.
std::string typeText(const std::string& text);

}  // namespace korvi::ui::testing
