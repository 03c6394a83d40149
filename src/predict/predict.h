#pragma once

#include <cstddef>
#include <cstdint>

#include "model/learned_model.h"

namespace ardentree {

// All routines evaluate tree-major: one tree over every row, folded into the running scores
// before the next tree. X is row-major with the model's n_features columns; n_rows >= 0.
// They rely on the model's invariants (true after a fit, and checked when a stream is
// loaded). Only allocation can fail.
//
// Every prediction is the initial scores plus the model's iterations [0, n_iterations) added
// by add_iterations, so scores built up iteration by iteration (or over any range) are formed
// by exactly the additions a prediction makes.

// How a model's trees add up to its raw scores.
struct ScoreLayout {
  // Raw scores per row: 1 for a regressor and for two classes, n_classes otherwise (a
  // classifier with n_classes 0 has none).
  int32_t n_outputs = 1;
  // Iterations prediction applies: n_outputs trees each, the tree of output k at
  // iteration * n_outputs + k. Trailing trees of an incomplete iteration are never read.
  int32_t n_iterations = 0;
  // The factor of every tree output: learning_rate, times tree_scale when n_outputs is not
  // the two-class single output.
  double step = 0.0;
};

ScoreLayout score_layout(const RegressorModel& model);
ScoreLayout score_layout(const ClassifierModel& model);

// n_iterations * n_outputs: the leading trees that prediction evaluates.
size_t used_tree_count(const ScoreLayout& layout);

// Writes the scores every row starts from: n_rows * layout.n_outputs values, row i at
// out[i * n_outputs] (base_score; init_scores[0] for two classes; init_scores[0..K-1]).
void initial_scores(const RegressorModel& model, int32_t n_rows, double* out);
void initial_scores(const ClassifierModel& model, int32_t n_rows, double* out);

// Adds iterations [start, end) to scores (n_rows * n_outputs values, row-major): for each
// iteration in order and each output k in order, scores[i][k] = step * leaf + scores[i][k],
// the product rounded before the sum. Requires 0 <= start <= end <= layout.n_iterations.
void add_iterations(const RegressorModel& model, const double* X, int32_t n_rows, int32_t start,
                    int32_t end, double* scores);
void add_iterations(const ClassifierModel& model, const double* X, int32_t n_rows, int32_t start,
                    int32_t end, double* scores);

// base_score plus learning_rate times every tree, in stored order. Writes n_rows values.
void regressor_scores(const RegressorModel& model, const double* X, int32_t n_rows, double* out);

// Raw scores: n_rows values when n_classes is 2, else n_rows * n_classes; row i's K scores at
// out[i * K] are init_scores plus (learning_rate * tree_scale) times the tree of each class,
// for every whole round of K trees.
void decision_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out);

// Probabilities from raw scores laid out as decision_scores writes them, n_rows * n_classes
// values. Two classes: [1 - p, p] with p the clipped sigmoid; otherwise the clipped softmax
// renormalised to sum to 1. With n_classes other than 2, out may be scores.
void probabilities_from_scores(const ClassifierModel& model, const double* scores, int32_t n_rows,
                               double* out);

// The label of each row from its raw scores: the index of the highest probability, the lowest
// index on ties; 0 for every row when n_classes <= 1.
void labels_from_scores(const ClassifierModel& model, const double* scores, int32_t n_rows,
                        int64_t* out);

// decision_scores followed by probabilities_from_scores.
void class_probabilities(const ClassifierModel& model, const double* X, int32_t n_rows,
                         double* out);

// decision_scores followed by labels_from_scores.
void predict_labels(const ClassifierModel& model, const double* X, int32_t n_rows, int64_t* out);

}  // namespace ardentree
