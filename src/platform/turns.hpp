// Turns: work that must run one at a time per key across its waits, while the work of other keys,
// and everything that takes no turn, runs on. For a read-then-write of something GroupWise keeps
// once per user (the vacation rule, the personal address book): two requests of one user side
// by side would otherwise both read "there is none" and both make one.
//
// Thread-safe. Turns go round in the order they were asked for; a waiter whose request is
// cancelled stops waiting at once and is passed over. Taking a turn nobody holds costs one
// lookup under a mutex; a key is forgotten when its last turn ends.
#pragma once

#include "platform/handover.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace kw {

class Turns {
  struct State;

 public:
  // A turn held; it passes on to the next waiter (or ends) when this is destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

   private:
    friend class Turns;
    Turn(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    void release();

    std::shared_ptr<State> state_;  // none once released (or moved from)
    std::string key_;
  };

  Turns();

  // Waits until no other turn of `key` is held, then holds it. Throws boost::system::system_error
  // (operation_aborted) when the caller is cancelled while waiting.
  asio::awaitable<Turn> take(std::string key);

  // Keys with a turn held now (tests).
  std::size_t held() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kw
