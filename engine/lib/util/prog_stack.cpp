/*
 * Maps nested pieces of work onto one percentage kept in a shared Progress record. A level either
 * hands out shares of its span with dispatch() or counts jobs with begin(), step() and end();
 * begin() after a handed-out share is refused, and so is dispatch() after begin(). A child
 * receives its base and span as fractions of the whole and keeps no link to its parent, so the
 * levels meet only in the shared record.
 */
#include <tolvdedup-engine/util/prog_stack.h>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/progress.h>

namespace DedupEngine {

using tolvkit::exception::DedupEngine::DedupException;

namespace {
// 100 plus the rounding slack of single-precision shares that add up to 100.
constexpr double kMaxDispatch = 100.00119209289551;
}  // namespace

ProgStack::ProgStack(std::shared_ptr<Progress> progress) : progress_(std::move(progress)) {}

ProgStack::ProgStack(std::shared_ptr<Progress> progress, float base, float span)
    : progress_(std::move(progress)), base_(base), span_(span) {}

void ProgStack::publish() const {
  // A total of 0 would divide by zero, so such a level stands at its base. With base 0.05, span
  // 0.95 and 1 of 10 jobs done, the record gets (0.05 + 0.095) * 100 = 14.5.
  const float done = total_ != 0 ? static_cast<float>(done_) / static_cast<float>(total_) * span_ : 0.0f;
  float percent = (base_ + done) * 100.0f;
  // Rounded shares can bring base plus span slightly above 1.
  if (percent > 100.0f) percent = 100.0f;
  progress_->update(stage_, percent);
}

ProgStack ProgStack::dispatch(float percent) {
  if (percent == 0.0f) TOLV_THROW(tolvkit::exception::InvalidArgument, "invalid percentage 0");
  const float sum = dispatched_ + percent;
  // 60 + 40.001 still passes, 60 + 40.01 does not.
  if (static_cast<double>(sum) > kMaxDispatch) {
    TOLV_THROW(DedupException, "percentage out of range[%.1f][%.1f]", static_cast<double>(dispatched_),
               static_cast<double>(percent));
  }
  // Comes before the begun_ check, so even a dispatch refused there refreshes the record.
  publish();
  if (begun_) TOLV_THROW(DedupException, "progress was already begin()");
  // The share is taken of this level's span, not of the whole: with base 0.05, span 0.95 and 50
  // already given out, a share of 50 starts at 0.525 and spans 0.475.
  ProgStack child(progress_, base_ + dispatched_ / 100.0f * span_, percent / 100.0f * span_);
  dispatched_ += percent;
  return child;
}

std::unique_ptr<ProgStack> ProgStack::dispatchPtr(float percent) {
  return std::make_unique<ProgStack>(dispatch(percent));
}

void ProgStack::begin(unsigned stage, uint64_t total, uint64_t interval) {
  if (dispatched_ > 0.0f) TOLV_THROW(DedupException, "progress was already dispatch()");
  // end() leaves begun_ set, so a level can count only one run.
  if (begun_ || done_ != 0) TOLV_THROW(DedupException, "double begin()");
  stage_ = stage;
  total_ = total;
  interval_ = interval;
  begun_ = true;
  if (interval_ != 0) publish();
}

void ProgStack::step() {
  if (!begun_) TOLV_THROW(DedupException, "step() without begin()");
  ++done_;
  if (done_ > total_) {
    TOLV_THROW(DedupException, "done job[%llu] exceeds total job[%llu]", static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_));
  }
  // With 9 jobs and an interval of 3 the record changes at 3, 6 and 9. If the total is not a
  // multiple, the last jobs show up only through end().
  if (interval_ == 0 || done_ % interval_ != 0) return;
  publish();
}

void ProgStack::end(bool force) {
  if (!begun_) TOLV_THROW(DedupException, "end() without begin()");
  if (force) {
    // Counts the missing jobs as done, so the publish below reports the full span.
    done_ = total_;
  } else if (done_ != total_) {
    TOLV_THROW(DedupException, "some jobs remain unfinished[%llu/%llu]", static_cast<unsigned long long>(done_),
               static_cast<unsigned long long>(total_));
  }
  if (interval_ != 0) publish();
}

}  // namespace DedupEngine
