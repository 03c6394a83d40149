#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/learned_model.h"
#include "model/tree.h"

namespace ardentree {

// How much each feature takes part in the splits, measured on rows X (row-major,
// n_rows x n_features, normally the training rows). Every row is routed through every tree as
// prediction routes it (a NaN score goes right), and every internal node gives the rows that
// reach it to its features as add_importance_shares does, with each feature's width over those
// rows (the range of its finite values, 0 when it has none). The totals are divided by their
// sum so that they add up to 1, and are all 0 when no node gave anything.
//
// Returns n_features values. Costs O(rows x depth x n_features) per tree and allocates
// O(n_rows + n_features + nodes) once, never per row. Relies on the tree invariants, as
// evaluate_tree does; a node reached through several parents counts the rows of all of them.
std::vector<double> feature_importances(const Tree* trees, size_t n_trees, int32_t n_features,
                                        const double* X, int32_t n_rows);

// The same over the trees a prediction evaluates (see used_tree_count).
std::vector<double> feature_importances(const RegressorModel& model, const double* X,
                                        int32_t n_rows);
std::vector<double> feature_importances(const ClassifierModel& model, const double* X,
                                        int32_t n_rows);

}  // namespace ardentree
