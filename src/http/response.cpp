/*
 * Routes a flush to the sink, or just records it.
 */
#include "http/response.hpp"

namespace quellis::http {

bool Response::Flush() {
  if (sink_ == nullptr) {
    committed_ = true;
    return true;
  }
  return sink_->FlushResponse(*this);
}

}  // namespace quellis::http
