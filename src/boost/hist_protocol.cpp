/*
 * Turns the requests and replies of the binned fit into flat byte strings and back. Fields are
 * written without tags, so each decode function must read exactly the order and types its encode
 * partner writes; a new field has to be added to both at the same place. Optional parts are
 * preceded by a one-byte flag and arrays by a 64-bit count. The reader checks lengths as it goes,
 * and decoding ends by requiring that no bytes are left over.
 */
#include "boost/hist_protocol.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace ardentree {

namespace {

// Values are copied byte for byte with no swapping, so a big-endian build would break the
// little-endian format; it is refused at compile time.
static_assert(std::endian::native == std::endian::little,
              "the binned fit's messages are written in the machine's byte order");

[[noreturn]] void corrupt() { throw std::invalid_argument("binned fit message is corrupt"); }

// Appends plain values and counted arrays of them.
class Writer {
 public:
  // The type of the argument decides how many bytes are written. Flags are therefore cast to
  // uint8_t and sizes to uint64_t, which keeps their width independent of the platform.
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &v, sizeof(T));
  }
  template <typename T>
  void put_vector(const std::vector<T>& v) {
    put<uint64_t>(v.size());
    const size_t at = out_.size();
    out_.resize(at + v.size() * sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(out_.data() + at, v.data(), v.size() * sizeof(T));
  }
  // Moves the buffer out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what Writer wrote, refusing to read past the end or to allocate more than the bytes
// left could hold.
class Reader {
 public:
  // Holds only a view: the bytes must outlive the reader. Decoded values are copies and do not
  // depend on them afterwards.
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  T get() {
    // at_ never exceeds the size, so the subtraction cannot wrap, whereas adding to at_ could.
    if (in_.size() - at_ < sizeof(T)) corrupt();
    T v;
    std::memcpy(&v, in_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  // A count of things each at least `least` bytes long, checked against the bytes left.
  size_t count(size_t least) {
    const uint64_t n = get<uint64_t>();
    // Dividing the bytes left avoids overflow from multiplying an arbitrary count. With 100 bytes
    // left and 8 per item, 12 passes and 13 is refused before anything is allocated.
    if (least > 0 && n > (in_.size() - at_) / least) corrupt();
    return static_cast<size_t>(n);
  }
  template <typename T>
  std::vector<T> get_vector() {
    const size_t n = count(sizeof(T));
    std::vector<T> v(n);
    if (n > 0) std::memcpy(v.data(), in_.data() + at_, n * sizeof(T));
    at_ += n * sizeof(T);
    return v;
  }
  bool get_bool() {
    const uint8_t b = get<uint8_t>();
    // Only 0 and 1 are accepted, so each flag has a single encoding.
    if (b > 1) corrupt();
    return b == 1;
  }
  void finish() const {
    // Leftover bytes mean the two sides disagree about the layout, even if every single read
    // succeeded.
    if (at_ != in_.size()) corrupt();
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

void put_bins(Writer& w, const BinCuts& bins) {
  w.put<uint64_t>(bins.features.size());
  for (const FeatureBins& f : bins.features) {
    w.put_vector(f.cuts);
    w.put_vector(f.reps);
  }
}

BinCuts get_bins(Reader& r) {
  BinCuts bins;
  // Even a feature with two empty arrays takes 16 bytes, the two 64-bit counts.
  bins.features.resize(r.count(16));
  for (FeatureBins& f : bins.features) {
    f.cuts = r.get_vector<double>();
    f.reps = r.get_vector<double>();
    // The codes are uint8 and cut i separates bins i and i + 1.
    if (f.reps.empty() || f.reps.size() > static_cast<size_t>(kMaxBins) ||
        f.cuts.size() + 1 != f.reps.size()) {
      corrupt();
    }
  }
  return bins;
}

void put_divisions(Writer& w, const std::vector<HistDivision>& divisions) {
  // Divisions are copied as whole structs, so sender and receiver must be built with the same
  // struct layout.
  w.put_vector(divisions);
}

std::vector<HistDivision> get_divisions(Reader& r) { return r.get_vector<HistDivision>(); }

void put_tree(Writer& w, const Tree& tree) {
  w.put<int32_t>(tree.root);
  w.put<uint64_t>(tree.nodes.size());
  for (const TreeNode& n : tree.nodes) {
    w.put<uint8_t>(n.is_leaf ? 1 : 0);
    w.put(n.value);
    w.put_vector(n.weights);
    w.put(n.bias);
    w.put(n.left);
    w.put(n.right);
  }
}

Tree get_tree(Reader& r) {
  Tree tree;
  tree.root = r.get<int32_t>();
  tree.nodes.resize(r.count(34));
  for (TreeNode& n : tree.nodes) {
    n.is_leaf = r.get_bool();
    n.value = r.get<double>();
    n.weights = r.get_vector<double>();
    n.bias = r.get<double>();
    n.left = r.get<int32_t>();
    n.right = r.get<int32_t>();
  }
  return tree;
}

void put_projection(Writer& w, const ProjectionHistogram& h) {
  w.put_vector(h.bins);
  w.put_vector(h.low);
  w.put_vector(h.high);
}

ProjectionHistogram get_projection(Reader& r) {
  ProjectionHistogram h;
  h.bins = r.get_vector<HistBin>();
  h.low = r.get_vector<double>();
  h.high = r.get_vector<double>();
  // With 4 bins, low and high must hold 3 entries each. An empty bins array is refused too, as it
  // can never be one longer than low.
  if (h.bins.size() != h.low.size() + 1 || h.high.size() != h.low.size()) corrupt();
  return h;
}

}  // namespace

// The flag of an optional part is written even when the part is absent; otherwise the reader could
// not tell which field comes next.
std::string encode_request(const ShardRequest& q) {
  Writer w;
  w.put<uint8_t>(q.sample ? 1 : 0);
  w.put<uint8_t>(q.setup ? 1 : 0);
  if (q.setup) {
    put_bins(w, q.setup->bins);
    w.put(q.setup->weight_exp);
    w.put(q.setup->target_exp);
  }
  w.put_vector(q.init_scores);
  w.put<uint8_t>(q.finish ? 1 : 0);
  if (q.finish) {
    put_divisions(w, q.finish->divisions);
    w.put_vector(q.finish->leaves);
    put_tree(w, q.finish->tree);
    w.put(q.finish->step);
    w.put(q.finish->output);
  }
  w.put<uint8_t>(q.begin_iteration ? 1 : 0);
  w.put<uint8_t>(q.begin_tree ? 1 : 0);
  if (q.begin_tree) {
    w.put(q.begin_tree->output);
    w.put(q.begin_tree->g_exp);
    w.put(q.begin_tree->h_exp);
  }
  put_divisions(w, q.divisions);
  w.put_vector(q.build);
  w.put<uint64_t>(q.probes.size());
  for (const HistProbe& p : q.probes) {
    w.put(p.node);
    w.put_vector(p.weights);
    w.put_vector(p.edges);
  }
  w.put<uint8_t>(q.training_loss ? 1 : 0);
  return w.take();
}

ShardRequest decode_request(std::string_view bytes) {
  Reader r(bytes);
  ShardRequest q;
  q.sample = r.get_bool();
  if (r.get_bool()) {
    ShardSetup setup;
    setup.bins = get_bins(r);
    setup.weight_exp = r.get<int32_t>();
    setup.target_exp = r.get<int32_t>();
    q.setup = std::move(setup);
  }
  q.init_scores = r.get_vector<double>();
  if (r.get_bool()) {
    ShardFinish finish;
    finish.divisions = get_divisions(r);
    finish.leaves = r.get_vector<HistLeaf>();
    finish.tree = get_tree(r);
    finish.step = r.get<double>();
    finish.output = r.get<int32_t>();
    q.finish = std::move(finish);
  }
  q.begin_iteration = r.get_bool();
  if (r.get_bool()) {
    ShardBeginTree begin;
    begin.output = r.get<int32_t>();
    begin.g_exp = r.get<int32_t>();
    begin.h_exp = r.get<int32_t>();
    q.begin_tree = begin;
  }
  q.divisions = get_divisions(r);
  q.build = r.get_vector<int32_t>();
  // 20 bytes is the smallest probe: a 4-byte node and two 8-byte counts of empty arrays.
  q.probes.resize(r.count(20));
  for (HistProbe& p : q.probes) {
    p.node = r.get<int32_t>();
    p.weights = r.get_vector<double>();
    p.edges = r.get_vector<double>();
  }
  q.training_loss = r.get_bool();
  // Must stay the last read, after every field has been consumed.
  r.finish();
  return q;
}

std::string encode_reply(const ShardReply& a) {
  Writer w;
  w.put_vector(a.sample_rows);
  w.put_vector(a.sample_values);
  w.put(a.n_rows);
  w.put(a.max_weight);
  w.put(a.max_target);
  w.put(a.max_weighted_target);
  w.put_vector(a.init_sums);
  w.put_vector(a.left_counts);
  w.put(a.max_gw);
  w.put<uint64_t>(a.histograms.size());
  for (const NodeHistogram& h : a.histograms) {
    w.put(h.total);
    w.put_vector(h.bins);
  }
  w.put<uint64_t>(a.projections.size());
  for (const ProjectionHistogram& h : a.projections) put_projection(w, h);
  w.put(a.loss_mean);
  w.put(a.loss_rows);
  return w.take();
}

ShardReply decode_reply(std::string_view bytes) {
  Reader r(bytes);
  ShardReply a;
  a.sample_rows = r.get_vector<int64_t>();
  a.sample_values = r.get_vector<double>();
  a.n_rows = r.get<int64_t>();
  a.max_weight = r.get<double>();
  a.max_target = r.get<double>();
  a.max_weighted_target = r.get<double>();
  a.init_sums = r.get_vector<int64_t>();
  a.left_counts = r.get_vector<int64_t>();
  a.max_gw = r.get<double>();
  // The smallest histogram is its total, one HistBin, followed by the 8-byte count of an empty
  // bins array.
  a.histograms.resize(r.count(sizeof(HistBin) + 8));
  for (NodeHistogram& h : a.histograms) {
    h.total = r.get<HistBin>();
    h.bins = r.get_vector<HistBin>();
  }
  // Three 8-byte counts are the least a projection can take.
  a.projections.resize(r.count(24));
  for (ProjectionHistogram& h : a.projections) h = get_projection(r);
  a.loss_mean = r.get<double>();
  a.loss_rows = r.get<int64_t>();
  r.finish();
  return a;
}

}  // namespace ardentree
