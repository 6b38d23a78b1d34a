#ifndef VORN_MODULE_TEXT_H
#define VORN_MODULE_TEXT_H

#include <cstddef>
#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

// The text form of x as its operator<< writes it, whole or not at all. A
// string stream that cannot grow stops writing and keeps what it has, so its
// state is checked. least is a lower bound on the text's length: reserved
// first, it makes a text that can never fit fail at once, as MemoryError,
// instead of after minutes of formatting.
template <typename T>
std::string Text(const T& x, std::size_t least) {
  std::string buffer;
  if (least > buffer.max_size()) throw std::bad_alloc();
  buffer.reserve(least);
  std::ostringstream out(std::move(buffer));
  out << x;
  if (!out) throw std::bad_alloc();
  return std::move(out).str();
}

// a * b + c, or bad_alloc if that does not fit in a size_t: a text that long
// could not be allocated anyway.
inline std::size_t TextLength(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) throw std::bad_alloc();
  return sum;
}

}  // namespace vorn

#endif
