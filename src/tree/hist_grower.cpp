#include "tree/hist_grower.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "model/importance_share.h"

namespace ardentree {

namespace {

// One node of the tree being grown.
struct WorkNode {
  int32_t depth = 0;
  HistBin sums;
  std::vector<int32_t> sample;  // its rows of the bin sample
  bool split = false;
  std::vector<double> weights;  // the split's hyperplane
  double bias = 0.0;
  int32_t left = -1;
  int32_t right = -1;
  double value = 0.0;
};

// A node splits only when it is shallow and big enough and both signs of residual carry
// mass: pos and neg are the masses of the rows of positive and of negative residual, so a
// node whose rows of one sign all weigh 0 stays a leaf (SEFR needs both classes).
bool worth_splitting(const WorkNode& node, const HistTreeConfig& config, const HistScan& scan) {
  const HistBin& s = node.sums;
  if (node.depth >= config.max_depth || s.count < config.min_samples_split ||
      s.count < 2 * static_cast<int64_t>(scan.min_leaf) || s.pos <= 0 || s.neg <= 0) {
    return false;
  }
  return from_grid(s.pos + s.neg, scan.g_exp) > kMassEps;
}

// The stored bias of a threshold: minus it, exactly (every threshold here is finite), so that
// "score + bias <= 0" is "score <= threshold".
double bias_of(double threshold) { return -threshold; }

// The projections of the sample rows on w, as the processes form them.
std::vector<double> sample_projections(const BinSample& sample, const std::vector<int32_t>& rows,
                                       const std::vector<double>& w) {
  const size_t d = static_cast<size_t>(sample.n_features);
  std::vector<double> t(rows.size());
  const double* x[8];
  for (size_t i = 0; i < rows.size(); i += 8) {
    const size_t lanes = std::min<size_t>(8, rows.size() - i);
    for (size_t l = 0; l < 8; ++l) {
      x[l] = sample.X.data() + static_cast<size_t>(rows[i + std::min(l, lanes - 1)]) * d;
    }
    double out[8];
    dot_eight_rows(x, w.data(), d, out);
    for (size_t l = 0; l < lanes; ++l) t[i + l] = out[l];
  }
  return t;
}

// Splits the node's sample rows by the hyperplane as prediction routes them.
void route_sample(const BinSample& sample, const WorkNode& node, std::vector<int32_t>& left,
                  std::vector<int32_t>& right) {
  const size_t d = static_cast<size_t>(sample.n_features);
  TreeNode plane;
  plane.is_leaf = false;
  plane.weights = node.weights;
  plane.bias = node.bias;
  for (int32_t r : node.sample) {
    const double* x = sample.X.data() + static_cast<size_t>(r) * d;
    (goes_left(split_score(plane, x, d)) ? left : right).push_back(r);
  }
}

// Renumbers the work nodes depth first, left before right, as the exact learner appends
// them: a node's children take the next two indices when the node is reached.
Tree numbered_tree(std::vector<WorkNode>& work) {
  Tree tree;
  tree.root = 0;
  tree.nodes.emplace_back();
  std::vector<std::pair<int32_t, int32_t>> stack{{0, 0}};  // (work id, tree index)
  while (!stack.empty()) {
    const auto [id, index] = stack.back();
    stack.pop_back();
    WorkNode& w = work[static_cast<size_t>(id)];
    if (!w.split) {
      tree.nodes[static_cast<size_t>(index)].value = w.value;
      continue;
    }
    const int32_t left = static_cast<int32_t>(tree.nodes.size());
    TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    node.is_leaf = false;
    node.weights = std::move(w.weights);
    node.bias = w.bias;
    node.left = left;
    node.right = left + 1;
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();
    stack.emplace_back(w.right, left + 1);
    stack.emplace_back(w.left, left);
  }
  return tree;
}

}  // namespace

HistTree grow_hist_tree(HistRowSource& source, const BinCuts& bins, const HistLayout& layout,
                        const BinSample& sample, int32_t g_exp, int32_t h_exp,
                        const HistTreeConfig& config, bool measure_importance) {
  const HistScan scan{config.reg_lambda, std::max<int32_t>(1, config.min_samples_leaf), g_exp,
                      h_exp};
  const size_t d = bins.features.size();
  const bool axis_always =
      config.split_mode == SplitMode::hybrid || config.split_mode == SplitMode::hybrid_sampled;
  const bool axis_fallback = config.split_mode == SplitMode::axis_fallback;
  HistTree result;
  if (measure_importance) result.importance.assign(d, 0.0);

  std::vector<WorkNode> work(1);
  work[0].sample.resize(static_cast<size_t>(sample.n_rows()));
  for (size_t i = 0; i < work[0].sample.size(); ++i) work[0].sample[i] = static_cast<int32_t>(i);

  std::vector<NodeHistogram> built = source.histograms({}, {0});
  work[0].sums = built.at(0).total;
  // The histograms of the level's nodes that are worth splitting, by position in `level`.
  std::vector<int32_t> level{0};
  std::vector<Histogram> hist;
  hist.push_back(std::move(built[0].bins));
  std::vector<HistDivision> divisions;

  while (true) {
    // The nodes of this level that may split, with their histograms.
    std::vector<int32_t> open;
    std::vector<Histogram*> open_hist;
    for (size_t i = 0; i < level.size(); ++i) {
      if (worth_splitting(work[static_cast<size_t>(level[i])], config, scan)) {
        open.push_back(level[i]);
        open_hist.push_back(&hist[i]);
      }
    }
    if (open.empty() || d == 0) break;

    // SEFR directions and their probes; the axis search needs the histogram alone.
    std::vector<HistSefr> sefr(open.size());
    std::vector<HistProbe> probes;
    std::vector<int32_t> probe_of(open.size(), -1);
    for (size_t i = 0; i < open.size(); ++i) {
      const WorkNode& node = work[static_cast<size_t>(open[i])];
      sefr[i] = sefr_direction(*open_hist[i], layout, bins, node.sums);
      if (!sefr[i].present) continue;
      std::vector<double> edges = projection_edges(
          sample_projections(sample, node.sample, sefr[i].weights), config.projection_bins);
      if (edges.empty()) continue;
      probe_of[i] = static_cast<int32_t>(probes.size());
      probes.push_back(HistProbe{open[i], sefr[i].weights, std::move(edges)});
    }
    const std::vector<ProjectionHistogram> projected =
        probes.empty() ? std::vector<ProjectionHistogram>{} : source.project(probes);

    std::vector<int32_t> next;
    std::vector<std::pair<int32_t, int32_t>> families;  // (parent position in open, left id)
    for (size_t i = 0; i < open.size(); ++i) {
      const int32_t id = open[i];
      const HistBin sums = work[static_cast<size_t>(id)].sums;
      ProjectionSplit oblique;
      if (probe_of[i] >= 0) {
        oblique = best_projection_split(projected.at(static_cast<size_t>(probe_of[i])), sums, scan);
      }
      const bool sefr_present = oblique.bin >= 0 && oblique.gain > 0.0;
      AxisSplit axis;
      if (axis_always || (axis_fallback && !sefr_present)) {
        axis = best_axis_split(*open_hist[i], layout, bins, sums, scan);
      }
      const bool axis_present = axis.feature >= 0 && axis.gain > 0.0;
      // SEFR first; the axis split wins only with a strictly greater gain.
      const bool use_axis = axis_present && (!sefr_present || axis.gain > oblique.gain);
      if (!use_axis && !sefr_present) continue;

      HistDivision division;
      division.node = id;
      division.left = static_cast<int32_t>(work.size());
      division.right = division.left + 1;
      HistBin left;
      std::vector<double> weights;
      const double* widths = nullptr;
      if (use_axis) {
        weights.assign(d, 0.0);
        weights[static_cast<size_t>(axis.feature)] = 1.0;
        division.feature = axis.feature;
        division.bin = axis.bin;
        division.bias = bias_of(axis.threshold);
        left = axis.left;
      } else {
        weights = sefr[i].weights;
        widths = sefr[i].widths.data();
        division.bias = bias_of(oblique.threshold);
        left = oblique.left;
      }
      division.left_count = left.count;
      if (measure_importance) {
        add_importance_shares(weights, widths, static_cast<double>(sums.count),
                              result.importance.data());
      }
      WorkNode& node = work[static_cast<size_t>(id)];
      node.split = true;
      node.weights = std::move(weights);
      node.bias = division.bias;
      node.left = division.left;
      node.right = division.right;
      WorkNode l;
      WorkNode r;
      l.depth = r.depth = node.depth + 1;
      l.sums = left;
      r.sums = sums - left;
      route_sample(sample, node, l.sample, r.sample);
      node.sample.clear();
      node.sample.shrink_to_fit();
      work.push_back(std::move(l));
      work.push_back(std::move(r));
      divisions.push_back(division);
      next.push_back(division.left);
      next.push_back(division.right);
      families.emplace_back(static_cast<int32_t>(i), division.left);
    }
    if (next.empty()) break;

    // Each family whose children need histograms builds the smaller child from its rows (the
    // left on a tie); the larger is its parent's histogram minus that.
    std::vector<int32_t> build;
    std::vector<std::pair<size_t, bool>> derive;  // (family, whether the built child is left)
    for (size_t f = 0; f < families.size(); ++f) {
      const int32_t l = families[f].second;
      const WorkNode& a = work[static_cast<size_t>(l)];
      const WorkNode& b = work[static_cast<size_t>(l) + 1];
      if (!worth_splitting(a, config, scan) && !worth_splitting(b, config, scan)) continue;
      const bool left_smaller = a.sums.count <= b.sums.count;
      build.push_back(left_smaller ? l : l + 1);
      derive.emplace_back(f, left_smaller);
    }
    if (build.empty()) break;
    built = source.histograms(divisions, build);
    divisions.clear();
    // The next level's histograms, by position in `next`: only the families above have them.
    std::vector<Histogram> next_hist(next.size());
    for (size_t k = 0; k < derive.size(); ++k) {
      const auto [f, left_smaller] = derive[k];
      Histogram& parent = *open_hist[static_cast<size_t>(families[f].first)];
      Histogram small = std::move(built.at(k).bins);
      subtract(parent, small);
      const size_t at = 2 * f;  // the family's left child in `next`
      next_hist[at + (left_smaller ? 0 : 1)] = std::move(small);
      next_hist[at + (left_smaller ? 1 : 0)] = std::move(parent);
    }
    level = std::move(next);
    hist = std::move(next_hist);
  }

  result.pending = std::move(divisions);
  for (size_t id = 0; id < work.size(); ++id) {
    WorkNode& node = work[id];
    if (node.split) continue;
    node.value = hist_leaf_value(node.sums, scan, config.leaf_limit);
    result.leaves.push_back(HistLeaf{static_cast<int32_t>(id), node.value});
  }
  result.tree = numbered_tree(work);
  return result;
}

}  // namespace ardentree
