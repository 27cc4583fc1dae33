// Where a top-level window first opens. GUI thread only; never throws.
#pragma once

class QWidget;

// Moves `window` to the middle of the available area of the screen it will show on (the primary screen when it
// has none yet), unless it was placed already, by its program or by the user. A window that bypasses the window
// manager to come to the front would otherwise open at the screen's top-left corner.
void centreWindowOnScreen(QWidget* window);
