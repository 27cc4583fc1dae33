#include "noti_act_type.h"

#include <cctype>
#include <climits>

namespace korvi::notifier {

namespace {

struct Kind {
  NotiActType type;
  const char* identifier;
};

constexpr Kind kKinds[] = {{NotiActType::None, "None"},   {NotiActType::Policy, "Policy"},
                           {NotiActType::Agent, "Agent"}, {NotiActType::Device, "Device"},
                           {NotiActType::FDA, "FDA"},     {NotiActType::KbKext, "KbKext"}};

}  // namespace

std::optional<std::string> getStrIDByType(int type) {
  for (const Kind& kind : kKinds) {
    if (static_cast<int>(kind.type) == type) return kind.identifier;
  }
  return std::nullopt;
}

std::optional<NotiActType> notiTypeFromStrID(const std::string& identifier) {
  for (const Kind& kind : kKinds) {
    if (identifier == kind.identifier) return kind.type;
  }
  return std::nullopt;
}

int integerValue(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace korvi::notifier
