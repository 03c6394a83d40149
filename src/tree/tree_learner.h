#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/mt19937.h"
#include "model/tree.h"
#include "tree/choose_split.h"
#include "tree/grow_tree.h"
#include "tree/training_matrix.h"

namespace ardentree {

// Grows the trees of one fit. Everything a tree needs besides its inputs is kept here and
// reused from tree to tree: the row array whose ranges are the nodes, the node-ordered
// residuals, hessians and weights that are divided along with it, and the split searches,
// each with its own scratch.
//
// A node is the range [begin, end) of the row array, in node order. Splitting a node divides
// its range stably in place: the rows that go left first, then the others, each side keeping
// node order, so its children are the two halves of the parent's range and nothing is copied
// into per-node lists.
class TreeLearner {
 public:
  // X must outlive the learner. With measure_importance, every tree's feature importances are
  // measured as it grows (see tree_importance).
  TreeLearner(const TrainingMatrix& X, const TreeConfig& config, bool measure_importance = false);

  // One tree on the listed rows, as grow_tree documents.
  Tree grow(const double* residual, const double* hess, const double* weight,
            std::span<const int32_t> rows, Mt19937& gen);

  // A tree on every row of the matrix, in row order, without a copy of its inputs: the
  // caller writes each row's residual and hessian into the arrays inputs_for_every_row gives
  // (n_rows values each, row r at r), then calls grow_on_every_row, which grows the tree of
  // grow(residual, hess, weight, {0, 1, ..., n_rows - 1}, gen) from them. The arrays are the
  // learner's own and change with every tree.
  struct Inputs {
    double* residual;
    double* hess;
  };
  Inputs inputs_for_every_row();
  Tree grow_on_every_row(const double* weight, Mt19937& gen);

  // For every row the last tree was grown on: scores[row * stride] += step * (the value of
  // the leaf the row reached). Training divides a node's rows exactly as prediction routes
  // them, so this is the tree's evaluation on those rows, bit for bit.
  void add_leaf_values(double step, double* scores, size_t stride) const;

  // Calls visit(node, rows) for every leaf of the last tree, in the order the leaves were
  // made: the leaf's index in the tree's nodes and the rows it was grown on that reached it,
  // in node order. A loss that renews its leaves reads them here.
  template <typename Visit>
  void for_each_leaf(Visit&& visit) const {
    for (const LeafRange& leaf : leaves_) {
      visit(leaf.node, std::span<const int32_t>(rows_.data() + leaf.begin,
                                                static_cast<size_t>(leaf.end - leaf.begin)));
    }
  }

  // The last tree's importance per feature, not normalised: every internal node gives the
  // tree's rows that reach it to its features (add_importance_shares), by the feature widths
  // its SEFR search scaled them with. Zeros when the learner does not measure them.
  const std::vector<double>& tree_importance() const { return tree_importance_; }

 private:
  struct NodeRange {
    int32_t begin;
    int32_t end;
    int32_t depth;
    int32_t node;
  };
  struct LeafRange {
    int32_t begin;
    int32_t end;
    double value;
    int32_t node;
  };

  // Grows the tree from rows_, residual_ and hess_ filled for it; gathers the weights.
  Tree grow_prepared(const double* weight, Mt19937& gen);
  NodeData node_data(const NodeRange& range) const;
  // Marks which rows of the range's range go left (score + bias <= 0) and returns how many.
  int64_t mark_left(const NodeRange& range, const std::vector<double>& projection, double bias);
  // Divides the range's range of every node-ordered array by the marks.
  void divide(const NodeRange& range);
  // Adds the node's shares to tree_importance_, from the widths its search scaled by.
  void add_node_importance(const SplitCandidate& split, size_t rows);

  TreeConfig config_;
  size_t n_rows_;
  SplitChooser chooser_;
  std::vector<int32_t> rows_;
  std::vector<double> residual_;
  std::vector<double> hess_;
  std::vector<double> weight_;
  // The node sums of the node being searched, in its range (see NodeData).
  std::vector<ScanPair> pairs_;
  std::vector<uint8_t> goes_left_;
  std::vector<int32_t> spare_rows_;
  std::vector<double> spare_values_;
  std::vector<LeafRange> leaves_;
  bool measure_importance_;
  std::vector<double> tree_importance_;
};

}  // namespace ardentree
