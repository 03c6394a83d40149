#include "tree/multi_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/constants.h"
#include "tree/threshold_scan.h"

namespace ardentree {

namespace {

constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight, as SEFR's

// How many candidates of each kind a node with m listed features gets: floor(sqrt(m)), at
// least one.
int32_t candidates_per_kind(size_t m) {
  const int32_t c = static_cast<int32_t>(std::sqrt(static_cast<double>(m)));
  return c > 0 ? c : 1;
}

}  // namespace

MultiSearch::MultiSearch(const TrainingMatrix& X) : X_(X) {
  const size_t n = X.n_rows() > 0 ? static_cast<size_t>(X.n_rows()) : 0;
  const size_t d = X.n_features() > 0 ? static_cast<size_t>(X.n_features()) : 0;
  nonfinite_.assign(n, 0);
  std::vector<double> lo(d, kInf);
  std::vector<double> hi(d, -kInf);
  for (size_t r = 0; r < n; ++r) {
    const double* x = X.data() + r * d;
    uint8_t count = 0;
    for (size_t j = 0; j < d; ++j) {
      const double v = x[j];
      if (std::isfinite(v)) {
        lo[j] = v < lo[j] ? v : lo[j];
        hi[j] = v > hi[j] ? v : hi[j];
      } else if (count <= kMaxSupport) {
        ++count;
      }
    }
    nonfinite_[r] = count;
    any_nonfinite_ = any_nonfinite_ || count > 0;
  }
  slot_.assign(d, -1);
  fit_width_.assign(d, 0.0);
  for (size_t j = 0; j < d; ++j) {
    // A range that overflows is as unusable as none.
    const double width = hi[j] - lo[j];
    if (hi[j] > lo[j] && std::isfinite(width)) fit_width_[j] = width;
  }
}

void MultiSearch::draw_candidates(std::span<const int32_t> features, Mt19937& gen) {
  const int32_t d = X_.n_features();
  pool_.clear();
  for (int32_t f : features) {
    if (f >= 0 && f < d) pool_.push_back(f);
  }
  draws_.clear();
  const size_t m = pool_.size();
  if (m == 0) return;
  const int32_t count = candidates_per_kind(m);
  // k distinct features of the pool by a partial shuffle, then in ascending order (the order
  // of prediction's sum).
  const auto pick = [&](Draw& draw, int32_t k) {
    draw.size = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(k), m));
    for (int32_t i = 0; i < draw.size; ++i) {
      const size_t at = static_cast<size_t>(i);
      const size_t j = at + static_cast<size_t>(uniform_upto(gen, m - 1 - at));
      std::swap(pool_[at], pool_[j]);
      draw.feature[i] = pool_[at];
    }
    // Insertion sort of at most three entries.
    for (int32_t i = 1; i < draw.size; ++i) {
      for (int32_t j = i; j > 0 && draw.feature[j - 1] > draw.feature[j]; --j) {
        std::swap(draw.feature[j - 1], draw.feature[j]);
      }
    }
  };
  for (int32_t c = 0; c < count; ++c) {
    Draw draw{true, 0, {}, {1.0, 1.0, 1.0}};
    pick(draw, 2 + static_cast<int32_t>(uniform_upto(gen, 1)));
    draws_.push_back(draw);
  }
  for (int32_t c = 0; c < count; ++c) {
    Draw draw{false, 0, {}, {1.0, 1.0, 1.0}};
    pick(draw, 2);
    const uint64_t signs = uniform_upto(gen, 3);
    for (int32_t i = 0; i < draw.size; ++i) draw.sign[i] = ((signs >> i) & 1U) != 0 ? -1.0 : 1.0;
    draws_.push_back(draw);
  }
}

// Every feature some draw uses, copied from the node's rows into one row-major block (row i
// at block_[i * u], slots in the order the draws first use them), with its range in the node
// (as SEFR's range pass forms it: a NaN widens nothing, rows in node order), and each row's
// count of non-finite features when the matrix has any.
void MultiSearch::gather_block(const NodeData& node) {
  const size_t n = node.rows.size();
  const size_t d = static_cast<size_t>(X_.n_features());
  used_.clear();
  for (const Draw& draw : draws_) {
    for (int32_t k = 0; k < draw.size; ++k) {
      const size_t f = static_cast<size_t>(draw.feature[k]);
      if (slot_[f] < 0) {
        slot_[f] = static_cast<int32_t>(used_.size());
        used_.push_back(draw.feature[k]);
      }
    }
  }
  const size_t u = used_.size();
  block_.resize(u * n);
  slot_lo_.assign(u, kInf);
  slot_hi_.assign(u, -kInf);
  const double* X = X_.data();
  double* lo = slot_lo_.data();
  double* hi = slot_hi_.data();
  for (size_t i = 0; i < n; ++i) {
    const double* x = X + static_cast<size_t>(node.rows[i]) * d;
    double* out = block_.data() + i * u;
    for (size_t s = 0; s < u; ++s) out[s] = x[used_[s]];
    for (size_t s = 0; s < u; ++s) {
      lo[s] = out[s] < lo[s] ? out[s] : lo[s];
      hi[s] = out[s] > hi[s] ? out[s] : hi[s];
    }
  }
  if (any_nonfinite_) {
    node_nonfinite_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      node_nonfinite_[i] = nonfinite_[static_cast<size_t>(node.rows[i])];
    }
  }
}

// The node's SEFR weight of every slot, as SefrSearch forms it for each feature: the class sums
// of the node-scaled feature (a feature constant in the node scales to 0) with each row
// weighted by its share of the residual mass, in node order; the normalised difference of the
// class means mapped back to raw units and limited to +-10000, a NaN or overflowed weight
// dropped. Every slot in one pass, each with its own accumulators in row order.
void MultiSearch::sefr_weights(const NodeData& node) {
  const size_t n = node.rows.size();
  const size_t u = used_.size();
  slot_width_.assign(u, 1.0);
  slot_keep_.assign(u, 0);
  for (size_t s = 0; s < u; ++s) {
    if (slot_hi_[s] > slot_lo_[s]) {
      slot_width_[s] = slot_hi_[s] - slot_lo_[s];
      slot_keep_[s] = ~uint64_t{0};
    }
  }
  sum_pos_.assign(u, 0.0);
  sum_neg_.assign(u, 0.0);
  const double* lo = slot_lo_.data();
  const double* width = slot_width_.data();
  const uint64_t* keep = slot_keep_.data();
  for (size_t i = 0; i < n; ++i) {
    const double share = share_[i];
    const double* x = block_.data() + i * u;
    double* acc = node.residual[i] > 0.0 ? sum_pos_.data() : sum_neg_.data();
    for (size_t s = 0; s < u; ++s) {
      const double scaled = (x[s] - lo[s]) / width[s];
      const double z = std::bit_cast<double>(std::bit_cast<uint64_t>(scaled) & keep[s]);
      acc[s] += share * z;
    }
  }
  slot_sefr_.assign(u, 0.0);
  for (size_t s = 0; s < u; ++s) {
    if (slot_keep_[s] == 0) continue;
    const double mu_pos = sum_pos_[s] / positive_mass_;
    const double mu_neg = sum_neg_[s] / negative_mass_;
    const double v = ((mu_pos - mu_neg) / ((mu_neg + mu_pos) + kMeanEps)) / slot_width_[s];
    if (!std::isfinite(v)) continue;
    slot_sefr_[s] = v > kWeightLimit ? kWeightLimit : (v < -kWeightLimit ? -kWeightLimit : v);
  }
}

// The hyperplane of a draw: a SEFR draw's node weights, a sparse draw's signs over the fit's
// ranges, each kept only where it is not 0 (its widths are left to project_node).
MultiSearch::Support MultiSearch::support_of(const Draw& draw) const {
  Support support;
  for (int32_t k = 0; k < draw.size; ++k) {
    const size_t f = static_cast<size_t>(draw.feature[k]);
    const size_t slot = static_cast<size_t>(slot_[f]);
    double v = 0.0;
    if (draw.sefr) {
      v = slot_sefr_[slot];
    } else if (fit_width_[f] > 0.0) {  // a feature constant over the matrix separates nothing
      v = draw.sign[k] / fit_width_[f];
    }
    if (!std::isfinite(v) || v == 0.0) continue;
    support.slot[support.size] = static_cast<int32_t>(slot);
    support.feature[support.size] = draw.feature[k];
    support.weight[support.size] = v;
    ++support.size;
  }
  return support;
}

// Prediction sums w_j * x_j over every feature from 0.0, in feature order. The features
// outside the support add zeros, which change no sum (but the sign of a zero one, which no
// routing decision, sort or midpoint sees), unless one of them is not finite: then the sum
// is NaN. Returns the range of the finite scores.
MultiSearch::Range MultiSearch::project_support(const Support& support, const NodeData& node) {
  const size_t n = node.rows.size();
  const size_t u = used_.size();
  projection_.resize(n);
  double* t = projection_.data();
  const double* x = block_.data();
  const size_t s0 = static_cast<size_t>(support.slot[0]);
  const double w0 = support.weight[0];
  if (support.size == 1) {
    for (size_t i = 0; i < n; ++i) t[i] = 0.0 + x[i * u + s0] * w0;
  } else {
    const size_t s1 = static_cast<size_t>(support.slot[1]);
    const double w1 = support.weight[1];
    if (support.size == 2) {
      for (size_t i = 0; i < n; ++i) t[i] = (0.0 + x[i * u + s0] * w0) + x[i * u + s1] * w1;
    } else {
      const size_t s2 = static_cast<size_t>(support.slot[2]);
      const double w2 = support.weight[2];
      for (size_t i = 0; i < n; ++i) {
        t[i] = ((0.0 + x[i * u + s0] * w0) + x[i * u + s1] * w1) + x[i * u + s2] * w2;
      }
    }
  }
  if (any_nonfinite_) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t own = 0;
      for (int32_t k = 0; k < support.size; ++k) {
        own += std::isfinite(x[i * u + static_cast<size_t>(support.slot[k])]) ? 0 : 1;
      }
      if (node_nonfinite_[i] > own) t[i] = kNaN;
    }
  }
  Range range{kInf, -kInf};
  for (size_t i = 0; i < n; ++i) {
    // Only finite scores widen the range: a NaN fails both comparisons, an infinity is masked.
    const double v = std::isfinite(t[i]) ? t[i] : kNaN;
    range.lo = v < range.lo ? v : range.lo;
    range.hi = v > range.hi ? v : range.hi;
  }
  return range;
}

// The screening gain of projection_: the rows are put in equal-width bins (one for every 4
// rows, 16 to kScreenBins) over the range of the finite scores (an infinite score in the
// first or last bin, a NaN in none: it goes right of every threshold, as in the exact scan),
// and only thresholds between bins are scored, with the gain of scan_sorted and the same
// leaf-size rule. -infinity when no threshold is admissible. One pass over the rows and one
// over the bins, where the exact scan sorts.
double MultiSearch::binned_gain(Range range, double G, double D, double reg_lambda,
                                int32_t min_leaf) {
  const size_t n = projection_.size();
  if (!(range.hi > range.lo) || !std::isfinite(range.hi - range.lo)) return -kInf;
  // A bin for every 4 rows, from 16 to kScreenBins: a small node pays little to clear them.
  const size_t B = std::clamp<size_t>(n / 4, 16, kScreenBins);
  const double scale = static_cast<double>(B) / (range.hi - range.lo);
  bins_.assign(B, Bin{});
  for (size_t i = 0; i < n; ++i) {
    const double t = projection_[i];
    if (std::isnan(t)) continue;
    const double v = (t - range.lo) * scale;
    size_t b = 0;
    if (v >= static_cast<double>(B)) {
      b = B - 1;
    } else if (v > 0.0) {
      b = static_cast<size_t>(v);
    }
    bins_[b].gw += pairs_[i].gw;
    bins_[b].wh += pairs_[i].wh;
    bins_[b].rows += 1;
  }
  int64_t finite = 0;  // rows in some bin: a threshold after the last leaves only NaN right
  for (const Bin& bin : bins_) finite += bin.rows;
  const double parent = G * G / D;
  double best = -kInf;
  double GL = 0.0;
  double HL = 0.0;
  int64_t NL = 0;
  for (size_t b = 0; b + 1 < B; ++b) {
    GL += bins_[b].gw;
    HL += bins_[b].wh;
    NL += bins_[b].rows;
    if (bins_[b].rows == 0) continue;
    if (NL < min_leaf || static_cast<int64_t>(n) - NL < min_leaf || NL == finite) continue;
    const double GR = G - GL;
    const double gain =
        GL * GL / ((reg_lambda + HL) + kGainEps) + GR * GR / ((D - HL) + kGainEps) - parent;
    if (gain > best && std::isfinite(gain)) best = gain;
  }
  return best;
}

// The node's rows that the draws are fitted and screened on: all of them up to
// kScreenRows, otherwise kScreenRows rows evenly spread over the node (position
// floor(i * n / kScreenRows) for the i-th, in node order), with their residuals, hessians
// and weights. No draw: the sample is a function of the node.
NodeData MultiSearch::screening_rows(const NodeData& node) {
  const size_t n = node.rows.size();
  if (n <= kScreenRows) return node;
  const size_t m = kScreenRows;
  sample_rows_.resize(m);
  sample_residual_.resize(m);
  sample_hess_.resize(m);
  sample_weight_.resize(m);
  for (size_t i = 0; i < m; ++i) {
    // 64-bit: i * n stays below 2^11 * 2^31.
    const size_t at = static_cast<size_t>(static_cast<uint64_t>(i) * n / m);
    sample_rows_[i] = node.rows[at];
    sample_residual_[i] = node.residual[at];
    sample_hess_[i] = node.hess[at];
    sample_weight_[i] = node.weight[at];
  }
  sample_pairs_.resize(m);
  const double mass = node_sums(sample_residual_, sample_hess_, sample_weight_, sample_pairs_);
  return NodeData{sample_rows_,   sample_residual_, sample_hess_,
                  sample_weight_, sample_pairs_,    mass};
}

// The winner's score of every node row, read from the matrix, and each of its features'
// range over the node's rows (a NaN widens nothing): the candidate's widths.
namespace {

// project_node's pass for a support of K features, with the ranges in registers and each
// scattered row's features asked for kAhead rows before they are read (a node's rows are
// too sparse in the matrix for the hardware to fetch them ahead). Products, sums and range
// updates are those of the general form, in the same order.
template <int K>
void project_support_rows(const double* X, size_t d, std::span<const int32_t> rows,
                          const int32_t* feature, const double* weight, const uint8_t* nonfinite,
                          bool any_nonfinite, double* t, double* lo, double* hi) {
  constexpr size_t kAhead = 16;
  const size_t n = rows.size();
  double l[K];
  double h[K];
  size_t f[K];
  double w[K];
  for (int k = 0; k < K; ++k) {
    l[k] = lo[k];
    h[k] = hi[k];
    f[k] = static_cast<size_t>(feature[k]);
    w[k] = weight[k];
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const double* ahead = X + static_cast<size_t>(rows[i + kAhead]) * d;
      for (int k = 0; k < K; ++k) __builtin_prefetch(ahead + f[k]);
    }
    const size_t r = static_cast<size_t>(rows[i]);
    const double* x = X + r * d;
    double score = 0.0;
    uint8_t own = 0;
    for (int k = 0; k < K; ++k) {
      const double v = x[f[k]];
      score = score + v * w[k];
      own += std::isfinite(v) ? 0 : 1;
      l[k] = v < l[k] ? v : l[k];
      h[k] = v > h[k] ? v : h[k];
    }
    t[i] = any_nonfinite && nonfinite[r] > own ? kNaN : score;
  }
  for (int k = 0; k < K; ++k) {
    lo[k] = l[k];
    hi[k] = h[k];
  }
}

}  // namespace

void MultiSearch::project_node(Support& support, const NodeData& node) {
  const size_t n = node.rows.size();
  const size_t d = static_cast<size_t>(X_.n_features());
  best_projection_.resize(n);
  double lo[kMaxSupport] = {kInf, kInf, kInf};
  double hi[kMaxSupport] = {-kInf, -kInf, -kInf};
  const auto pass = [&]<int K>() {
    project_support_rows<K>(X_.data(), d, node.rows, support.feature, support.weight,
                            nonfinite_.data(), any_nonfinite_, best_projection_.data(), lo, hi);
  };
  static_assert(kMaxSupport == 3);
  switch (support.size) {
    case 1:
      pass.template operator()<1>();
      break;
    case 2:
      pass.template operator()<2>();
      break;
    case 3:
      pass.template operator()<3>();
      break;
    default:
      // An empty support scores every row 0.0, as the general form would.
      for (size_t i = 0; i < n; ++i) {
        const size_t r = static_cast<size_t>(node.rows[i]);
        best_projection_[i] = any_nonfinite_ && nonfinite_[r] > 0 ? kNaN : 0.0;
      }
      break;
  }
  for (int32_t k = 0; k < support.size; ++k) {
    support.width[k] = hi[k] > lo[k] ? hi[k] - lo[k] : 0.0;
  }
}

SplitCandidate MultiSearch::find(const NodeData& node, std::span<const int32_t> features,
                                 const SearchContext& ctx) {
  draw_candidates(features, ctx.gen);
  SplitCandidate result;
  const size_t n = node.rows.size();
  const int32_t min_leaf = std::max<int32_t>(1, ctx.min_samples_leaf);
  // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
  if (draws_.empty() || static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf)) {
    return result;
  }
  const NodeData rows = screening_rows(node);
  const size_t m = rows.rows.size();
  // The leaf-size rule in proportion on a sample (at least 1 row a side).
  const int32_t screen_leaf = static_cast<int32_t>(std::max<int64_t>(
      1, static_cast<int64_t>(min_leaf) * static_cast<int64_t>(m) / static_cast<int64_t>(n)));

  // Row shares of the residual mass and the class masses, in node order as SEFR sums them.
  share_.resize(m);
  double total = 0.0;
  for (size_t i = 0; i < m; ++i) {
    share_[i] = std::fabs(rows.residual[i]) * rows.weight[i];
    total += share_[i];
  }
  positive_mass_ = 0.0;
  negative_mass_ = 0.0;
  for (size_t i = 0; i < m; ++i) {
    share_[i] = share_[i] / total;
    const double positive = positive_mass_ + share_[i];
    const double negative = negative_mass_ + share_[i];
    const bool is_positive = rows.residual[i] > 0.0;
    positive_mass_ = is_positive ? positive : positive_mass_;
    negative_mass_ = is_positive ? negative_mass_ : negative;
  }
  // SEFR needs mass in both classes; without it only the sparse draws compete.
  const bool sefr_usable = positive_mass_ > 0.0 && negative_mass_ > 0.0;
  gather_block(rows);
  struct ResetSlots {
    std::vector<int32_t>& slot;
    const std::vector<int32_t>& used;
    ~ResetSlots() {
      for (int32_t f : used) slot[static_cast<size_t>(f)] = -1;
    }
  } reset{slot_, used_};
  if (sefr_usable) sefr_weights(rows);

  // The screening rows' totals in node order, once for every candidate.
  pairs_.assign(rows.pairs.begin(), rows.pairs.end());
  double G = 0.0;
  double H = 0.0;
  for (const ScanPair& pair : pairs_) {
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (ctx.reg_lambda + kGainEps) + H;
  double best_screen = -kInf;
  Support best;
  for (const Draw& draw : draws_) {
    if (draw.sefr && !sefr_usable) continue;
    const Support support = support_of(draw);
    if (support.size == 0) continue;
    const Range range = project_support(support, rows);
    const double screen = binned_gain(range, G, D, ctx.reg_lambda, screen_leaf);
    if (screen > best_screen) {
      best_screen = screen;
      best = support;
    }
  }
  if (best.size == 0) return result;
  // The winner of the screening is scored exactly on every row, as every other search scores
  // its own.
  project_node(best, node);
  const ThresholdScan scan =
      scan_thresholds(best_projection_, node, ctx.reg_lambda, min_leaf, -kInf, scan_);
  if (!scan.replaced) return result;
  result.gain = scan.gain;
  if (!(scan.gain > 0.0)) return result;
  const size_t d = static_cast<size_t>(X_.n_features());
  result.weights.assign(d, 0.0);
  result.widths = std::move(spare_widths_);
  result.widths.assign(d, 1.0);
  for (int32_t k = 0; k < best.size; ++k) {
    result.weights[static_cast<size_t>(best.feature[k])] = best.weight[k];
    result.widths[static_cast<size_t>(best.feature[k])] = best.width[k];
  }
  result.threshold = scan.threshold;
  result.projection = std::move(best_projection_);
  return result;
}

void MultiSearch::recycle(SplitCandidate&& candidate) {
  if (candidate.projection.capacity() > best_projection_.capacity()) {
    best_projection_ = std::move(candidate.projection);
  }
  if (candidate.widths.capacity() > spare_widths_.capacity()) {
    spare_widths_ = std::move(candidate.widths);
  }
}

std::unique_ptr<SplitSearch> make_multi_search(const TrainingMatrix& X) {
  return std::make_unique<MultiSearch>(X);
}

}  // namespace ardentree
