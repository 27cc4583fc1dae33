// Greys out or restores the title-bar close button of the window holding a widget, so that a modal sheet
// keeps the user from closing the window it covers. Only the close button is touched. On a system whose
// windows offer no such switch (Linux) it does nothing. GUI thread only; never throws.
#pragma once

class QWidget;

// Enables (`enable` true) or disables the close button of `widget`'s top-level window; nothing when that
// window has no native window yet (never shown). `reserved` is not used.
void SHAPISetCloseButtonOfWindowEnable(QWidget* widget, bool enable, void** reserved);
