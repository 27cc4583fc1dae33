// Appending a C string to a Qt string. The library builds with QT_NO_CAST_FROM_ASCII (and so does every
// program that links it), which removes Qt's own operator for this; this one reads the C string as UTF-8.
#pragma once

#include <QtCore/QString>

// `text` followed by `suffix` up to its terminating zero; a null `suffix` appends nothing. Never throws.
QString operator+(QString const& text, char const* suffix);
