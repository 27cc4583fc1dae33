// Putting a widget on the harness's display as the active top-level window, as the user would see it before
// clicking or typing into it. GUI thread only.
#pragma once

#include <QtCore/QSize>

class QWidget;

namespace tolvmira::testing {

// Resizes `window` to `size`, shows and activates it and waits (Qt Test's wait) until it is the active
// window; false when it never became active.
[[nodiscard]] bool showActiveWindow(QWidget& window, QSize size);

}  // namespace tolvmira::testing
