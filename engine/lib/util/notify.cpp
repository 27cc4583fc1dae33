#include <tolvdedup-engine/util/notify.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <json/value.h>

#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine::Parallel {

namespace ex = tolvkit::exception;

struct Notify::State {
  boost::asio::io_context* io = nullptr;
  PlainFn plain;
  IntFn intFn;
  JsonFn jsonFn;
  ExceptFn exceptFn;
};

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::bind(boost::asio::io_context* io) {
  if (state_) TOLV_THROW(ex::DedupEngine::DedupException, "Notify has been init!");
  if (io == nullptr) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  state_ = std::make_unique<State>();
  state_->io = io;
}

Notify::State& Notify::state() const {
  if (!state_) TOLV_THROW(ex::InvalidArgument, "Notify is not init!");
  return *state_;
}

void Notify::init(boost::asio::io_context* io) { bind(io); }

void Notify::init(boost::asio::io_context* io, PlainFn fn) {
  bind(io);
  state_->plain = std::move(fn);
}

void Notify::initIntParam(boost::asio::io_context* io, IntFn fn) {
  bind(io);
  state_->intFn = std::move(fn);
}

void Notify::initJsonParam(boost::asio::io_context* io, JsonFn fn) {
  bind(io);
  state_->jsonFn = std::move(fn);
}

void Notify::initExcept(boost::asio::io_context* io, ExceptFn fn) {
  bind(io);
  state_->exceptFn = std::move(fn);
}

void Notify::send() {
  State& s = state();
  if (s.plain) boost::asio::post(*s.io, s.plain);
}

void Notify::send(PlainFn fn) {
  State& s = state();
  if (fn) boost::asio::post(*s.io, std::move(fn));
}

void Notify::send(const Json::Value& value) {
  State& s = state();
  if (s.jsonFn) boost::asio::post(*s.io, [fn = s.jsonFn, value] { fn(value); });
}

void Notify::send(std::exception_ptr e) {
  State& s = state();
  if (s.exceptFn) boost::asio::post(*s.io, [fn = s.exceptFn, e = std::move(e)] { fn(e); });
}

Notify::IntFn Notify::getIntFunc() const { return state().intFn; }
Notify::ExceptFn Notify::getExceptFunc() const { return state().exceptFn; }
boost::asio::io_context* Notify::getIO() const { return state().io; }

}  // namespace DedupEngine::Parallel
