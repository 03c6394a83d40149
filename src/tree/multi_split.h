#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tree/split_search.h"
#include "tree/threshold_scan.h"
#include "tree/training_matrix.h"

namespace ardentree {

// Several lightly fitted oblique directions per node, each on two or three features; the best
// is kept. Per node, with m the number of listed features (those outside [0, d) are dropped)
// and c = floor(sqrt(m)) (at least 1):
//
// - c SEFR directions on random subsets of 2 or 3 listed features (fewer when m is smaller):
//   the node's SEFR weights of those features alone. SEFR weighs every feature on its own
//   (its class means of the node-scaled feature), so this is exactly the full SEFR direction
//   of the screening rows below masked to the subset, at the cost of reading the subset's
//   columns only.
// - c sparse projections: +1 or -1 on 2 random listed features (1 when m is 1), each
//   feature divided by its range over the whole training matrix (worked out once per fit),
//   so that the signs weigh features of any unit alike.
//
// Every subset, size and sign is drawn from ctx.gen before anything else, the same number of
// draws for every node with the same list, whatever its rows. The SEFR weights and the
// screening read the node's rows up to kScreenRows, and an even spread of kScreenRows of
// them in a larger node (no draw). Each candidate is screened by the second-order gain over
// equal-width bins of its projection (binned_gain: one bin for every 4 rows, 16 to 256), in
// the order above, the earlier winning equal gains; the winner is then projected on every
// row and scored exactly by scan_thresholds (sorted projections, the threshold a midpoint),
// and that gain is the candidate's. Its projection is the score prediction gives a row on its
// hyperplane (a NaN when a feature outside the candidate's is not finite, as 0 * inf is in
// prediction's sum), and its widths are its features' ranges over the node's rows (the scale
// SEFR works in, and the one the feature importances document for every node). Never throws
// for a bad node; a failed allocation propagates.
class MultiSearch final : public SplitSearch {
 public:
  explicit MultiSearch(const TrainingMatrix& X);

  SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                      const SearchContext& ctx) override;
  void recycle(SplitCandidate&& candidate) override;

  // Most features one candidate combines.
  static constexpr int32_t kMaxSupport = 3;
  // Most node rows the draws are fitted and screened on.
  static constexpr size_t kScreenRows = 1024;
  // Most bins of the screening that picks which candidate is scored exactly.
  static constexpr size_t kScreenBins = 256;

 private:
  // One drawn candidate: its features in ascending order and, for a sparse projection, its
  // signs.
  struct Draw {
    bool sefr;
    int32_t size;
    int32_t feature[kMaxSupport];
    double sign[kMaxSupport];
  };
  // A candidate's hyperplane on its own features (and their slots in the node's block); the
  // widths are filled for the winner only.
  struct Support {
    int32_t size = 0;
    int32_t slot[kMaxSupport] = {};
    int32_t feature[kMaxSupport] = {};
    double weight[kMaxSupport] = {};
    double width[kMaxSupport] = {};
  };
  struct Range {
    double lo;
    double hi;
  };
  struct Bin {
    double gw = 0.0;
    double wh = 0.0;
    int64_t rows = 0;
  };

  void draw_candidates(std::span<const int32_t> features, Mt19937& gen);
  NodeData screening_rows(const NodeData& node);
  void project_node(Support& support, const NodeData& node);
  void gather_block(const NodeData& node);
  void sefr_weights(const NodeData& node);
  Support support_of(const Draw& draw) const;
  // projection_ becomes every node row's score on the support.
  Range project_support(const Support& support, const NodeData& node);
  double binned_gain(Range range, double G, double D, double reg_lambda, int32_t min_leaf);

  const TrainingMatrix& X_;
  // Per row, its non-finite features counted up to kMaxSupport + 1: a row whose count is
  // above the non-finite features of a candidate's own has one outside it.
  std::vector<uint8_t> nonfinite_;
  bool any_nonfinite_ = false;
  // Per feature, the range of its finite values over the matrix (0 when constant or none).
  std::vector<double> fit_width_;
  // Per node: the listed features, the draws, each row's share of the residual mass and the
  // class masses of SEFR (rows of positive residual against the others).
  std::vector<int32_t> pool_;
  std::vector<Draw> draws_;
  std::vector<double> share_;
  double positive_mass_ = 0.0;
  double negative_mass_ = 0.0;
  // The features the draws use, each feature's slot among them (-1 when unused), the node's
  // rows of those features (row-major, one slot a column), each row's count of non-finite
  // features, and per slot the node's range, SEFR's scaling and class sums and its weight.
  std::vector<int32_t> used_;
  std::vector<int32_t> slot_;
  std::vector<double> block_;
  std::vector<uint8_t> node_nonfinite_;
  std::vector<double> slot_lo_;
  std::vector<double> slot_hi_;
  std::vector<double> slot_width_;
  std::vector<uint64_t> slot_keep_;
  std::vector<double> sum_pos_;
  std::vector<double> sum_neg_;
  std::vector<double> slot_sefr_;
  // The screening rows of a node larger than kScreenRows, with their values.
  std::vector<int32_t> sample_rows_;
  std::vector<double> sample_residual_;
  std::vector<double> sample_hess_;
  std::vector<double> sample_weight_;
  std::vector<ScanPair> sample_pairs_;
  // The projection being screened and the winner's over every node row.
  std::vector<double> projection_;
  std::vector<double> best_projection_;
  std::vector<double> spare_widths_;
  // g*w and w*h of the node rows in node order, and the screening's bins.
  std::vector<ScanPair> pairs_;
  std::vector<Bin> bins_;
  ScanScratch scan_;
};

std::unique_ptr<SplitSearch> make_multi_search(const TrainingMatrix& X);

}  // namespace ardentree
