#pragma once

#include <cstdint>

#include "model/learned_model.h"

namespace ardentree {

// All routines evaluate tree-major: one tree over every row, folded into the running scores
// before the next tree. X is row-major with the model's n_features columns; n_rows >= 0.
// They rely on the model's invariants (true after a fit, and checked when a stream is
// loaded); the result has model.n_classes columns where it has several. Only allocation can
// fail.

// base_score plus learning_rate times every tree, in stored order. Writes n_rows values.
void regressor_scores(const RegressorModel& model, const double* X, int32_t n_rows, double* out);

// init_scores[0] plus learning_rate times every tree (two-class models). Writes n_rows values.
void single_output_scores(const ClassifierModel& model, const double* X, int32_t n_rows,
                          double* out);

// Row i's K = model.n_classes scores at out[i * K]: init_scores plus
// (learning_rate * tree_scale) times the tree of each class, for every whole round of K trees;
// trailing trees of an incomplete round are ignored. Writes n_rows * K values.
void class_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out);

// Raw scores: n_rows values when n_classes is 2, else n_rows * n_classes.
void decision_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out);

// Probabilities, n_rows * n_classes values. Two classes: [1 - p, p] with p the
// clipped sigmoid; otherwise the clipped softmax renormalised to sum to 1.
void class_probabilities(const ClassifierModel& model, const double* X, int32_t n_rows,
                         double* out);

// Index of the highest probability of each row, the lowest index on ties.
void predict_labels(const ClassifierModel& model, const double* X, int32_t n_rows, int64_t* out);

}  // namespace ardentree
