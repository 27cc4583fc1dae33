/*
 * Asks again, after a delay, when a request of its owner was lost on the daemon link.
 */
#include <korvi-ui-common/privilege-wizard/link_retry.h>

#include <utility>

#include <QtCore/QTimer>

namespace korvi::ui {

LinkRetry::LinkRetry(QObject* owner, std::function<void()> ask) : QObject(owner), ask_(std::move(ask)) {}

void LinkRetry::sent() { ++outstanding_; }

void LinkRetry::answered() {
  if (outstanding_ > 0) --outstanding_;
  ++replies_;
}

void LinkRetry::failed(const QObject* sender) {
  if (sender != parent() || outstanding_ == 0) return;
  --outstanding_;
  // With 4 replies now and 5 when the timer fires, an answer has come meanwhile and nothing is
  // asked again.
  const unsigned long repliesAtFailure = replies_;
  QTimer::singleShot(kDelay, this, [this, repliesAtFailure] {
    if (replies_ == repliesAtFailure) ask_();
  });
}

}  // namespace korvi::ui
