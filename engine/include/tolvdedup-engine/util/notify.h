// A one-way event channel bound to an io context: any thread may send, and the
// callback always runs later on a thread that runs that io context, never in the
// sender. The party that wants to be called initialises the channel once; senders
// share it through std::shared_ptr.
//
// Thread-safety: send() from any thread after init(); init() is set-up and must
// happen before any send (it is not synchronised with them). The io context is not
// owned and must outlive every send. Destroying a channel drops its callbacks;
// callbacks already posted keep their own copies and still run.
#pragma once

#include <exception>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace Json {
class Value;
}

namespace DedupEngine::Parallel {

class Notify {
 public:
  using PlainFn = std::function<void()>;
  using IntFn = std::function<void(int)>;
  using JsonFn = std::function<void(const Json::Value&)>;
  using ExceptFn = std::function<void(std::exception_ptr)>;

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Binds the channel. A second init raises DedupException "Notify has been init!",
  // a null io InvalidArgument "bad parameter"; the channel is then unchanged.
  void init(boost::asio::io_context* io);
  void init(boost::asio::io_context* io, PlainFn fn);
  void initIntParam(boost::asio::io_context* io, IntFn fn);
  void initJsonParam(boost::asio::io_context* io, JsonFn fn);
  void initExcept(boost::asio::io_context* io, ExceptFn fn);

  // Each posts and returns at once; InvalidArgument "Notify is not init!" before init.
  // A kind whose callback was never set posts nothing.
  void send();
  // Posts `fn` itself (the channel's callbacks are not used).
  void send(PlainFn fn);
  void send(const Json::Value& value);
  void send(std::exception_ptr e);

  IntFn getIntFunc() const;
  ExceptFn getExceptFunc() const;
  boost::asio::io_context* getIO() const;

 private:
  struct State;
  State& state() const;
  void bind(boost::asio::io_context* io);

  std::unique_ptr<State> state_;
};

}  // namespace DedupEngine::Parallel
