// What the model client reports about its calls, for whoever counts them
// (the metrics). Calls are made on the loop and must return at once; the
// defaults do nothing.
#pragma once

#include <string_view>

namespace tl::model {

class ModelObserver {
 public:
  virtual ~ModelObserver() = default;

  // A call ended its attempts: status is the final answer's code ("200",
  // "429", ...), "transport" when no answer came, or "cancelled" when the
  // context ended first.
  virtual void requestEnded(std::string_view status) { (void)status; }
  // An attempt is retried: reason is the answer's code or "transport".
  virtual void retried(std::string_view reason) { (void)reason; }
};

}  // namespace tl::model
