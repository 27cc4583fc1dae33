#include <korvi-daemon/state/written_answer.h>

#include <utility>

#include <korvi-daemon/utility/styled_text.h>

std::shared_ptr<const WrittenAnswer> makeWrittenAnswer(Json::Value reply) {
  auto answer = std::make_shared<WrittenAnswer>();
  answer->reply = std::move(reply);
  answer->text = Helper::styledText(answer->reply);
  return answer;
}
