// What a click on a notification does, and the identifier each kind of notification is posted under
// (its category and request identifier). The relay passes the value in decimal; the notifier posts the
// kinds other than none and, on a click, opens what belongs to the identifier.
#pragma once

#include <optional>
#include <string>

namespace korvi::notifier {

enum class NotiActType : int { None = 0, Policy = 2, Agent = 3, Device = 4, FDA = 5, KbKext = 6 };

// The identifier of `type` ("None", "Policy", "Agent", "Device", "FDA", "KbKext"); nothing for a value
// outside the table.
std::optional<std::string> getStrIDByType(int type);

// The kind named by `identifier`, compared exactly; nothing for any other text.
std::optional<NotiActType> notiTypeFromStrID(const std::string& identifier);

// A number as the notifier reads its arguments: leading white space skipped, an optional sign and the
// leading decimal digits; 0 when there are none (and the value clamped to int).
int integerValue(const std::string& text);

}  // namespace korvi::notifier
