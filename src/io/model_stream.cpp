#include "io/model_stream.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/byte_reader.h"
#include "io/byte_writer.h"
#include "model/params.h"
#include "model/tree.h"

namespace ardentree {
namespace {

constexpr std::string_view kClassifierMagic = "ARDTRC1";
constexpr std::string_view kRegressorMagic = "ARDTRR1";

// Smallest encoded size of one list element, used to refuse a count that the rest of the
// stream cannot hold before anything is sized from it.
constexpr size_t kValueBytes = 8;        // f64 or i64
constexpr size_t kTreeRecordBytes = 8;   // node count and root
constexpr size_t kNodeRecordBytes = 29;  // is_leaf, value, bias, left, right, weight count

// Every count and the model length are stored as i32.
int32_t stored_count(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("Ardentree serialize: model too large for the stream format");
  }
  return static_cast<int32_t>(n);
}

// ---------------------------------------------------------------------------------------
// Writing

void write_params(ByteWriter& out, const BoostParams& p) {
  out.put_i32(p.n_estimators);
  out.put_f64(p.learning_rate);
  out.put_i32(p.max_depth);
  out.put_i32(p.min_samples_leaf);
  out.put_i32(p.min_samples_split);
  out.put_f64(p.subsample);
  out.put_i32(static_cast<int32_t>(p.split_mode));
  out.put_i32(p.random_state);  // reg_lambda is not stored
}

void write_values(ByteWriter& out, const std::vector<double>& values) {
  out.put_i32(stored_count(values.size()));
  for (double v : values) out.put_f64(v);
}

void write_tree(ByteWriter& out, const Tree& tree) {
  out.put_i32(stored_count(tree.nodes.size()));
  out.put_i32(tree.root);
  for (const TreeNode& node : tree.nodes) {
    // bias, left and right come before the weights, unlike the order in memory.
    out.put_flag(node.is_leaf);
    out.put_f64(node.value);
    out.put_f64(node.bias);
    out.put_i32(node.left);
    out.put_i32(node.right);
    write_values(out, node.weights);
  }
}

void write_trees(ByteWriter& out, const std::vector<Tree>& trees) {
  out.put_i32(stored_count(trees.size()));
  for (const Tree& tree : trees) write_tree(out, tree);
}

// The block's byte length, then the block.
void write_block(ByteWriter& out, const ByteWriter& block) {
  out.put_i32(stored_count(block.size()));
  out.put_bytes(block.bytes());
}

// The model blocks: the fields of the learned models in stream order, which differs from
// their order in memory.
ByteWriter classifier_block(const ClassifierModel& m) {
  ByteWriter block;
  block.put_i32(m.n_features);
  block.put_i32(m.n_classes);
  block.put_f64(m.learning_rate);
  block.put_f64(m.tree_scale);
  block.put_flag(m.multiclass);
  block.put_i32(m.n_outputs);
  write_values(block, m.init_scores);
  block.put_i32(stored_count(m.reserved_values.size()));
  for (int64_t v : m.reserved_values) block.put_i64(v);
  write_trees(block, m.trees);
  return block;
}

ByteWriter regressor_block(const RegressorModel& m) {
  ByteWriter block;
  block.put_i32(m.n_features);
  block.put_f64(m.learning_rate);
  block.put_f64(m.base_score);
  write_trees(block, m.trees);
  return block;
}

// ---------------------------------------------------------------------------------------
// Reading

// The header's hyperparameters as stored; the split mode stays a raw code until it passes
// through its name.
struct StoredParams {
  int32_t n_estimators = 0;
  double learning_rate = 0.0;
  int32_t max_depth = 0;
  int32_t min_samples_leaf = 0;
  int32_t min_samples_split = 0;
  double subsample = 0.0;
  int32_t split_mode = 0;
  int32_t random_state = 0;
};

// Throws "buffer too small" / "invalid magic header".
void check_magic(std::string_view data, std::string_view magic) {
  if (data.size() < magic.size()) {
    throw std::runtime_error("Ardentree deserialize: buffer too small");
  }
  if (data.substr(0, magic.size()) != magic) {
    throw std::runtime_error("Ardentree deserialize: invalid magic header");
  }
}

StoredParams read_params(ByteReader& in) {
  StoredParams p;
  p.n_estimators = in.read_i32();
  p.learning_rate = in.read_f64();
  p.max_depth = in.read_i32();
  p.min_samples_leaf = in.read_i32();
  p.min_samples_split = in.read_i32();
  p.subsample = in.read_f64();
  p.split_mode = in.read_i32();
  p.random_state = in.read_i32();
  return p;
}

template <typename Estimator>
Estimator construct(const StoredParams& p) {
  // Through the ordinary construction: a code outside 0..3 is named hybrid_sampled, and
  // reg_lambda, which is not stored, takes its default.
  return Estimator(p.n_estimators, p.learning_rate, p.max_depth, p.min_samples_leaf,
                   p.min_samples_split, p.subsample, split_mode_name(p.split_mode),
                   /*reg_lambda=*/0.0, p.random_state);
}

std::vector<double> read_values(ByteReader& in) {
  std::vector<double> values(in.checked_count(in.read_i32(), kValueBytes));
  for (double& v : values) v = in.read_f64();
  return values;
}

std::vector<int64_t> read_int64_values(ByteReader& in) {
  std::vector<int64_t> values(in.checked_count(in.read_i32(), kValueBytes));
  for (int64_t& v : values) v = in.read_i64();
  return values;
}

Tree read_tree(ByteReader& in) {
  Tree tree;
  const int32_t node_count = in.read_i32();
  tree.root = in.read_i32();
  // Sized after the root is read, so a stream cut inside the root reports the end of buffer.
  tree.nodes.resize(in.checked_count(node_count, kNodeRecordBytes));
  for (TreeNode& node : tree.nodes) {
    node.is_leaf = in.read_flag();
    node.value = in.read_f64();
    node.bias = in.read_f64();
    node.left = in.read_i32();
    node.right = in.read_i32();
    node.weights = read_values(in);
  }
  return tree;
}

std::vector<Tree> read_trees(ByteReader& in) {
  std::vector<Tree> trees(in.checked_count(in.read_i32(), kTreeRecordBytes));
  for (Tree& tree : trees) tree = read_tree(in);
  return trees;
}

ClassifierModel read_classifier_block(ByteReader& in) {
  ClassifierModel model;
  model.n_features = in.read_i32();
  model.n_classes = in.read_i32();
  model.learning_rate = in.read_f64();
  model.tree_scale = in.read_f64();
  model.multiclass = in.read_flag();
  model.n_outputs = in.read_i32();
  model.init_scores = read_values(in);
  model.reserved_values = read_int64_values(in);
  model.trees = read_trees(in);
  return model;
}

RegressorModel read_regressor_block(ByteReader& in) {
  RegressorModel model;
  model.n_features = in.read_i32();
  model.learning_rate = in.read_f64();
  model.base_score = in.read_f64();
  model.trees = read_trees(in);
  return model;
}

// S + L in 64 bits: L is signed and S + L must not wrap.
void check_model_length(size_t block_start, int32_t model_length, size_t block_end,
                        const char* message) {
  if (static_cast<int64_t>(block_start) + model_length != static_cast<int64_t>(block_end)) {
    throw std::runtime_error(message);
  }
}

// ---------------------------------------------------------------------------------------
// Checks of a fitted model. Prediction walks every tree with model.n_features as the row
// stride of an X whose column count was checked against n_features_in, so the two must agree
// and every tree must be safe to descend.

[[noreturn]] void refuse(const char* what) {
  throw std::runtime_error(std::string("Ardentree deserialize: ") + what);
}

void check_n_features(int32_t n_features_in, int32_t n_features) {
  if (n_features < 0) refuse("negative n_features");
  if (n_features != n_features_in) refuse("n_features does not match n_features_in");
}

// A negative root or an empty node array is an empty tree, evaluated without a descent.
// Otherwise the root must be a node, and every internal node needs two children inside the
// array with larger indices than its own (so every descent moves forward and ends) and one
// weight per model feature. A leaf's children and weights are never read and are not checked.
// Every node is checked, reachable or not, so the rule does not depend on the descent.
void check_tree(const Tree& tree, int32_t n_features) {
  const size_t n_nodes = tree.nodes.size();
  if (tree.root >= 0 && n_nodes > 0 && static_cast<size_t>(tree.root) >= n_nodes) {
    refuse("node index out of range");
  }
  for (size_t i = 0; i < n_nodes; ++i) {
    const TreeNode& node = tree.nodes[i];
    if (node.is_leaf) continue;
    for (int32_t child : {node.left, node.right}) {
      if (child < 0 || static_cast<size_t>(child) >= n_nodes) refuse("node index out of range");
      if (static_cast<size_t>(child) <= i) refuse("child index must follow its parent");
    }
    if (node.weights.size() != static_cast<size_t>(n_features)) {
      refuse("internal node has wrong number of weights");
    }
  }
}

void check_trees(const std::vector<Tree>& trees, int32_t n_features) {
  for (const Tree& tree : trees) check_tree(tree, n_features);
}

void check_fitted_classifier(int32_t n_features_in, int32_t n_classes,
                             const ClassifierModel& model) {
  check_n_features(n_features_in, model.n_features);
  // The result has the estimator's n_classes columns and the scores the model's K.
  if (n_classes != model.n_classes) refuse("n_classes does not match the model");
  // A negative K would give a negative result shape. K = 0 (training labels all negative)
  // is a model fit can produce; prediction then reads no score at all.
  if (n_classes < 0) refuse("negative n_classes");
  // Two classes read init_scores[0] alone; any other K starts each row's K raw scores from
  // init_scores[0..K-1]. Values beyond those are kept but never read, like the trees of an
  // incomplete last round. Since every value takes 8 bytes of the stream, this also bounds K,
  // and the n_rows x K score matrix of prediction, by the stream's length.
  const size_t needed = n_classes == 2 ? 1 : static_cast<size_t>(n_classes);
  if (model.init_scores.size() < needed) refuse("too few init_scores");
  check_trees(model.trees, model.n_features);
}

void check_fitted_regressor(int32_t n_features_in, const RegressorModel& model) {
  check_n_features(n_features_in, model.n_features);
  check_trees(model.trees, model.n_features);
}

// The header fields every stream starts with; n_classes only in the classifier's.
struct StreamHeader {
  StoredParams params;
  bool fitted = false;
  int32_t n_features_in = 0;
  int32_t n_classes = 0;
};

// Reads the magic, the header and (through read_block) the model block, in stream order,
// and checks that the block used exactly the bytes its length announced. Throws what the
// readers throw, and `mismatch` for a wrong length.
template <typename ReadBlock>
StreamHeader read_stream(std::string_view data, std::string_view magic, bool has_classes,
                         const char* mismatch, ReadBlock read_block) {
  check_magic(data, magic);
  ByteReader in(data, magic.size());
  StreamHeader header;
  header.params = read_params(in);
  header.fitted = in.read_flag();
  header.n_features_in = in.read_i32();
  if (has_classes) header.n_classes = in.read_i32();
  const int32_t model_length = in.read_i32();
  const size_t block_start = in.position();
  read_block(in);
  check_model_length(block_start, model_length, in.position(), mismatch);
  return header;
}

}  // namespace

std::string classifier_to_bytes(const ArdentreeClassifierCore& estimator) {
  ByteWriter out;
  out.put_bytes(kClassifierMagic);
  write_params(out, estimator.params());
  out.put_flag(estimator.fitted());
  out.put_i32(estimator.n_features_in());
  out.put_i32(estimator.n_classes());
  write_block(out, classifier_block(estimator.model()));
  return out.take();
}

std::string regressor_to_bytes(const ArdentreeRegressorCore& estimator) {
  ByteWriter out;
  out.put_bytes(kRegressorMagic);
  write_params(out, estimator.params());
  out.put_flag(estimator.fitted());
  out.put_i32(estimator.n_features_in());
  write_block(out, regressor_block(estimator.model()));
  return out.take();
}

ArdentreeClassifierCore classifier_from_bytes(std::string_view data) {
  ClassifierModel model;
  const StreamHeader header =
      read_stream(data, kClassifierMagic, /*has_classes=*/true,
                  "Ardentree deserialize: classifier model length mismatch",
                  [&model](ByteReader& in) { model = read_classifier_block(in); });
  if (header.fitted) check_fitted_classifier(header.n_features_in, header.n_classes, model);
  ArdentreeClassifierCore estimator = construct<ArdentreeClassifierCore>(header.params);
  estimator.restore(header.fitted, header.n_features_in, header.n_classes, std::move(model));
  return estimator;
}

ArdentreeRegressorCore regressor_from_bytes(std::string_view data) {
  RegressorModel model;
  const StreamHeader header =
      read_stream(data, kRegressorMagic, /*has_classes=*/false,
                  "Ardentree deserialize: regressor model length mismatch",
                  [&model](ByteReader& in) { model = read_regressor_block(in); });
  if (header.fitted) check_fitted_regressor(header.n_features_in, model);
  ArdentreeRegressorCore estimator = construct<ArdentreeRegressorCore>(header.params);
  estimator.restore(header.fitted, header.n_features_in, std::move(model));
  return estimator;
}

}  // namespace ardentree
