#include <tolvmira-qt/accessibility/close_button.h>

// X11 window managers offer no switch for the close button alone: dropping Qt's close-button hint re-creates
// and hides the window, which a sheet running over it must not do. The user may still close the window
// there; the sheet's owner copes with that as with any other close.
void SHAPISetCloseButtonOfWindowEnable(QWidget*, bool, void**) {}
