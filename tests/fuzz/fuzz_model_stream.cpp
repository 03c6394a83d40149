// libFuzzer target over the model stream readers and every prediction routine.
//
// The input is a model stream followed by a description of X. Both readers see the whole input
// (only the one whose magic it carries gets past the header) and ignore what follows the model
// block; those trailing bytes choose X's row count and values, with NaN, infinities and
// subnormals among them. For every input:
//   - loading either fails with one of the documented refusals, or gives an estimator whose
//     stream loads again and writes the very same bytes;
//   - a fitted model predicts the same bits, through every routine, after both loads, and so
//     do its contributions against the leaf statistics of X itself;
//   - every class label lies in [0, max(n_classes, 1)).
// Anything else (another exception, a differing byte or bit, a label out of range) aborts, and
// the sanitizers catch any read or write out of bounds and any undefined arithmetic.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/model_stream.h"
#include "predict/contributions.h"
#include "predict/predict.h"

namespace ardentree {
namespace {

// Work per input: X holds at most kMaxCells values and kMaxRows rows, and the rows are cut
// further so that trees x rows stays under kMaxTreeRows. Loading is never skipped.
// Up to 40 rows: groups of eight and the rows left over for the routing node by node, and
// from 32 rows on a batch of the routing level by level and part of another.
constexpr size_t kMaxRows = 40;
constexpr size_t kMaxCells = 4096;
constexpr size_t kMaxTreeRows = size_t{1} << 16;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSpecials[16] = {
    kNaN,
    -kNaN,
    kInf,
    -kInf,
    0.0,
    -0.0,
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    std::bit_cast<double>(uint64_t{0x000FFFFFFFFFFFFF}),  // the largest subnormal
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    1.0,
    -1.0,
    0.5,
    1e-300,
};

// What the readers may throw for a stream they refuse.
constexpr std::string_view kRefusals[] = {
    "Ardentree deserialize: buffer too small",
    "Ardentree deserialize: invalid magic header",
    "Ardentree deserialize: unexpected end of buffer",
    "Ardentree deserialize: classifier model length mismatch",
    "Ardentree deserialize: regressor model length mismatch",
    "Ardentree deserialize: negative n_features",
    "Ardentree deserialize: n_features does not match n_features_in",
    "Ardentree deserialize: n_classes does not match the model",
    "Ardentree deserialize: negative n_classes",
    "Ardentree deserialize: too few init_scores",
    "Ardentree deserialize: node index out of range",
    "Ardentree deserialize: child index must follow its parent",
    "Ardentree deserialize: internal node has wrong number of weights",
};
constexpr std::string_view kNegativeCount = "vector::_M_default_append";

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_model_stream: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

bool is_refusal(std::string_view message) {
  return std::find(std::begin(kRefusals), std::end(kRefusals), message) != std::end(kRefusals);
}

// The estimator, or nothing when the stream is refused as documented.
template <typename Load>
auto load_or_refuse(std::string_view data, Load load) -> std::optional<decltype(load(data))> {
  try {
    return load(data);
  } catch (const std::length_error& e) {
    if (e.what() != kNegativeCount) finding(std::string("undocumented length_error: ") + e.what());
  } catch (const std::runtime_error& e) {
    if (!is_refusal(e.what())) finding(std::string("undocumented runtime_error: ") + e.what());
  } catch (const std::exception& e) {
    finding(std::string("undocumented exception: ") + e.what());
  }
  return std::nullopt;
}

// Reads the X description from the bytes after the model block: the first byte gives the row
// count, then each value takes one byte (b < 0x80: (b - 64) / 8, a small ordinary number;
// b < 0xC0: kSpecials[b % 16]) or nine (b >= 0xC0: the next eight bytes as a double, NaN
// payloads and all). When the bytes run out, the values cycle through kSpecials and a ramp.
class XSource {
 public:
  explicit XSource(std::string_view tail) : tail_(tail) {}

  size_t rows() {
    if (tail_.empty()) return 5;
    return static_cast<unsigned char>(tail_[pos_++]) % (kMaxRows + 1);
  }

  double next() {
    ++count_;
    if (pos_ >= tail_.size()) {
      return count_ % 2 == 0 ? kSpecials[(count_ / 2) % 16] : static_cast<double>(count_ % 7) - 3;
    }
    const unsigned char b = static_cast<unsigned char>(tail_[pos_++]);
    if (b < 0x80) return (static_cast<double>(b) - 64.0) / 8.0;
    if (b < 0xC0 || tail_.size() - pos_ < 8) return kSpecials[b % 16];
    uint64_t bits = 0;
    std::memcpy(&bits, tail_.data() + pos_, 8);
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }

 private:
  std::string_view tail_;
  size_t pos_ = 0;
  size_t count_ = 0;
};

struct Inputs {
  std::vector<double> X;  // never empty, so that its data pointer is real, as NumPy's is
  int32_t n_rows = 0;
};

Inputs make_inputs(std::string_view tail, int32_t n_features, size_t n_trees) {
  XSource source(tail);
  size_t rows = source.rows();
  const size_t d = static_cast<size_t>(n_features);
  if (d > 0) rows = std::min(rows, kMaxCells / d);
  if (n_trees > 0) rows = std::min(rows, kMaxTreeRows / n_trees);
  Inputs in;
  in.n_rows = static_cast<int32_t>(rows);
  in.X.resize(std::max<size_t>(rows * d, 1));
  for (size_t i = 0; i < rows * d; ++i) in.X[i] = source.next();
  return in;
}

template <typename T>
void require_same_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  if (a.size() != b.size() ||
      (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)))) {
    finding(std::string(what) + " differs between the two loads");
  }
}

// The contributions of X against the leaf statistics of X, as the binding sizes them.
template <typename Model>
std::vector<double> contributions_of(const Model& model, const Inputs& in) {
  const ScoreLayout layout = score_layout(model);
  const std::vector<double> statistics =
      leaf_statistics(model.trees.data(), used_tree_count(layout), model.n_features, in.X.data(),
                      nullptr, in.n_rows);
  check_leaf_statistics(leaf_count(model.trees.data(), used_tree_count(layout)), model.n_features,
                        statistics.data(), statistics.size());
  std::vector<double> out(static_cast<size_t>(in.n_rows) * static_cast<size_t>(layout.n_outputs) *
                          (static_cast<size_t>(model.n_features) + 1));
  contributions(model, statistics.data(), in.X.data(), in.n_rows, out.data());
  return out;
}

// The sizes are those of the binding's result arrays.
void check_regressor(const ArdentreeRegressorCore& first, const ArdentreeRegressorCore& second,
                     std::string_view tail) {
  if (!first.fitted()) return;  // the binding refuses to predict
  const Inputs in = make_inputs(tail, first.n_features_in(), first.model().trees.size());
  const size_t n = static_cast<size_t>(in.n_rows);
  std::vector<double> a(n), b(n);
  regressor_scores(first.model(), in.X.data(), in.n_rows, a.data());
  regressor_scores(second.model(), in.X.data(), in.n_rows, b.data());
  require_same_bits(a, b, "regressor_scores");
  require_same_bits(contributions_of(first.model(), in), contributions_of(second.model(), in),
                    "contributions");
}

void check_classifier(const ArdentreeClassifierCore& first, const ArdentreeClassifierCore& second,
                      std::string_view tail) {
  if (!first.fitted()) return;
  const Inputs in = make_inputs(tail, first.n_features_in(), first.model().trees.size());
  const size_t n = static_cast<size_t>(in.n_rows);
  const int32_t K = first.n_classes();  // not negative: the reader refuses that
  const size_t k = static_cast<size_t>(K);
  const size_t score_count = K == 2 ? n : n * k;

  std::vector<double> a(score_count), b(score_count);
  decision_scores(first.model(), in.X.data(), in.n_rows, a.data());
  decision_scores(second.model(), in.X.data(), in.n_rows, b.data());
  require_same_bits(a, b, "decision_scores");

  a.assign(n * k, 0.0);
  b.assign(n * k, 0.0);
  class_probabilities(first.model(), in.X.data(), in.n_rows, a.data());
  class_probabilities(second.model(), in.X.data(), in.n_rows, b.data());
  require_same_bits(a, b, "class_probabilities");

  std::vector<int64_t> la(n), lb(n);
  predict_labels(first.model(), in.X.data(), in.n_rows, la.data());
  predict_labels(second.model(), in.X.data(), in.n_rows, lb.data());
  require_same_bits(la, lb, "predict_labels");
  require_same_bits(contributions_of(first.model(), in), contributions_of(second.model(), in),
                    "contributions");
  const int64_t label_end = std::max<int64_t>(K, 1);
  for (int64_t label : la) {
    if (label < 0 || label >= label_end) {
      finding("label " + std::to_string(label) + " out of range");
    }
  }
}

// Load, write, load the written stream, write again: the two streams must agree, and so must
// everything the two estimators predict.
template <typename Load, typename Write, typename Check>
void round_trip(std::string_view data, Load load, Write write, Check check) {
  const auto first = load_or_refuse(data, load);
  if (!first) return;
  const std::string written = write(*first);
  if (written.size() > data.size()) finding("the written stream is longer than the input");
  const auto second = load_or_refuse(written, load);
  if (!second) finding("a written stream is refused");
  if (write(*second) != written) finding("the stream changes when written again");
  if (first->model_size_bytes() != second->model_size_bytes()) finding("model_size_bytes differs");
  // Every field has a fixed width, so the block ends where the written stream does.
  check(*first, *second, data.substr(written.size()));
}

}  // namespace
}  // namespace ardentree

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace ardentree;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  round_trip(data, classifier_from_bytes, classifier_to_bytes, check_classifier);
  round_trip(data, regressor_from_bytes, regressor_to_bytes, check_regressor);
  return 0;
}
