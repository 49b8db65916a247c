// Runs a task to its end on a loop, on the calling thread (the benchmarks'
// way of driving the service's tasks).
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/loop.h"

namespace tl::bench {

template <class T>
T runOnLoop(asio::io_context& loop, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T r) {
    error = e;
    if (!e) result.emplace(std::move(r));
  });
  loop.restart();
  while (!result && !error) loop.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tl::bench
