// Text placed inside an SQL string literal of a statement assembled as text.
#pragma once

#include <string>

namespace korvi::db {

// The inside of an SQL string literal, as '%q' writes it: every single quote doubled, nothing
// else changed. The caller writes the surrounding quotes.
std::string quotedInside(const std::string& text);

}  // namespace korvi::db
