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

constexpr size_t kGroups = kBatch / 4;
using Picks = int64_t __attribute__((vector_size(32)));
// The word pair 2, 3 of slot 1 as one 64-bit entry, low word first (see LevelPlan::next).
constexpr int64_t kSecondSlot = (int64_t{3} << 32) | 2;

// The four 64-bit entries at `from` (one per slot of a level) in the order of the slots `at`
// names by their word pairs 2s, 2s + 1.
inline void picked_entries(const void* from, const Words& at, void* out) {
  Words w;
  std::memcpy(&w, from, sizeof(w));
  Words picked;
  permute_words(w, at, picked);
  std::memcpy(out, &picked, sizeof(picked));
}

// out[g] lane i = 0.0 + w_l[0] * x_l[0] + w_l[1] * x_l[1] + ... for the kBatch lanes l = 4 * g +
// i, in that order: x_l[j] = column[j * stride + l], and w_l[j] = weights[j * kLevelWidth + s]
// for the slot s that `at` names for lane l among the level's `width` slots. One slot's weight
// is the same for every lane; of two, each lane selects its own; of more, a permute of 32-bit
// halves (two per double) picks it.
// Only the listed features are added (features[0 .. count), ascending); the caller leaves out
// only terms that are zeros.
inline void level_scores(const double* column, size_t stride, const double* weights, size_t width,
                         const uint32_t* features, size_t count, const Words* at, Lanes* out) {
  // Local sums, which the compiler keeps in registers: stores through out might alias column.
  Lanes acc[kGroups] = {};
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
      for (size_t g = 0; g < kGroups; ++g) add_column(j, g, wj);
    }
  } else if (width == 2) {
    Picks second[kGroups];
    for (size_t g = 0; g < kGroups; ++g) {
      Picks slot;
      std::memcpy(&slot, &at[g], sizeof(slot));
      second[g] = slot == kSecondSlot;
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t j = features[i];
      const double w0 = weights[j * kLevelWidth];
      const double w1 = weights[j * kLevelWidth + 1];
      const Lanes first_slot = {w0, w0, w0, w0};
      const Lanes second_slot = {w1, w1, w1, w1};
      for (size_t g = 0; g < kGroups; ++g) {
        add_column(j, g, second[g] != 0 ? second_slot : first_slot);
      }
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const size_t j = features[i];
      for (size_t g = 0; g < kGroups; ++g) {
        Lanes wg;
        picked_entries(weights + j * kLevelWidth, at[g], &wg);
        add_column(j, g, wg);
      }
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

// out = mask ? a : b, lane by lane, for masks of all ones or all zeros.
inline void blend(const Picks& mask, const Picks& a, const Picks& b, Picks& out) {
  out = (mask & a) | (~mask & b);
}

// The leaf values of the kBatch rows at column[0 ..) (column-major, `stride` apart) into
// out[0 .. kBatch), by the levels of the plan (n_features features): each level's scores,
// then each lane's side, next slot and leaf value, the entries of its slot picked by permutes.
// all_finite says that every feature of every lane's row is finite.
__attribute__((target_clones("avx2", "default"))) void route_batch(const LevelPlan& plan,
                                                                   size_t n_features,
                                                                   const double* column,
                                                                   size_t stride, bool all_finite,
                                                                   double* out) {
  // Each lane's slot s at the current level as the word pair 2s, 2s + 1 (LevelPlan::next's
  // entries hold them so); live while the lane has not reached a leaf, whose value (its bits)
  // it then holds. A lane at a leaf names an arbitrary slot, whose score is not used.
  Words at[kGroups];
  Picks live[kGroups];
  Picks value[kGroups];
  for (size_t g = 0; g < kGroups; ++g) {
    at[g] = Words{0, 1, 0, 1, 0, 1, 0, 1};
    live[g] = Picks{-1, -1, -1, -1};
  }
  for (size_t level = 0; level < plan.levels; ++level) {
    Lanes score[kGroups];
    // A row with a value that is not finite meets every term: zero times it is NaN.
    const uint32_t* features = plan.all_features.data();
    size_t count = n_features;
    if (all_finite) {
      features = plan.used_features.data() + plan.used_begin[level];
      count = plan.used_begin[level + 1] - plan.used_begin[level];
    }
    level_scores(column, stride, plan.weights.data() + level * n_features * kLevelWidth,
                 plan.width[level], features, count, at, score);
    const size_t base = level * kLevelWidth;
    for (size_t g = 0; g < kGroups; ++g) {
      Lanes bias;
      picked_entries(plan.bias.data() + base, at[g], &bias);
      const Lanes sum = score[g] + bias;
      // The routing rule of prediction, goes_left: a NaN score goes right.
      const Picks left = sum <= 0.0;
      Picks left_entry;
      Picks right_entry;
      picked_entries(plan.leaf_value.data() + 2 * base, at[g], &left_entry);
      picked_entries(plan.leaf_value.data() + 2 * base + kLevelWidth, at[g], &right_entry);
      Picks reached;
      blend(left, left_entry, right_entry, reached);
      // Every lane is live at the root and reaches a leaf by the last level, so the values
      // need no zeroing first (a string store that cost several per cent of a shallow tree).
      if (level == 0) {
        value[g] = reached;
      } else {
        blend(live[g], reached, value[g], value[g]);
      }
      // Below the last level every side is a leaf.
      if (level + 1 == plan.levels) continue;
      picked_entries(plan.next.data() + 2 * base, at[g], &left_entry);
      picked_entries(plan.next.data() + 2 * base + kLevelWidth, at[g], &right_entry);
      blend(left, left_entry, right_entry, reached);
      live[g] = live[g] & (reached >= 0);
      std::memcpy(&at[g], &reached, sizeof(reached));
    }
  }
  std::memcpy(out, value, sizeof(value));
}

}  // namespace

size_t tile_rows(size_t n_features) {
  // 32 KiB of row values: a tile stays in the first-level cache while every tree is taken
  // through it, and a level's columns are read from there rather than from the second level
  // (at 20 features, dense levels route about 10 % faster than from tiles of 64 KiB).
  constexpr size_t kTileBytes = size_t{32} << 10;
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

namespace {

// The entry of LevelPlan::next for slot s of the next level: the word pair 2s, 2s + 1 that
// picks its 64-bit entries, low word first.
int64_t next_entry(size_t s) { return static_cast<int64_t>(((2 * s + 1) << 32) | (2 * s)); }

}  // namespace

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
    plan.bias.resize(plan.bias.size() + kLevelWidth, 0.0);
    plan.next.resize(plan.next.size() + 2 * kLevelWidth, LevelPlan::kLeaf);
    plan.leaf_value.resize(plan.leaf_value.size() + 2 * kLevelWidth, 0.0);
    const size_t at = plan.levels * kLevelWidth;
    next.clear();
    for (size_t s = 0; s < level.size(); ++s) {
      const TreeNode& node = nodes[static_cast<size_t>(level[s])];
      for (size_t j = 0; j < n_features; ++j) {
        plan.weights[base + j * kLevelWidth + s] = node.weights[j];
      }
      plan.bias[at + s] = node.bias;
      const int32_t children[2] = {node.left, node.right};
      for (size_t side = 0; side < 2; ++side) {
        const TreeNode& child = nodes[static_cast<size_t>(children[side])];
        const size_t entry = 2 * at + side * kLevelWidth + s;
        if (child.is_leaf) {
          plan.leaf_value[entry] = child.value;
        } else {
          // A level past kLevelWidth slots makes the plan empty above, so the slot fits.
          plan.next[entry] = next_entry(next.size());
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
    level.swap(next);
    ++plan.levels;
  }
  plan.used_begin.push_back(plan.used_features.size());
  plan.all_features.resize(n_features);
  for (size_t j = 0; j < n_features; ++j) plan.all_features[j] = static_cast<uint32_t>(j);
  return plan;
}

void evaluate_tile(const LevelPlan& plan, const ColumnTile& tile, double* out) {
  for (size_t begin = 0; begin < tile.lanes; begin += kBatch) {
    const bool all_finite =
        std::all_of(tile.finite.begin() + static_cast<std::ptrdiff_t>(begin),
                    tile.finite.begin() + static_cast<std::ptrdiff_t>(begin + kBatch),
                    [](uint8_t f) { return f != 0; });
    const size_t end = std::min(begin + kBatch, tile.rows);
    if (end - begin == kBatch) {
      route_batch(plan, tile.n_features, tile.values.data() + begin, tile.lanes, all_finite,
                  out + begin);
    } else {
      double value[kBatch];
      route_batch(plan, tile.n_features, tile.values.data() + begin, tile.lanes, all_finite, value);
      std::copy(value, value + (end - begin), out + begin);
    }
  }
}

}  // namespace ardentree
