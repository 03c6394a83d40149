#include "model/tile_routing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace ardentree {

namespace {

// Rows scored together: eight vectors of four lanes, eight independent chains of additions
// that keep the adders busy.
constexpr size_t kBatch = kTileBatch;
// Deeper level plans are not made: such a tree is routed by evaluate_rows.
constexpr size_t kMaxLevels = 64;

using Lanes = double __attribute__((vector_size(32)));
using Words = int32_t __attribute__((vector_size(32)));

// picked = the words of w in the order `index` gives (each index in [0, 8)): one permute
// instruction under GCC. Clang, which builds only the fuzz target and the static analysis
// here, has no variable shuffle and takes the words one by one. Vectors go by reference:
// passed by value they would change the calling convention between the two clones.
inline void permute_words(const Words& w, const Words& index, Words& picked) {
#if defined(__clang__)
  for (int i = 0; i < 8; ++i) picked[i] = w[index[i] & 7];
#else
  picked = __builtin_shuffle(w, index);
#endif
}

// out[l] = 0.0 + w_l[0] * x_l[0] + w_l[1] * x_l[1] + ... for the kBatch lanes l, in that order:
// x_l[j] = column[j * stride + l], and w_l[j] = weights[j * kLevelWidth + slot[l]] for the
// level's `width` slots. One slot's weight is the same for every lane; of two, each lane
// selects its own; of more, a permute of 32-bit halves (two per double) picks it.
// Only the listed features are added (features[0 .. count), ascending); the caller leaves out
// only terms that are zeros.
__attribute__((target_clones("avx2", "default"))) void level_scores(
    const double* column, size_t stride, const double* weights, size_t width,
    const uint32_t* features, size_t count, const int32_t* slot, double* out) {
  Lanes acc[kBatch / 4] = {};
  const auto add_column = [&](size_t j, size_t g, const Lanes& w) {
    Lanes x;
    std::memcpy(&x, column + j * stride + 4 * g, sizeof(x));
    acc[g] = acc[g] + x * w;
  };
  if (width == 1) {
    for (size_t i = 0; i < count; ++i) {
      const size_t j = features[i];
      const double w = weights[j * kLevelWidth];
      const Lanes wj = {w, w, w, w};
      for (size_t g = 0; g < kBatch / 4; ++g) add_column(j, g, wj);
    }
  } else if (width == 2) {
    using Mask = int64_t __attribute__((vector_size(32)));
    Mask second[kBatch / 4];
    for (size_t g = 0; g < kBatch / 4; ++g) {
      const int32_t* s = slot + 4 * g;
      second[g] =
          Mask{s[0] == 1 ? -1 : 0, s[1] == 1 ? -1 : 0, s[2] == 1 ? -1 : 0, s[3] == 1 ? -1 : 0};
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t j = features[i];
      const double w0 = weights[j * kLevelWidth];
      const double w1 = weights[j * kLevelWidth + 1];
      const Lanes first_slot = {w0, w0, w0, w0};
      const Lanes second_slot = {w1, w1, w1, w1};
      for (size_t g = 0; g < kBatch / 4; ++g) {
        add_column(j, g, second[g] != 0 ? second_slot : first_slot);
      }
    }
  } else {
    Words pick[kBatch / 4];
    for (size_t g = 0; g < kBatch / 4; ++g) {
      const int32_t* s = slot + 4 * g;
      pick[g] = Words{2 * s[0], 2 * s[0] + 1, 2 * s[1], 2 * s[1] + 1,
                      2 * s[2], 2 * s[2] + 1, 2 * s[3], 2 * s[3] + 1};
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t j = features[i];
      Words w;
      std::memcpy(&w, weights + j * kLevelWidth, sizeof(w));
      for (size_t g = 0; g < kBatch / 4; ++g) {
        Words picked;
        permute_words(w, pick[g], picked);
        Lanes wg;
        std::memcpy(&wg, &picked, sizeof(wg));
        add_column(j, g, wg);
      }
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

}  // namespace

size_t tile_rows(size_t n_features) {
  // 64 KiB of row values: a tile and the level weights it meets stay in the cache while
  // every tree is taken through it.
  constexpr size_t kTileBytes = size_t{64} << 10;
  const size_t rows = kTileBytes / (sizeof(double) * std::max<size_t>(n_features, 1));
  return std::clamp<size_t>(rows / kBatch * kBatch, kBatch, kRouteBlock);
}

void fill_column_tile(const double* X, size_t n_features, size_t first, size_t count,
                      ColumnTile& tile) {
  const size_t lanes = (count + kBatch - 1) / kBatch * kBatch;
  tile.rows = count;
  tile.lanes = lanes;
  tile.n_features = n_features;
  tile.values.resize(n_features * lanes);
  tile.finite.resize(lanes);
  double* values = tile.values.data();
  for (size_t l = 0; l < lanes; ++l) {
    const double* x = X + (first + std::min(l, count - 1)) * n_features;
    bool finite = true;
    for (size_t j = 0; j < n_features; ++j) {
      values[j * lanes + l] = x[j];
      finite = finite && std::isfinite(x[j]);
    }
    tile.finite[l] = finite ? 1 : 0;
  }
}

LevelPlan level_plan(const Tree& tree, size_t n_features) {
  LevelPlan plan;
  if (tree.root < 0 || tree.nodes.empty()) return plan;
  const std::vector<TreeNode>& nodes = tree.nodes;
  std::vector<int32_t> level;
  if (!nodes[static_cast<size_t>(tree.root)].is_leaf) level.push_back(tree.root);
  std::vector<int32_t> next;
  while (!level.empty()) {
    if (level.size() > kLevelWidth || plan.levels == kMaxLevels) return LevelPlan{};
    const size_t base = plan.weights.size();
    plan.weights.resize(base + n_features * kLevelWidth, 0.0);
    plan.slots.resize(plan.slots.size() + kLevelWidth);
    LevelPlan::Slot* slots = plan.slots.data() + plan.levels * kLevelWidth;
    next.clear();
    bool one_hot = true;
    for (size_t s = 0; s < level.size(); ++s) {
      const TreeNode& node = nodes[static_cast<size_t>(level[s])];
      for (size_t j = 0; j < n_features; ++j) {
        plan.weights[base + j * kLevelWidth + s] = node.weights[j];
      }
      slots[s].bias = node.bias;
      slots[s].one_hot = single_weighted_feature(node.weights);
      if (slots[s].one_hot >= 0) {
        slots[s].one_hot_weight = node.weights[static_cast<size_t>(slots[s].one_hot)];
      }
      one_hot = one_hot && slots[s].one_hot >= 0;
      const int32_t children[2] = {node.left, node.right};
      for (size_t side = 0; side < 2; ++side) {
        const TreeNode& child = nodes[static_cast<size_t>(children[side])];
        if (child.is_leaf) {
          slots[s].leaf_value[side] = child.value;
        } else {
          // A level past kLevelWidth slots makes the plan empty above, so the slot fits.
          slots[s].next[side] = static_cast<int32_t>(next.size());
          next.push_back(children[side]);
        }
      }
    }
    plan.used_begin.push_back(plan.used_features.size());
    for (size_t j = 0; j < n_features; ++j) {
      bool used = false;
      for (size_t s = 0; s < level.size(); ++s) {
        used = used || plan.weights[base + j * kLevelWidth + s] != 0.0;
      }
      if (used) plan.used_features.push_back(static_cast<uint32_t>(j));
    }
    plan.width.push_back(level.size());
    plan.one_hot.push_back(one_hot ? 1 : 0);
    level.swap(next);
    ++plan.levels;
  }
  plan.used_begin.push_back(plan.used_features.size());
  plan.all_features.resize(n_features);
  for (size_t j = 0; j < n_features; ++j) plan.all_features[j] = static_cast<uint32_t>(j);
  return plan;
}

void evaluate_tile(const LevelPlan& plan, const ColumnTile& tile, double* out) {
  const size_t d = tile.n_features;
  for (size_t begin = 0; begin < tile.lanes; begin += kBatch) {
    // Each lane's slot at the current level, or kLeaf once it has reached a leaf, whose value
    // it then holds.
    int32_t slot[kBatch] = {};
    double value[kBatch] = {};
    const bool all_finite =
        std::all_of(tile.finite.begin() + static_cast<std::ptrdiff_t>(begin),
                    tile.finite.begin() + static_cast<std::ptrdiff_t>(begin + kBatch),
                    [](uint8_t f) { return f != 0; });
    for (size_t level = 0; level < plan.levels; ++level) {
      // A lane already at a leaf is scored with slot 0, and the score is not used.
      int32_t pick[kBatch];
      for (size_t l = 0; l < kBatch; ++l) pick[l] = std::max(slot[l], 0);
      const LevelPlan::Slot* slots = plan.slots.data() + level * kLevelWidth;
      double score[kBatch];
      if (plan.one_hot[level] != 0 && all_finite) {
        // For a row whose features are all finite, a one-hot node's score is that entry
        // times the feature: every other term of the sum is a zero, which can change only
        // the sign of a zero sum and so never the routing.
        for (size_t l = 0; l < kBatch; ++l) {
          const LevelPlan::Slot& at = slots[pick[l]];
          score[l] = at.one_hot_weight *
                     tile.values[static_cast<size_t>(at.one_hot) * tile.lanes + begin + l];
        }
      } else {
        // A row with a value that is not finite meets every term: zero times it is NaN.
        const uint32_t* features = plan.all_features.data();
        size_t count = d;
        if (all_finite) {
          features = plan.used_features.data() + plan.used_begin[level];
          count = plan.used_begin[level + 1] - plan.used_begin[level];
        }
        level_scores(tile.values.data() + begin, tile.lanes,
                     plan.weights.data() + level * d * kLevelWidth, plan.width[level], features,
                     count, pick, score);
      }
      for (size_t l = 0; l < kBatch; ++l) {
        if (slot[l] == LevelPlan::kLeaf) continue;
        const LevelPlan::Slot& at = slots[slot[l]];
        // The routing rule of prediction: a NaN score goes right.
        const size_t side = goes_left(score[l] + at.bias) ? 0 : 1;
        value[l] = at.leaf_value[side];
        slot[l] = at.next[side];
      }
    }
    const size_t end = std::min(begin + kBatch, tile.rows);
    std::copy(value, value + (end - begin), out + begin);
  }
}

}  // namespace ardentree
