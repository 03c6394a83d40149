#include "tree/bins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "tree/histogram.h"

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FeatureBins, FewDistinctValuesGetABinEach) {
  // Cut halfway between neighbours; each value represents itself; NaN and infinities ignored.
  const FeatureBins b = feature_bins({3.0, 1.0, 2.0, 1.0, kNaN, kInf, -kInf, 2.0}, 255);
  EXPECT_EQ(b.reps, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(b.cuts, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(b.code_of(1.0), 0);
  EXPECT_EQ(b.code_of(1.5), 0);  // a value on a cut belongs to the lower bin
  EXPECT_EQ(b.code_of(1.6), 1);
  EXPECT_EQ(b.code_of(-kInf), 0);
  EXPECT_EQ(b.code_of(kInf), 2);
  EXPECT_EQ(b.missing_code(), 3);
}

TEST(FeatureBins, NeighbouringDoublesAreKeptApart) {
  // The midpoint of two adjacent doubles rounds onto one of them: the cut is the lower one.
  const double a = 1.0;
  const double b = std::nextafter(1.0, 2.0);
  const FeatureBins f = feature_bins({b, a}, 255);
  ASSERT_EQ(f.cuts.size(), 1U);
  EXPECT_EQ(f.code_of(a), 0);
  EXPECT_EQ(f.code_of(b), 1);
}

TEST(FeatureBins, ManyValuesAreCutIntoEqualCountsAndNeverBetweenEqualOnes) {
  std::vector<double> v(1000);
  std::iota(v.begin(), v.end(), 0.0);
  // A heavy tie: 500 zeros besides.
  v.insert(v.end(), 500, 0.0);
  const FeatureBins b = feature_bins(v, 10);
  EXPECT_LE(b.n_bins(), 10);
  EXPECT_GE(b.n_bins(), 5);
  for (size_t i = 1; i < b.cuts.size(); ++i) EXPECT_LT(b.cuts[i - 1], b.cuts[i]);
  // Every zero lands in one bin; representatives lie inside their bins, ascending.
  EXPECT_EQ(b.code_of(0.0), 0);
  EXPECT_EQ(b.reps[0], 0.0);
  for (int32_t k = 0; k < b.n_bins(); ++k) {
    EXPECT_EQ(b.code_of(b.reps[static_cast<size_t>(k)]), k);
  }
}

TEST(FeatureBins, NoFiniteValueGivesOneBinAndZeroRepresentative) {
  const FeatureBins b = feature_bins({kNaN, kInf}, 255);
  EXPECT_EQ(b.n_bins(), 1);
  EXPECT_EQ(b.reps[0], 0.0);
  EXPECT_TRUE(b.cuts.empty());
}

TEST(FeatureBins, RefusesMaxBinsOutsideTheCodes) {
  EXPECT_THROW(feature_bins({1.0}, 1), std::invalid_argument);
  EXPECT_THROW(feature_bins({1.0}, 256), std::invalid_argument);
}

TEST(EncodeRows, ARowWithAnotherNonFiniteValueIsMissingEverywhere) {
  // Prediction's axis score on feature j is x_j only when the row's other features are
  // finite; otherwise NaN, which goes right: the missing bin.
  BinCuts bins;
  bins.features.push_back(feature_bins({0.0, 1.0}, 255));
  bins.features.push_back(feature_bins({0.0, 1.0}, 255));
  const std::vector<double> X = {0.0,  1.0,     // finite
                                 kInf, 1.0,     // +inf alone: its own score is +inf
                                 kNaN, 1.0,     // NaN in feature 0
                                 kInf, -kInf};  // two infinities: NaN scores
  std::vector<uint8_t> codes(X.size());
  encode_rows(bins, X.data(), 4, codes.data());
  EXPECT_EQ(codes, (std::vector<uint8_t>{0, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(BinSample, ChoosesRowsByIndexAlone) {
  EXPECT_TRUE(in_bin_sample(123, kBinSampleRows));
  const uint64_t n = 10 * kBinSampleRows;
  uint64_t kept = 0;
  uint64_t projected = 0;
  for (uint64_t r = 0; r < n; ++r) {
    const bool bin = in_bin_sample(r, n);
    const bool projection = in_projection_sample(r, n);
    kept += bin ? 1 : 0;
    projected += projection ? 1 : 0;
    // The projection sample is part of the bin sample.
    if (projection) {
      ASSERT_TRUE(bin) << r;
    }
  }
  EXPECT_NEAR(static_cast<double>(kept), static_cast<double>(kBinSampleRows), 3000.0);
  EXPECT_NEAR(static_cast<double>(projected), static_cast<double>(kProjectionSampleRows), 400.0);
}

TEST(ProjectionBinner, AgreesWithTheSearchEverywhere) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> edges;
  for (int k = 0; k < 255; ++k) edges.push_back(std::exp(normal(gen)));
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  const ProjectionBinner binner(edges);
  std::vector<double> probes = {kNaN, kInf, -kInf, 0.0, edges.front(), edges.back()};
  for (double e : edges) {
    probes.push_back(e);
    probes.push_back(std::nextafter(e, kInf));
    probes.push_back(std::nextafter(e, -kInf));
  }
  for (int i = 0; i < 10000; ++i) probes.push_back(std::exp(1.5 * normal(gen)));
  for (double t : probes) EXPECT_EQ(binner(t), projection_bin(t, edges)) << t;
  // No edges: every number in bin 0, NaN in bin 1.
  const ProjectionBinner none({});
  EXPECT_EQ(none(3.0), 0U);
  EXPECT_EQ(none(kInf), 0U);
  EXPECT_EQ(none(kNaN), 1U);
}

}  // namespace
}  // namespace ardentree
