// The reference results of tests/reference_results.txt, computed through every
// kernel this processor runs, not only the one the module would pick, so a
// change that moves a bit on any path fails here on any machine that has it.
// The table's format, its operands and the hash are described in
// scripts/verify.py; the generator below is the same splitmix64.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/expression.h"
#include "core/gemm.h"
#include "core/inverse.h"
#include "core/matrix.h"
#include "core/matrix_vector.h"
#include "core/vector.h"
#include "tests/cpp/bits.h"
#include "tests/cpp/case_name.h"
#include "tests/cpp/plain_loops.h"
#include "tests/cpp/sha256.h"

namespace {

using vorn::Matrix;
using vorn::MatrixView;
using vorn::Vector;
using vorn::gemm::Accumulate;
using vorn::gemm::Isa;
using vorn::test::Bits;
using vorn::test::PlainInverse;
using vorn::test::PlainMatrixVector;
using vorn::test::PlainProduct;
using vorn::test::Sha256;

using View = MatrixView<double>;

// ---------------------------------------------------------------------------
// The operands

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state(seed) {}

  std::uint64_t Next() {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state;
};

// The top 53 bits as a multiple of 2^-52 in [-1, 1): every step is exact.
double Uniform(std::uint64_t u) {
  return static_cast<double>(static_cast<std::int64_t>(u >> 11) - (std::int64_t{1} << 52)) * 0x1p-52;
}

double SignedZero(std::uint64_t u) { return u & 2 ? -0.0 : 0.0; }

const double kSpecials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 5e-324, 1e300, -1e300};

double Element(const std::string& fill, std::uint64_t u, std::size_t i, std::size_t j) {
  if (fill == "uniform") return Uniform(u);
  if (fill == "zeros") return u & 1 ? SignedZero(u) : Uniform(u);
  if (fill == "specials") return (u & 15) == 0 ? kSpecials[(u >> 4) & 7] : Uniform(u);
  if (fill.starts_with("zeroblock")) {
    const std::size_t k = std::stoul(fill.substr(std::string("zeroblock").size()));
    return i < k && j < k ? SignedZero(u) : Uniform(u);
  }
  throw std::invalid_argument("unknown fill " + fill);
}

// A matrix, a vector (one row of values) or a scalar (one value).
struct Operand {
  char kind = 's';
  std::size_t rows = 1, cols = 1;
  std::vector<double> values;
};

// M<rows>x<cols>:<fill>:<seed>, V<size>:<fill>:<seed> or a number.
// The shape alone, without generating the elements.
Operand ParseShape(const std::string& text) {
  Operand op;
  op.kind = text[0] == 'M' || text[0] == 'V' ? text[0] : 's';
  const std::string shape = text.substr(1, text.find(':') - 1);
  if (op.kind == 'M') {
    const std::size_t x = shape.find('x');
    op.rows = std::stoul(shape.substr(0, x));
    op.cols = std::stoul(shape.substr(x + 1));
  } else if (op.kind == 'V') {
    op.cols = std::stoul(shape);
  }
  return op;
}

Operand Parse(const std::string& text) {
  Operand op = ParseShape(text);
  if (op.kind == 's') {
    op.values = {std::strtod(text.c_str(), nullptr)};
    return op;
  }
  const std::size_t first = text.find(':'), last = text.rfind(':');
  const std::string fill = text.substr(first + 1, last - first - 1);
  SplitMix64 draws(std::stoull(text.substr(last + 1)));
  for (std::size_t i = 0; i < op.rows; ++i)
    for (std::size_t j = 0; j < op.cols; ++j) op.values.push_back(Element(fill, draws.Next(), i, j));
  return op;
}

Matrix<double> ToMatrix(const Operand& op) {
  Matrix<double> m(op.rows, op.cols);
  std::copy(op.values.begin(), op.values.end(), m.Data());
  return m;
}

Vector<double> ToVector(const Operand& op) {
  Vector<double> v(op.cols);
  std::copy(op.values.begin(), op.values.end(), v.Data());
  return v;
}

// ---------------------------------------------------------------------------
// The table

struct Entry {
  std::string name, sha256, operation;
  std::vector<std::string> operands;
  std::string check;
};

// How a failing test names its entry.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << entry.name << " (" << entry.operation;
  for (const std::string& operand : entry.operands) *out << ' ' << operand;
  *out << ')';
}

// name  sha256  operation  operand ...  # check
std::vector<Entry> ReadTable() {
  std::ifstream in(VORN_REFERENCE_RESULTS);
  std::vector<Entry> entries;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    Entry entry;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) {
      entry.check = line.substr(line.find_first_not_of(' ', hash + 1));
      line.resize(hash);
    }
    std::istringstream words(line);
    if (!(words >> entry.name >> entry.sha256 >> entry.operation)) continue;
    for (std::string word; words >> word;) entry.operands.push_back(word);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<Operand> Operands(const Entry& entry) {
  std::vector<Operand> ops;
  for (const std::string& text : entry.operands) ops.push_back(Parse(text));
  return ops;
}

const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = ReadTable();
  return table;
}

// Row-major little-endian binary64, read by the tests' one rule (bits.h):
// every NaN as the one quiet NaN.
std::string Digest(const std::vector<double>& values) {
  Sha256 sha;
  for (double x : values) {
    const std::uint64_t bits = Bits(x);
    unsigned char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(bits >> (8 * b));
    sha.Update(bytes, 8);
  }
  return sha.HexDigest();
}

template <typename TMatrix>
std::vector<double> Elements(const TMatrix& m) {
  return std::vector<double>(m.Data(), m.Data() + m.Height() * m.Width());
}

// ---------------------------------------------------------------------------
// vorn's results

// The kernels this processor runs, baseline first.
std::vector<std::pair<Isa, std::string>> Isas() {
  std::vector<std::pair<Isa, std::string>> isas = {{Isa::kBaseline, "baseline"}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) isas.emplace_back(Isa::kAvx2, "AVX2");
  if (__builtin_cpu_supports("avx512f")) isas.emplace_back(Isa::kAvx512, "AVX-512");
#endif
  return isas;
}

// Each way this build computes the entry, by name: the module's own
// evaluation, and for the product and the inverse every kernel as well. Sums,
// multiples, transposes and matrix-vector products have one path for all.
std::vector<std::pair<std::string, std::vector<double>>> VornResults(const Entry& entry) {
  const std::vector<Operand> ops = Operands(entry);
  std::vector<std::pair<std::string, std::vector<double>>> results;
  const std::string& op = entry.operation;
  if (op == "sum") {
    const Matrix<double> a = ToMatrix(ops[0]), b = ToMatrix(ops[1]);
    results.emplace_back("the module's evaluation", Elements(Matrix<double>(View(a) + View(b))));
  } else if (op == "scale") {
    const Matrix<double> a = ToMatrix(ops[1]);
    results.emplace_back("the module's evaluation", Elements(Matrix<double>(ops[0].values[0] * View(a))));
  } else if (op == "transpose") {
    const Matrix<double> a = ToMatrix(ops[0]);
    results.emplace_back("the module's evaluation", Elements(Matrix<double>(a.Transpose())));
  } else if (op == "matvec") {
    const Matrix<double> a = ToMatrix(ops[0]);
    const Vector<double> v = ToVector(ops[1]), product = View(a) * v;
    results.emplace_back("the module's evaluation",
                         std::vector<double>(product.Data(), product.Data() + product.Size()));
  } else if (op == "product") {
    const Matrix<double> a = ToMatrix(ops[0]), b = ToMatrix(ops[1]);
    const std::size_t m = a.Height(), k = a.Width(), n = b.Width();
    results.emplace_back("the module's evaluation", Elements(Matrix<double>(View(a) * View(b))));
    // The dispatcher, which leaves small products unpacked, and the packed
    // kernel at every size. Each starts from a value no product gives here,
    // so an element left unwritten shows.
    for (const auto& [isa, name] : Isas()) {
      std::vector<double> c(m * n, 0x1p1000);
      vorn::gemm::Multiply<Accumulate::kFromZero>(isa, m, n, k, a.Data(), k, b.Data(), n, c.data(), n);
      results.emplace_back("Multiply on " + name, c);
      std::vector<double> blocked(m * n, 0x1p1000);
      vorn::gemm::MultiplyBlocked<Accumulate::kFromZero>(isa, m, n, k, a.Data(), k, b.Data(), n, blocked.data(), n);
      results.emplace_back("MultiplyBlocked on " + name, blocked);
    }
  } else if (op == "inverse") {
    const Matrix<double> a = ToMatrix(ops[0]);
    results.emplace_back("the module's evaluation", Elements(vorn::Inverse(a)));
    for (const auto& [isa, name] : Isas()) results.emplace_back("Inverse on " + name, Elements(vorn::Inverse(a, isa)));
  } else {
    throw std::invalid_argument("unknown operation " + op);
  }
  return results;
}

// ---------------------------------------------------------------------------
// The documented operation order, from the plain loops

std::vector<double> PlainResult(const Entry& entry) {
  const std::vector<Operand> ops = Operands(entry);
  const std::string& op = entry.operation;
  std::vector<double> out;
  if (op == "sum") {
    for (std::size_t p = 0; p < ops[0].values.size(); ++p) out.push_back(ops[0].values[p] + ops[1].values[p]);
  } else if (op == "scale") {
    for (double x : ops[1].values) out.push_back(ops[0].values[0] * x);
  } else if (op == "transpose") {
    for (std::size_t c = 0; c < ops[0].cols; ++c)
      for (std::size_t r = 0; r < ops[0].rows; ++r) out.push_back(ops[0].values[r * ops[0].cols + c]);
  } else if (op == "matvec") {
    const Vector<double> product = PlainMatrixVector(ToMatrix(ops[0]), ToVector(ops[1]));
    out.assign(product.Data(), product.Data() + product.Size());
  } else if (op == "product") {
    out = Elements(PlainProduct(ToMatrix(ops[0]), ToMatrix(ops[1])));
  } else if (op == "inverse") {
    if (!PlainInverse(ops[0].rows, ops[0].values, out)) throw std::invalid_argument("Matrix is singular");
  } else {
    throw std::invalid_argument("unknown operation " + op);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tests

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under a sanitizer the results with an operand of a million elements take
// minutes, and they exercise no code that the smaller entries do not; the
// plain build runs them.
bool TooSlowHere(const Entry& entry) {
  if (!kSanitized) return false;
  for (const std::string& text : entry.operands) {
    const Operand shape = ParseShape(text);
    if (shape.rows * shape.cols >= 1000000) return true;
  }
  return false;
}

TEST(ReferenceTable, HasEveryOperationOnceNamedAndHashed) {
  ASSERT_FALSE(Table().empty()) << "no entries read from " << VORN_REFERENCE_RESULTS;
  std::set<std::string> names, operations;
  for (const Entry& entry : Table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
    operations.insert(entry.operation);
    EXPECT_EQ(entry.sha256.size(), 64u) << entry.name;
    EXPECT_EQ(entry.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << entry.name;
    EXPECT_FALSE(entry.check.empty()) << entry.name;
  }
  EXPECT_EQ(operations, (std::set<std::string>{"inverse", "matvec", "product", "scale", "sum", "transpose"}));
}

TEST(ReferenceGenerator, IsSplitMix64) {
  // The published first outputs from state 0.
  SplitMix64 draws(0);
  EXPECT_EQ(draws.Next(), 0xE220A8397B1DCDAFu);
  EXPECT_EQ(draws.Next(), 0x6E789E6AA1B965F4u);
  EXPECT_EQ(draws.Next(), 0x06C45D188009454Fu);
  EXPECT_EQ(draws.Next(), 0xF88BB8A8724C81ECu);
}

class ReferenceResult : public testing::TestWithParam<Entry> {};

TEST_P(ReferenceResult, IsTheStoredHashOnEveryKernel) {
  const Entry& entry = GetParam();
  if (TooSlowHere(entry)) GTEST_SKIP() << "too slow under a sanitizer";
  for (const auto& [path, values] : VornResults(entry))
    EXPECT_EQ(Digest(values), entry.sha256) << entry.name << " through " << path;
}

TEST_P(ReferenceResult, IsWhatThePlainLoopsGive) {
  const Entry& entry = GetParam();
  if (TooSlowHere(entry)) GTEST_SKIP() << "too slow under a sanitizer";
  EXPECT_EQ(Digest(PlainResult(entry)), entry.sha256) << entry.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceResult, testing::ValuesIn(Table()),
                         [](const testing::TestParamInfo<Entry>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

struct Sha256Case {
  const char* name;
  std::string message;
  const char* digest;
};

// Published digests: the empty message, one block, the two-block example, and
// messages whose padding just fits, just does not fit, and fills a block.
const Sha256Case kSha256Cases[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Bytes55", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"Bytes56", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"Bytes64", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"MillionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

void PrintTo(const Sha256Case& c, std::ostream* out) { *out << c.name; }

class Sha256Digest : public testing::TestWithParam<Sha256Case> {};

TEST_P(Sha256Digest, IsThePublishedOneWholeOrInPieces) {
  const Sha256Case& c = GetParam();
  Sha256 whole;
  whole.Update(c.message.data(), c.message.size());
  EXPECT_EQ(whole.HexDigest(), c.digest);
  Sha256 pieces;
  for (std::size_t p = 0; p < c.message.size(); p += 7)
    pieces.Update(c.message.data() + p, std::min<std::size_t>(7, c.message.size() - p));
  EXPECT_EQ(pieces.HexDigest(), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Known, Sha256Digest, testing::ValuesIn(kSha256Cases), vorn::test::CaseName());

}  // namespace
