#include "tabrix-core/text/grow_uninitialised.hpp"

#include <new>
#include <stdexcept>

namespace tabrix::core {

bool grow_uninitialised(std::string& out, std::size_t size) noexcept {
  try {
    // The operation's second argument is not the size asked for: the library may pass the
    // capacity it grew to, and a string that long holds bytes nothing wrote.
    out.resize_and_overwrite(size, [size](char*, std::size_t) noexcept { return size; });
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace tabrix::core
