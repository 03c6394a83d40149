#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ardentree {

// The binned learner's view of one feature: every value is replaced by the index of its bin,
// a uint8 code. Bin b holds the values v with cuts[b - 1] < v <= cuts[b] (the first bin has no
// lower cut, the last no upper one), and the code n_bins() is the missing bin: the rows whose
// axis score on the feature is NaN (see encode_rows). Each bin keeps a representative value,
// what SEFR's class means and ranges are formed from.
struct FeatureBins {
  std::vector<double> cuts;  // strictly ascending and finite; n_bins() - 1 of them
  std::vector<double> reps;  // one finite value per bin, ascending

  int32_t n_bins() const { return static_cast<int32_t>(reps.size()); }
  uint8_t missing_code() const { return static_cast<uint8_t>(reps.size()); }
  // The bin of a value that is not NaN (an infinity lands in the first or the last bin).
  uint8_t code_of(double v) const;
};

struct BinCuts {
  std::vector<FeatureBins> features;

  int32_t n_features() const { return static_cast<int32_t>(features.size()); }
};

// The most bins of a feature (the missing bin besides): codes are uint8 and the missing bin
// takes the code after the last bin.
inline constexpr int32_t kMaxBins = 255;

// How many rows the bin cuts are computed from at most: every row of a smaller training set,
// otherwise about this many (in_bin_sample).
inline constexpr uint64_t kBinSampleRows = 200000;

// Whether the training row of global index `row` (0-based, in the order of the whole training
// set) is among the rows the bin cuts come from. A function of the index and the row count
// alone, so that every process holding some of the rows picks the same ones: all rows when
// there are at most kBinSampleRows, otherwise each row with probability kBinSampleRows /
// n_rows by a fixed hash of its index.
bool in_bin_sample(uint64_t row, uint64_t n_rows);

// How many rows the projection edges of a node come from at most (hist_grower.h).
inline constexpr uint64_t kProjectionSampleRows = 4096;

// Whether the row is among those the grower takes its nodes' projection edges from: a subset
// of the bin sample chosen by the same hash, about kProjectionSampleRows rows.
bool in_projection_sample(uint64_t row, uint64_t n_rows);

// The bins of one feature from the sample's values of it, in any order (they are sorted
// here; NaN and infinite values take no part). With at most max_bins distinct finite values
// every value has its own bin, cut halfway between neighbours, its representative the value
// itself; otherwise the sorted values are cut greedily into at most max_bins bins of about
// equal count, never between equal values, each represented by the mean of its sample values.
// A feature without a finite sample value gets one bin, represented by 0.0. max_bins must lie
// in [2, kMaxBins]; throws std::invalid_argument otherwise.
FeatureBins feature_bins(std::vector<double> values, int32_t max_bins);

// One code per value of a row-major block of n_rows x bins.n_features() values, into codes
// (same shape). A value's code is the bin of the score prediction gives the row on the axis
// hyperplane of its feature: the value itself when every other feature of the row is finite
// (an infinite value included), otherwise NaN, the missing bin.
void encode_rows(const BinCuts& bins, const double* X, size_t n_rows, uint8_t* codes);

// Where each feature's bins start in a node histogram (n_bins() + 1 entries each, the missing
// bin last), and the histogram's length.
struct HistLayout {
  std::vector<uint32_t> offset;  // one per feature
  uint32_t size = 0;
};
HistLayout hist_layout(const BinCuts& bins);

}  // namespace ardentree
