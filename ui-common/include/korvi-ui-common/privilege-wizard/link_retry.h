// Asks a request of the daemon again about a second after its exchange failed on the daemon link. Only the
// owner's failures count (the link names the sender of the request that failed); the repeat is dropped when a
// reply for the owner arrives in the meantime (its requests moved on). GUI thread only; the timer dies with the
// owner, so nothing is asked once it is gone. Never throws.
#pragma once

#include <chrono>
#include <functional>

#include <QtCore/QObject>

namespace korvi::ui {

class LinkRetry : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDelay{1000};

  // `ask` sends the request again; it runs on the GUI thread, at most once per failure.
  LinkRetry(QObject* owner, std::function<void()> ask);

  // A request of the owner went to the link.
  void sent();
  // A reply addressed to the owner came back.
  void answered();
  // The link reported a failed exchange of `sender` (the hub's sigQueryServiceFailed); acts only when that is
  // the owner.
  void failed(const QObject* sender);
  // Requests sent and not yet answered or failed.
  int outstanding() const { return outstanding_; }

 private:
  std::function<void()> ask_;
  int outstanding_ = 0;
  unsigned long replies_ = 0;
};

}  // namespace korvi::ui
