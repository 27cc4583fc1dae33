#include <korvi-daemon/state/answer.h>

#include <utility>

#include <korvi-daemon/utility/styled_text.h>

std::shared_ptr<const Answer> makeAnswer(Json::Value reply) {
  auto answer = std::make_shared<Answer>();
  answer->reply = std::move(reply);
  answer->text = Helper::styledText(answer->reply);
  return answer;
}
