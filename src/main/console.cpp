/*
 * Holds one process-wide string that Etag_Set overwrites without a lock, so it must run before
 * requests read Etag_Value.
 */
#include "main/console.hpp"

#include "config/settings.hpp"
#include "handlers/console/console.hpp"

namespace quellis::main {
namespace {
std::string& Tag() {
  static std::string tag;
  return tag;
}
}  // namespace

std::string Etag_Set() {
  Tag() = console::EtagFor(config::QuorilDir());
  return Tag();
}

const std::string& Etag_Value() { return Tag(); }

}  // namespace quellis::main
