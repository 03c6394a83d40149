#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/tree.h"

namespace ardentree {

// Routing rows through a shallow tree level by level, from a column-major copy of a block of
// rows. Every row at depth k of the tree sits at one of the level's internal nodes, and all
// of them are scored at once: lane l of a vector holds row l, and the weight each lane needs
// is picked out of the level's few weight vectors by one permute. Each row's score is the sum
// split_score forms, in its order (0.0, then w[0] * x[0], w[1] * x[1], ..., then the bias),
// and goes left exactly when split_score's would: a row reaches the leaf evaluate_tree sends
// it to, bit for bit; where it goes, its slot at the next level and its leaf value are
// picked by permutes too. A level scores rows whose features are all finite from the
// features its slots weigh: a term of weight zero is a zero for a finite value, and adding a
// zero changes a sum formed from 0.0 in no way (such a sum is never -0.0), so the scores are
// the same bit for bit. A row with a value that is not finite meets every term.

// A block of up to tile_rows(n_features) rows of X copied column-major: feature j of row l at
// values[j * lanes + l]. lanes is the row count rounded up to a whole number of vector
// batches; the lanes past the block's rows repeat its last row, and their leaves are not
// read.
struct ColumnTile {
  std::vector<double> values;
  std::vector<uint8_t> finite;  // per lane: 1 when every feature of its row is finite
  size_t rows = 0;
  size_t lanes = 0;
  size_t n_features = 0;
};

// The rows a tile pads its lanes to a multiple of; a caller routes fewer rows than this by
// evaluate_rows, since their tile would be mostly padding.
inline constexpr size_t kTileBatch = 32;

// The most rows a tile holds: as many as keep it within the first-level cache, between
// kTileBatch and kRouteBlock.
size_t tile_rows(size_t n_features);

// Copies rows first .. first + count - 1 of X (row-major, n_features columns; count between 1
// and tile_rows(n_features)) into the tile.
void fill_column_tile(const double* X, size_t n_features, size_t first, size_t count,
                      ColumnTile& tile);

// What level routing needs to know of one tree, level by level from the root, for each depth
// that has internal nodes: its internal nodes (at most kLevelWidth, the level's slots), their
// weight vectors interleaved (feature j of slot s at weights[(level * n_features + j) *
// kLevelWidth + s], zeros in unused slots), and for each slot its bias and where each side
// leads: a slot of the next level, or a leaf (kLeaf) with its value. Empty (levels == 0) for
// a tree without internal nodes or with a level of more of them, which evaluate_rows routes
// instead.
inline constexpr size_t kLevelWidth = 4;
struct LevelPlan {
  static constexpr int64_t kLeaf = -1;
  size_t levels = 0;
  std::vector<size_t> width;  // slots of each level
  std::vector<double> weights;
  // Level k's slot s at k * kLevelWidth + s; its side (0 left, 1 right) at
  // (2 * k + side) * kLevelWidth + s. Unused slots hold a bias and leaf values of 0.0 and
  // lead to leaves. A side that leads to slot s' of the next level holds it in next as the
  // word pair that picks that slot's 64-bit entries, (2s' + 1) << 32 | 2s'.
  std::vector<double> bias;
  std::vector<int64_t> next;
  std::vector<double> leaf_value;
  // Level k's features that some slot weighs by a weight other than zero, ascending, at
  // used_features[used_begin[k] .. used_begin[k + 1]); all_features is 0 .. n_features - 1.
  std::vector<uint32_t> used_features;
  std::vector<size_t> used_begin;
  std::vector<uint32_t> all_features;
};
LevelPlan level_plan(const Tree& tree, size_t n_features);

// The leaf values of the tile's rows into out[0 .. tile.rows), by a non-empty level plan made
// for the tile's feature count.
void evaluate_tile(const LevelPlan& plan, const ColumnTile& tile, double* out);

}  // namespace ardentree
