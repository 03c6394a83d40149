#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/learned_model.h"
#include "model/tree.h"
#include "predict/predict.h"

namespace ardentree {

// Per-row feature contributions: for every row and raw output, one value per feature and a
// bias that add up to the row's raw score.
//
// Each tree is explained along the path the row takes. A node's expected value E[v] is the
// mean of the tree's output over the reference rows that reach v, weighted by their weights
// (the leaves' values weighted by their covers). The row starts from E[root], which goes to
// the bias, and every node v of its path, taking it to child c, adds D = E[c] - E[v] to the
// features of v's hyperplane w. The other child o holds the reference rows on the other side
// of the hyperplane, and m, their mean row, lies there too; so the terms
// t_j = w_j x_j - w_j m_j add up to T = score(x) - score(m), which is negative when c is the
// left child and positive when it is the right one, and never zero. Feature j receives
// D * t_j / T: a feature that moved the row towards c takes a share of D's sign, one that
// moved it away a share of the other sign, and a feature whose weight is 0 takes nothing.
// An axis split (one weight that is not zero) gives all of D to its feature, so trees of axis
// splits get exactly the path attribution of axis trees.
//
// Where T is not usable (no reference row with finite features reached o, T is zero, NaN,
// infinite or of the wrong sign through rounding, or the row's own score is not finite), D
// goes in equal parts to the features whose term w_j x_j is not finite (a NaN or infinite
// value, whatever its weight: it is what routed the row) or, when there are none, to the
// features whose weight is not zero; a hyperplane with no such feature gives D to the bias.
// The shares of a node add up to D and the E telescope, so the contributions of a tree add up
// to its leaf's value, up to rounding.
//
// The reference rows enter through their leaf statistics, kLeafStatisticsExtra + n_features
// values per leaf of every tree a prediction evaluates, leaves counted tree by tree in stored
// order and, within a tree, in node order:
//   [0] cover: the sum of the weights of the reference rows that reach the leaf;
//   [1] finite cover: the same over the rows whose features are all finite;
//   [2 + j] the mean of feature j over those rows, weighted (0.0 when there are none).
inline constexpr size_t kLeafStatisticsExtra = 2;

// The number of leaves of trees[0 .. n_trees), nodes that are leaves whether or not a row
// can reach them; empty trees have none.
size_t leaf_count(const Tree* trees, size_t n_trees);

// The leaf statistics of rows X (row-major, n_rows x n_features) with weights (n_rows values,
// finite and non-negative; null: 1.0 each), routed as prediction routes them. Returns
// leaf_count * (kLeafStatisticsExtra + n_features) values. Every sum runs over the rows in
// order, in one double; a mean is the weighted sum divided by the finite cover (so it is
// infinite where that sum overflows). Relies on the tree invariants, as evaluate_tree does.
std::vector<double> leaf_statistics(const Tree* trees, size_t n_trees, int32_t n_features,
                                    const double* X, const double* weights, int32_t n_rows);

// Refuses statistics that leaf_statistics cannot have made, with std::invalid_argument:
// a size other than n_leaves * (kLeafStatisticsExtra + n_features), a cover or finite cover
// that is negative or not finite, a NaN mean.
void check_leaf_statistics(size_t n_leaves, int32_t n_features, const double* statistics,
                           size_t size);

// The contributions of rows X (row-major, n_rows x n_features) to the raw scores that
// layout describes, starting from init_scores (layout.n_outputs values), with statistics
// laid out as above for trees[0 .. used_tree_count(layout)). Writes n_rows * n_outputs *
// (n_features + 1) values: row i's contributions to output k start at
// out[(i * n_outputs + k) * (n_features + 1)], the bias last. Costs O(depth x n_features)
// per row and tree, after O(nodes x n_features) per tree to form every node's expected
// value and mean row; allocates O(nodes x n_features) for the largest tree, never per row.
// Relies on the tree invariants and on statistics of the right size.
void tree_contributions(const Tree* trees, const ScoreLayout& layout, const double* init_scores,
                        int32_t n_features, const double* statistics, const double* X,
                        int32_t n_rows, double* out);

// The same over a model's trees, initial scores and layout.
void contributions(const RegressorModel& model, const double* statistics, const double* X,
                   int32_t n_rows, double* out);
void contributions(const ClassifierModel& model, const double* statistics, const double* X,
                   int32_t n_rows, double* out);

}  // namespace ardentree
