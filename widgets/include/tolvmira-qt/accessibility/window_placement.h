// Where a top-level window opens, and how it is brought to the front. GUI thread only; never throws.
#pragma once

class QWidget;

// Moves `window` to the middle of the available area of the screen it will show on (the primary screen when it
// has none yet), unless it was placed already, by its program or by the user. A window that bypasses the window
// manager to come to the front would otherwise open at the screen's top-left corner.
void centreWindowOnScreen(QWidget* window);

// Shows `window` in front of every other window, restored when minimised, and makes it the active one; on its first
// showing it opens as centreWindowOnScreen places it. A window that is already shown, not minimised and active (or the
// focus window, which Qt names first when the app becomes active) is only raised: bringing it forward changes its
// flags, which hides and shows it again, and a click the person is making on it (the click that made the app active)
// would then land on no window.
void bringWindowToFront(QWidget* window);
