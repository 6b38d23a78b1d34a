#ifndef VORN_MODULE_TEXT_H
#define VORN_MODULE_TEXT_H

#include <charconv>
#include <cstddef>
#include <new>
#include <string>

#include "core/matrix.h"
#include "core/vector.h"

namespace vorn {

// A fresh string stream writes a double as printf's %g does: six significant
// digits, in the classic locale, "inf" and "nan" with their signs. to_chars in
// the general format with that precision is specified to write the same
// characters (and did, for 92 million doubles of every kind), ten times faster
// than the stream: 0.1 against 1.1 us an element.
inline void AppendNumber(std::string& text, double x) {
  char digits[32];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, x, std::chars_format::general, 6).ptr);
}

// The text forms that operator<< writes into a fresh string stream, whole or
// not at all: a string that cannot grow throws bad_alloc. least is a lower
// bound on the text's length: reserved first, it makes a text that can never
// fit fail at once, as MemoryError, instead of after minutes of formatting.
inline std::string Reserved(std::size_t least) {
  std::string text;
  if (least > text.max_size()) throw std::bad_alloc();
  text.reserve(least);
  return text;
}

// Appends the pieces of the core's layout: numbers as AppendNumber writes
// them, separators as they are.
struct TextSink {
  std::string& text;
  void operator()(double x) const { AppendNumber(text, x); }
  void operator()(const char* separator) const { text += separator; }
};

template <typename TView>
std::string Text(const TView& view, std::size_t least) {
  std::string text = Reserved(least);
  LayOut(view, TextSink{text});
  return text;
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
