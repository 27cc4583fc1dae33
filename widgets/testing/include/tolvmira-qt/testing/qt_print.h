// How GoogleTest prints Qt values in failure messages: texts as UTF-8 in quotes, not as UTF-16 code units.
#pragma once

#include <QtCore/QString>

#include <ostream>

void PrintTo(QString const& text, std::ostream* out);
