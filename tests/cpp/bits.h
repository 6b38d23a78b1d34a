#ifndef VORN_TESTS_CPP_BITS_H
#define VORN_TESTS_CPP_BITS_H

// The one rule by which the C++ tests compare numbers: by their bit patterns,
// so +0.0 and -0.0 differ, and so do two values that differ in the last bit,
// except that every NaN counts as the one quiet NaN. Which NaN an operation
// returns where NaNs meet, and the sign of one it makes, is the processor's
// choice and no part of the order of operations. The reference hashes read
// NaNs the same way.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {

inline std::uint64_t Bits(double x) {
  return std::isnan(x) ? std::uint64_t{0x7FF8000000000000} : std::bit_cast<std::uint64_t>(x);
}

inline std::vector<std::uint64_t> Bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double x : values) bits.push_back(Bits(x));
  return bits;
}

// A vector view or vector, element by element.
template <typename TVector>
  requires requires(const TVector& v) {
    v.Size();
    v(0);
  }
std::vector<std::uint64_t> Bits(const TVector& v) {
  std::vector<std::uint64_t> bits;
  for (std::size_t i = 0; i < v.Size(); ++i) bits.push_back(Bits(v(i)));
  return bits;
}

// A matrix's shape and the bits of its elements, row by row.
struct MatrixBits {
  std::size_t rows = 0, cols = 0;
  std::vector<std::uint64_t> elements;

  bool operator==(const MatrixBits&) const = default;
};

// A matrix view or matrix, in either storage order.
template <typename TMatrix>
  requires requires(const TMatrix& m) {
    m.Height();
    m.Width();
    m(0, 0);
  }
MatrixBits Bits(const TMatrix& m) {
  MatrixBits bits{m.Height(), m.Width(), {}};
  for (std::size_t i = 0; i < m.Height(); ++i)
    for (std::size_t j = 0; j < m.Width(); ++j) bits.elements.push_back(Bits(m(i, j)));
  return bits;
}

inline std::string Hex(std::uint64_t bits) {
  std::ostringstream out;
  out << std::hex << bits;
  return out.str();
}

// A failure names the shape and the first few elements' bits.
inline void PrintTo(const MatrixBits& b, std::ostream* out) {
  *out << b.rows << " x " << b.cols << " matrix, bits";
  for (std::size_t p = 0; p < b.elements.size() && p < 4; ++p) *out << " " << Hex(b.elements[p]);
  if (b.elements.size() > 4) *out << " ...";
}

// As actual == expected, but a failure names the first element that differs.
inline ::testing::AssertionResult SameBits(const MatrixBits& actual, const MatrixBits& expected) {
  if (actual.rows != expected.rows || actual.cols != expected.cols)
    return ::testing::AssertionFailure() << "shape " << actual.rows << " x " << actual.cols << ", expected "
                                         << expected.rows << " x " << expected.cols;
  for (std::size_t p = 0; p < actual.elements.size(); ++p)
    if (actual.elements[p] != expected.elements[p])
      return ::testing::AssertionFailure()
             << "element (" << p / actual.cols << ", " << p % actual.cols << ") is "
             << std::bit_cast<double>(actual.elements[p]) << " (bits " << Hex(actual.elements[p]) << "), expected "
             << std::bit_cast<double>(expected.elements[p]) << " (bits " << Hex(expected.elements[p]) << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::test

#endif
