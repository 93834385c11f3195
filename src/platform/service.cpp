#include "platform/service.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>

namespace kw {

namespace asio = boost::asio;

namespace {

// The cores this process may run on (its CPU affinity, which containers and taskset narrow),
// else the cores the machine has.
unsigned usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cores));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// jemalloc's control function: present only when jemalloc is the process's allocator (the
// gateway's release build, see program/jemalloc_settings.cpp), a null address otherwise.
extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

namespace {

// Freed memory goes back to the system now and then rather than at once.
// - glibc's free() gives memory back only from the top of a heap. Each TLS handshake leaves freed
//   temporaries between the buffers of connections that stay open, so after many connections (a
//   thousand open notification streams, say) a third of the heap can be free yet still
//   resident. Trimming costs a few milliseconds a minute.
// - jemalloc keeps freed pages until it is told to purge them (its settings): a large answer reuses
//   the pages of the one before, and a burst of connections is back with the system within
//   seconds of closing.
std::chrono::seconds returnFreeMemoryEvery() { return mallctl ? std::chrono::seconds(10) : std::chrono::seconds(60); }

}  // namespace

void returnFreeMemory() {
  if (mallctl) {
    // 4096 is jemalloc's name for all arenas at once (MALLCTL_ARENAS_ALL).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
}

ServiceRunner::ServiceRunner() : io_(1), signals_(std::make_unique<asio::signal_set>(io_, SIGTERM, SIGINT)) {
  for (unsigned i = 0, cores = usableCores(); i < cores; ++i)
    connectionContexts_.push_back(std::make_unique<Context>(1));
}
ServiceRunner::~ServiceRunner() = default;

std::vector<asio::io_context*> ServiceRunner::connectionContexts() {
  std::vector<asio::io_context*> contexts;
  for (auto& context : connectionContexts_) contexts.push_back(context.get());
  return contexts;
}

void ServiceRunner::start(std::vector<std::shared_ptr<http::HttpsServer>> servers) { servers_ = std::move(servers); }

std::optional<std::string> ServiceRunner::wait(std::chrono::seconds grace) {
  // All bookkeeping below happens on this strand.
  auto strand = asio::make_strand(io_);
  std::optional<std::string> firstFailure;
  std::size_t running = servers_.size();
  auto& signals = *signals_;
  asio::steady_timer graceTimer(strand);

  asio::steady_timer trimTimer(strand);
  std::function<void()> returnFreeMemoryLater = [&] {
    trimTimer.expires_after(returnFreeMemoryEvery());
    trimTimer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      returnFreeMemory();
      returnFreeMemoryLater();
    });
  };

  auto allEnded = [&] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    graceTimer.cancel();
    trimTimer.cancel();
    // Work left behind by the servers (a login still under way, a cursor being closed) does
    // not hold the process.
    io_.stop();
  };

  for (auto& server : servers_) {
    asio::co_spawn(server->executor(), server->run(), asio::bind_executor(strand, [&](std::exception_ptr error) {
                     if (error && !firstFailure) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         firstFailure = e.what();
                       } catch (...) {
                         firstFailure = "unbekannter Fehler";
                       }
                     }
                     if (--running == 0) allEnded();
                   }));
  }
  if (servers_.empty()) return std::nullopt;
  asio::post(strand, returnFreeMemoryLater);

  signals.async_wait(asio::bind_executor(strand, [&](boost::system::error_code ec, int) {
    if (ec) return;
    // Whoever sends a second signal wants the process gone now, not after the grace period.
    signals.async_wait(asio::bind_executor(strand, [&](boost::system::error_code ec, int) {
      if (ec) return;
      secondSignal_ = true;
      for (auto& server : servers_) server->forceClose();
      io_.stop();
    }));
    for (auto& server : servers_) server->stop();
    graceTimer.expires_after(grace);
    graceTimer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      for (auto& server : servers_) server->forceClose();
      // Closed connections whose handler still waits (on GroupWise, say) end the process anyway.
      graceTimer.expires_after(std::chrono::seconds(2));
      graceTimer.async_wait([&](boost::system::error_code ec) {
        if (!ec) io_.stop();
      });
    });
  }));

  // The connection contexts run until the process's own context has ended: until every server
  // has ended, or a second signal or the end of the grace period stopped it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  for (auto& context : connectionContexts_) {
    keepRunning.push_back(asio::make_work_guard(*context));
    threads.emplace_back([&context] { context->run(); });
  }
  io_.run();
  keepRunning.clear();
  for (auto& context : connectionContexts_) context->stop();
  for (auto& thread : threads) thread.join();
  // Work left in the contexts (a request still waiting on GroupWise, an idle connection's
  // timer) holds objects of other contexts: a connection opened on one thread may be held by a
  // task of another. Every context's handlers are destroyed while all contexts still exist.
  for (auto& context : connectionContexts_) context->shutdown();
  io_.shutdown();
  return firstFailure;
}

}  // namespace kw
