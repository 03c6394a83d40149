/*
 * Pins the byte layout of saved classifiers and regressors and how their readers treat good, odd
 * and damaged streams. Builders make small models by hand, commit_fit or restore puts them in a
 * core, and the core is turned into bytes, loaded and often written again. Refusal tests patch or
 * cut such a stream, or serialize a model that breaks a rule, and compare the exact error. The
 * patch offsets are counted from c0 and r0, so a change to the layout or to the stump means
 * recounting them. The last test damages four streams systematically and walks the trees of the
 * fitted ones that load.
 */
#include "io/model_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "model/tree.h"

namespace ardentree {
namespace {

using fixtures::leaf;
using fixtures::split;

constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();

// Built from a list rather than a string literal, which would end at its first zero byte; unsigned
// char lets 0xFF be written without narrowing.
std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Overwrites the i32 at `offset` with `v`, little-endian.
std::string with_i32(std::string s, size_t offset, int32_t v) {
  // Unsigned, so that the shifts are well defined for a negative v: -1 becomes four 0xFF bytes,
  // and 161 becomes A1 00 00 00. The caller must leave four bytes from offset, as the indexing
  // below is not range-checked.
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[offset + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}

Tree make_tree(std::vector<TreeNode> nodes, int32_t root = 0) {
  Tree t;
  t.nodes = std::move(nodes);
  t.root = root;
  return t;
}

// x0 - x1 + 0.5 <= 0 goes left (-1.25), otherwise right (2.5).
Tree stump() { return make_tree({split({1.0, -1.0}, 0.5, 1, 2), leaf(-1.25), leaf(2.5)}); }

// Two classes over two features; one stump tree. Its stream is 220 bytes:
//   header 0..59 (model length at 56), block from 60: n_features 60, n_classes 64,
//   init_scores count 89, reserved count 101, tree count 105, node count 109, root 113,
//   node 0 from 117 (weight count 142).
ClassifierModel binary_model(std::vector<Tree> trees = {stump()}) {
  // Two classes need one init score, not two. A second one would move the fields after it by 8
  // bytes and so break the offsets above.
  ClassifierModel m;
  m.n_features = 2;
  m.n_classes = 2;
  m.learning_rate = 0.3;
  m.init_scores = {0.25};
  m.trees = std::move(trees);
  return m;
}

ArdentreeClassifierCore fitted_classifier(ClassifierModel model, int32_t n_features_in = 2,
                                          int32_t n_classes = 2) {
  // commit_fit marks the core as fitted, which makes the reader validate the model on load. The
  // counts are passed apart from the model's own so that a test can make the two disagree.
  ArdentreeClassifierCore c;
  c.commit_fit(n_features_in, n_classes, std::move(model));
  return c;
}

// Three classes: two rounds of three trees, the last one a single leaf.
ClassifierModel multiclass_model() {
  // Puts stumps, single leaves and an empty tree with root -1 in one stream. 2/3 has no exact
  // binary form, so comparing tree_scale exactly after loading shows that its bits were kept.
  ClassifierModel m;
  m.n_features = 2;
  m.n_classes = 3;
  m.learning_rate = 0.2;
  m.tree_scale = 2.0 / 3.0;
  m.multiclass = true;
  m.n_outputs = 3;
  m.init_scores = {-0.5, 0.0, 0.5};
  m.trees = {stump(), make_tree({leaf(1.0)}), make_tree({}, -1), stump(),
             stump(), make_tree({leaf(-3.0)})};
  return m;
}

// The regressor's stream with one stump is 191 bytes: model length at 52, block from 56:
// n_features 56, tree count 76, node count 80, root 84, node 0 from 88 (weight count 113).
RegressorModel regressor_model(std::vector<Tree> trees = {stump()}) {
  RegressorModel m;
  m.n_features = 2;
  m.learning_rate = 0.05;
  m.base_score = 10.5;
  m.trees = std::move(trees);
  return m;
}

ArdentreeRegressorCore fitted_regressor(RegressorModel model, int32_t n_features_in = 2) {
  ArdentreeRegressorCore r;
  r.commit_fit(n_features_in, std::move(model));
  return r;
}

std::string c0() { return classifier_to_bytes(fitted_classifier(binary_model())); }
std::string r0() { return regressor_to_bytes(fitted_regressor(regressor_model())); }

// ----------------------------------------------------------------------------------------
// The default streams, byte for byte.

const std::string kHeaderAfterMagic = bytes({
    0x64, 0,    0,    0,                             // n_estimators 100
    0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F,  // learning_rate 0.1
    3,    0,    0,    0,                             // max_depth
    10,   0,    0,    0,                             // min_samples_leaf
    2,    0,    0,    0,                             // min_samples_split
    0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  // subsample 1.0
    2,    0,    0,    0,                             // split_mode hybrid_sampled
    0,    0,    0,    0,                             // random_state
    0,                                               // fitted
    0,    0,    0,    0,                             // n_features_in
});

// 7 bytes of magic + 45 of shared header + 4 for the length + 24 of model = 80. The stored length
// counts what comes after the length field: 4 + 8 + 8 + 4 = 24.
TEST(ModelStream, DefaultRegressorIsExactly80Bytes) {
  const std::string expected =
      "ARDTRR1" + kHeaderAfterMagic +
      bytes({
          24,   0,    0,    0,                             // model length
          0,    0,    0,    0,                             // n_features
          0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F,  // model learning_rate 0.1
          0,    0,    0,    0,    0,    0,    0,    0,     // base_score
          0,    0,    0,    0,                             // tree count
      });
  ASSERT_EQ(expected.size(), 80u);
  EXPECT_EQ(regressor_to_bytes(ArdentreeRegressorCore()), expected);
}

// 7 + 45 + 4 for n_classes + 4 for the length + 41 of model = 101. The outer n_classes is 0 and
// the model's is 2; a fitted stream with such a mismatch is refused, but here the fitted byte is
// 0.
TEST(ModelStream, DefaultClassifierIsExactly101Bytes) {
  const std::string expected =
      "ARDTRC1" + kHeaderAfterMagic +
      bytes({
          0,    0,    0,    0,                             // n_classes
          41,   0,    0,    0,                             // model length
          0,    0,    0,    0,                             // n_features
          2,    0,    0,    0,                             // model n_classes
          0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F,  // model learning_rate 0.1
          0,    0,    0,    0,    0,    0,    0xF0, 0x3F,  // tree_scale 1.0
          0,                                               // multiclass
          1,    0,    0,    0,                             // n_outputs
          0,    0,    0,    0,                             // init_scores count
          0,    0,    0,    0,                             // reserved_values count
          0,    0,    0,    0,                             // tree count
      });
  ASSERT_EQ(expected.size(), 101u);
  EXPECT_EQ(classifier_to_bytes(ArdentreeClassifierCore()), expected);
}

TEST(ModelStream, TreeRecordsHaveTheirStatedSizes) {
  // 101 + 8 per init score + 8 + 3 * 29 + 8 per weight; 80 + the same tree record.
  EXPECT_EQ(c0().size(), 101u + 8u + 8u + 3u * 29u + 2u * 8u);
  // 29 is the fixed part of a node: 1 for is_leaf, 8 each for value and bias, 4 each for left,
  // right and the weight count. The leaves have no weights, so 2 * 8 comes from node 0 alone. The
  // sums are 220 and 191.
  EXPECT_EQ(r0().size(), 80u + 8u + 3u * 29u + 2u * 8u);
  // Node 0 of the regressor's stump, with bias, left and right before the weights.
  const std::string node0 = r0().substr(88, 29 + 16);
  EXPECT_EQ(node0, bytes({0,                                // is_leaf
                          0, 0, 0, 0, 0, 0, 0,    0,        // value 0.0
                          0, 0, 0, 0, 0, 0, 0xE0, 0x3F,     // bias 0.5
                          1, 0, 0, 0, 2, 0, 0,    0,        // left 1, right 2
                          2, 0, 0, 0,                       // weight count
                          0, 0, 0, 0, 0, 0, 0xF0, 0x3F,     // 1.0
                          0, 0, 0, 0, 0, 0, 0xF0, 0xBF}));  // -1.0
}

// ----------------------------------------------------------------------------------------
// Round trips.

TEST(ModelStream, HeaderRoundTripsExceptRegLambda) {
  // The stored values differ from the defaults shown above, so a dropped field would come back as
  // its default and fail. The int32 limits and negative numbers also show that loading doesn't
  // validate the parameters.
  ArdentreeRegressorCore r(/*n_estimators=*/-7, /*learning_rate=*/0.5, /*max_depth=*/0,
                           /*min_samples_leaf=*/kI32Max, /*min_samples_split=*/kI32Min,
                           /*subsample=*/0.25, "sefr_only", /*reg_lambda=*/3.0,
                           /*random_state=*/-5);
  const BoostParams p = regressor_from_bytes(regressor_to_bytes(r)).params();
  EXPECT_EQ(p.n_estimators, -7);
  EXPECT_EQ(p.learning_rate, 0.5);
  EXPECT_EQ(p.max_depth, 0);
  EXPECT_EQ(p.min_samples_leaf, kI32Max);
  EXPECT_EQ(p.min_samples_split, kI32Min);
  EXPECT_EQ(p.subsample, 0.25);
  EXPECT_EQ(p.split_mode, SplitMode::sefr_only);
  EXPECT_EQ(p.reg_lambda, 0.0);  // not stored
  EXPECT_EQ(p.random_state, -5);
}

// Offset 39 is 7 for the magic + 4 + 8 + 4 + 4 + 4 + 8 for the fields ahead of split_mode, which
// both formats share. A code with no mode of its own, such as 7 or -1, loads as hybrid_sampled
// instead of being refused.
TEST(ModelStream, SplitModeCodePassesThroughItsName) {
  // split_mode sits at offset 39 in both streams.
  for (auto [code, mode] : {std::pair{0, SplitMode::sefr_only},
                            {1, SplitMode::axis_fallback},
                            {3, SplitMode::hybrid},
                            {7, SplitMode::hybrid_sampled},
                            {-1, SplitMode::hybrid_sampled}}) {
    const std::string c = with_i32(classifier_to_bytes(ArdentreeClassifierCore()), 39, code);
    const std::string r = with_i32(regressor_to_bytes(ArdentreeRegressorCore()), 39, code);
    EXPECT_EQ(classifier_from_bytes(c).params().split_mode, mode) << code;
    EXPECT_EQ(regressor_from_bytes(r).params().split_mode, mode) << code;
  }
}

TEST(ModelStream, FittedClassifierRoundTrips) {
  ClassifierModel m = binary_model({stump(), make_tree({leaf(0.75)}), make_tree({}, -1)});
  m.reserved_values = {-1, 42};  // never produced by fit, but restored as read
  // Held in memory but not written: after loading, the losses are empty and best_iteration is 0.
  m.validation_loss = {0.5, 0.4};
  m.best_iteration = 2;
  const std::string stream = classifier_to_bytes(fitted_classifier(std::move(m)));
  const ArdentreeClassifierCore back = classifier_from_bytes(stream);
  EXPECT_TRUE(back.fitted());
  EXPECT_EQ(back.n_features_in(), 2);
  EXPECT_EQ(back.n_classes(), 2);
  EXPECT_EQ(back.model().learning_rate, 0.3);
  EXPECT_EQ(back.model().init_scores, std::vector<double>{0.25});
  EXPECT_EQ(back.model().reserved_values, (std::vector<int64_t>{-1, 42}));
  ASSERT_EQ(back.model().trees.size(), 3u);
  const TreeNode& root = back.model().trees[0].nodes[0];
  EXPECT_FALSE(root.is_leaf);
  EXPECT_EQ(root.weights, (std::vector<double>{1.0, -1.0}));
  EXPECT_EQ(root.bias, 0.5);
  EXPECT_EQ(root.left, 1);
  EXPECT_EQ(root.right, 2);
  EXPECT_EQ(back.model().trees[1].nodes[0].value, 0.75);
  EXPECT_EQ(back.model().trees[2].root, -1);
  EXPECT_TRUE(back.validation_loss().empty());
  EXPECT_EQ(back.best_iteration(), 0);
  // Writing the loaded core again also covers stored fields not compared above, such as
  // tree_scale.
  EXPECT_EQ(classifier_to_bytes(back), stream);
}

TEST(ModelStream, MulticlassAndRegressorRoundTripByteForByte) {
  const std::string c = classifier_to_bytes(fitted_classifier(multiclass_model(), 2, 3));
  const ArdentreeClassifierCore cb = classifier_from_bytes(c);
  EXPECT_EQ(cb.model().tree_scale, 2.0 / 3.0);
  EXPECT_TRUE(cb.model().multiclass);
  EXPECT_EQ(cb.model().n_outputs, 3);
  EXPECT_EQ(classifier_to_bytes(cb), c);

  const std::string r = r0();
  const ArdentreeRegressorCore rb = regressor_from_bytes(r);
  EXPECT_TRUE(rb.fitted());
  EXPECT_EQ(rb.model().base_score, 10.5);
  // With weights {1, -1} and bias 0.5, row (0, 1) gives 0 - 1 + 0.5 = -0.5 and goes left to -1.25;
  // row (2, 0) gives 2.5 and goes right to the leaf 2.5.
  const std::vector<double> x = {0.0, 1.0, 2.0, 0.0};  // left, then right
  EXPECT_EQ(evaluate_tree(rb.model().trees[0], x.data(), 2, 2), (std::vector<double>{-1.25, 2.5}));
  EXPECT_EQ(regressor_to_bytes(rb), r);
}

// What follows the model block is neither an error nor kept, so writing the loaded core gives back
// the stream without it.
TEST(ModelStream, TrailingBytesAreIgnored) {
  EXPECT_EQ(classifier_to_bytes(classifier_from_bytes(c0() + "trailing")), c0());
  EXPECT_EQ(regressor_to_bytes(regressor_from_bytes(r0() + std::string(100, '\xFF'))), r0());
}

// ----------------------------------------------------------------------------------------
// Refused streams.

enum class Error { kRuntime, kLength };
enum class Reader { kClassifier, kRegressor };

// stream is a function, so the bytes are built inside the test that uses them. error picks the
// expected exception type and message its whole text. name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct ErrorCase {
  std::string name;
  Reader reader;
  std::function<std::string()> stream;
  Error error;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const std::string kTooSmall = "Ardentree deserialize: buffer too small";
const std::string kMagic = "Ardentree deserialize: invalid magic header";
const std::string kEnd = "Ardentree deserialize: unexpected end of buffer";
// libstdc++'s own text for a std::vector grown beyond its limit, expected here for a negative
// count.
const std::string kNegative = "vector::_M_default_append";
const std::string kClassifierLength = "Ardentree deserialize: classifier model length mismatch";
const std::string kRegressorLength = "Ardentree deserialize: regressor model length mismatch";
const std::string kIndex = "Ardentree deserialize: node index out of range";
const std::string kOrder = "Ardentree deserialize: child index must follow its parent";
const std::string kWeights = "Ardentree deserialize: internal node has wrong number of weights";

std::string fitted_classifier_bytes(ClassifierModel m, int32_t n_features_in = 2,
                                    int32_t n_classes = 2) {
  return classifier_to_bytes(fitted_classifier(std::move(m), n_features_in, n_classes));
}
std::string fitted_regressor_bytes(std::vector<Tree> trees) {
  return regressor_to_bytes(fitted_regressor(regressor_model(std::move(trees))));
}
ClassifierModel with_init_scores(ClassifierModel m, std::vector<double> init) {
  m.init_scores = std::move(init);
  return m;
}
ClassifierModel with_classes(ClassifierModel m, int32_t k) {
  m.n_classes = k;
  return m;
}
ClassifierModel with_features(ClassifierModel m, int32_t d) {
  m.n_features = d;
  return m;
}

const Reader C = Reader::kClassifier;
const Reader R = Reader::kRegressor;
const Error RT = Error::kRuntime;

// The rows show the order of the reader's checks: a buffer too short for the 7-byte magic, then
// the magic, then the fields, with the model length compared after the block is read. The true
// lengths are 220 - 60 = 160 and 191 - 56 = 135, so 161 and 159 are one off. TwoTreesWhereOneIs
// asks for a second tree where no bytes are left.
std::vector<ErrorCase> error_cases() {
  // Both feature mismatches keep a two-weight stump, which is also wrong for 3 or 1 features. The
  // feature message is expected, so that check has to come before the one on weights. The rows for
  // negative n_features and n_classes give the outer count the same value as the model's, so that
  // they don't break the matching rule too.
  return {
      {"Empty", C, [] { return std::string(); }, RT, kTooSmall},
      {"SixBytes", R, [] { return std::string("ARDTRR"); }, RT, kTooSmall},
      {"RegressorStreamToClassifier", C, r0, RT, kMagic},
      {"ClassifierStreamToRegressor", R, c0, RT, kMagic},
      {"LowerCaseMagic", C, [] { return "ardtrc1" + c0().substr(7); }, RT, kMagic},
      {"MagicAlone", R, [] { return std::string("ARDTRR1"); }, RT, kEnd},
      {"ClassifierLastByteCut", C, [] { return c0().substr(0, 219); }, RT, kEnd},
      {"RegressorLastByteCut", R, [] { return r0().substr(0, 190); }, RT, kEnd},
      {"CutInsideHeader", C, [] { return c0().substr(0, 50); }, RT, kEnd},
      // the end of buffer is found before the length is compared
      {"CutWithWrongLength", C, [] { return with_i32(c0(), 56, 3).substr(0, 150); }, RT, kEnd},
      {"ClassifierLengthPlusOne", C, [] { return with_i32(c0(), 56, 161); }, RT, kClassifierLength},
      {"ClassifierLengthMinusOne", C, [] { return with_i32(c0(), 56, 159); }, RT,
       kClassifierLength},
      {"ClassifierLengthMax", C, [] { return with_i32(c0(), 56, kI32Max); }, RT,
       kClassifierLength},  // S + L computed without wrapping
      {"ClassifierLengthMin", C, [] { return with_i32(c0(), 56, kI32Min); }, RT, kClassifierLength},
      {"RegressorLengthZero", R, [] { return with_i32(r0(), 52, 0); }, RT, kRegressorLength},
      {"RegressorLengthMinusOne", R, [] { return with_i32(r0(), 52, -1); }, RT, kRegressorLength},
      // A negative count is refused before anything is read from its elements.
      {"NegativeInitScores", C, [] { return with_i32(c0(), 89, -1); }, Error::kLength, kNegative},
      {"NegativeReserved", C, [] { return with_i32(c0(), 101, kI32Min); }, Error::kLength,
       kNegative},
      {"NegativeTreeCount", C, [] { return with_i32(c0(), 105, -1); }, Error::kLength, kNegative},
      {"NegativeNodeCount", C, [] { return with_i32(c0(), 109, -1); }, Error::kLength, kNegative},
      {"NegativeWeightCount", C, [] { return with_i32(c0(), 142, -2); }, Error::kLength, kNegative},
      {"NegativeRegressorTrees", R, [] { return with_i32(r0(), 76, -1); }, Error::kLength,
       kNegative},
      // the root is read before the nodes are sized
      {"NegativeNodeCountRootCut", C, [] { return with_i32(c0(), 109, -1).substr(0, 115); }, RT,
       kEnd},
      // Counts the rest of the stream cannot hold: refused before sizing, not allocated.
      {"HugeInitScores", C, [] { return with_i32(c0(), 89, kI32Max); }, RT, kEnd},
      {"HugeReserved", C, [] { return with_i32(c0(), 101, kI32Max); }, RT, kEnd},
      {"HugeTreeCount", C, [] { return with_i32(c0(), 105, kI32Max); }, RT, kEnd},
      {"HugeNodeCount", C, [] { return with_i32(c0(), 109, kI32Max); }, RT, kEnd},
      {"HugeWeightCount", C, [] { return with_i32(c0(), 142, kI32Max); }, RT, kEnd},
      {"HugeRegressorTrees", R, [] { return with_i32(r0(), 76, 1 << 24); }, RT, kEnd},
      {"TwoTreesWhereOneIs", R, [] { return with_i32(r0(), 76, 2); }, RT, kEnd},
      // Fitted models that prediction could not evaluate safely.
      {"RootPastNodes", C, [] { return with_i32(c0(), 113, 3); }, RT, kIndex},
      {"RootMax", R, [] { return with_i32(r0(), 84, kI32Max); }, RT, kIndex},
      {"InternalChildMissing", R,
       [] {
         // -1 is accepted as the root of an empty tree, but not as a child of a split. The weights
         // match the two features, so the missing child is the one broken rule.
         return fitted_regressor_bytes({make_tree({split({1.0, 1.0}, 0.0, 1, -1), leaf(1.0)})});
       },
       RT, kIndex},
      {"ChildPastNodes", R,
       [] {
         return fitted_regressor_bytes(
             {make_tree({split({1.0, 1.0}, 0.0, 1, 3), leaf(1), leaf(2)})});
       },
       RT, kIndex},
      {"ChildIsItsParent", R,
       [] {
         // Child 0 is in range, but it is node 0 itself, and a walk going left would never leave
         // it. Requiring children to follow their parent rules out loops, since each step then
         // raises the index.
         return fitted_regressor_bytes({make_tree({split({1.0, 1.0}, 0.0, 0, 1), leaf(1.0)})});
       },
       RT, kOrder},
      {"ChildPointsBack", C,
       [] {
         return fitted_classifier_bytes(binary_model(
             {make_tree({split({1.0, 0.0}, 0.0, 1, 2), split({0.0, 1.0}, 0.0, 0, 2), leaf(1.0)})}));
       },
       RT, kOrder},
      {"TooFewWeights", C,
       [] {
         return fitted_classifier_bytes(
             binary_model({make_tree({split({1.0}, 0.0, 1, 2), leaf(1), leaf(2)})}));
       },
       RT, kWeights},
      {"TooManyWeights", R,
       [] {
         // Extra weights are refused too: the count must equal n_features, not just reach it.
         return fitted_regressor_bytes(
             {make_tree({split({1, 1, 1}, 0.0, 1, 2), leaf(1), leaf(2)})});
       },
       RT, kWeights},
      {"BadUnreachableNode", R,  // every node is checked, reachable or not
       [] {
         // The root is a leaf, so a walk ends there and never meets node 1. Its children, both 0,
         // are in range but come before it, so it is the order rule that fails.
         return fitted_regressor_bytes({make_tree({leaf(1.0), split({1.0, 1.0}, 0.0, 0, 0)})});
       },
       RT, kOrder},
      {"FeaturesAboveInput", C,
       [] { return fitted_classifier_bytes(with_features(binary_model(), 3)); }, RT,
       "Ardentree deserialize: n_features does not match n_features_in"},
      {"FeaturesBelowInput", R, [] { return with_i32(r0(), 56, 1); }, RT,
       "Ardentree deserialize: n_features does not match n_features_in"},
      {"NegativeFeatures", C,
       [] { return fitted_classifier_bytes(with_features(binary_model({}), -1), -1); }, RT,
       "Ardentree deserialize: negative n_features"},
      {"ClassesDisagree", C, [] { return fitted_classifier_bytes(binary_model(), 2, 3); }, RT,
       "Ardentree deserialize: n_classes does not match the model"},
      {"NegativeClasses", C,
       [] { return fitted_classifier_bytes(with_classes(binary_model(), -3), 2, -3); }, RT,
       "Ardentree deserialize: negative n_classes"},
      {"BinaryWithoutInitScore", C,
       [] { return fitted_classifier_bytes(with_init_scores(binary_model(), {})); }, RT,
       "Ardentree deserialize: too few init_scores"},
      {"ThreeClassesTwoScores", C,
       [] { return fitted_classifier_bytes(with_init_scores(multiclass_model(), {0, 0}), 2, 3); },
       RT, "Ardentree deserialize: too few init_scores"},
      // K far beyond what the stream could hold init scores for
      {"HugeClassCount", C,
       [] {
         // The outer and the model's class counts agree, so the rule broken is the one that needs
         // K init scores, of which there are three.
         return fitted_classifier_bytes(with_classes(multiclass_model(), kI32Max), 2, kI32Max);
       },
       RT, "Ardentree deserialize: too few init_scores"},
  };
}

class RefusedStream : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RefusedStream, ThrowsTheExactError) {
  const ErrorCase& c = GetParam();
  // Built outside the try block, so an exception thrown while writing the stream fails the test
  // instead of passing for a refusal by the reader.
  const std::string stream = c.stream();
  try {
    if (c.reader == Reader::kClassifier) {
      classifier_from_bytes(stream);
    } else {
      regressor_from_bytes(stream);
    }
    ADD_FAILURE() << "stream loaded";
  } catch (const std::length_error& e) {
    // std::length_error derives from std::logic_error, not std::runtime_error, so the two handlers
    // don't overlap and the type itself is tested. Other exceptions leave the test body and fail
    // it.
    EXPECT_EQ(c.error, Error::kLength) << e.what();
    EXPECT_EQ(e.what(), c.message);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.error, Error::kRuntime) << e.what();
    EXPECT_EQ(e.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(ModelStream, RefusedStream, ::testing::ValuesIn(error_cases()),
                         [](const auto& tc) { return tc.param.name; });

// Streams that look odd but are safe to predict with, and unfitted streams, load as stored.
TEST(ModelStream, LoadsOddButSafeStreams) {
  ClassifierModel odd = binary_model({make_tree({}, 0),            // no nodes: empty tree
                                      make_tree({leaf(1.0)}, -5),  // negative root: empty
                                      make_tree({leaf(2.0), leaf(3.0)}, 1)});
  // Node 1 is this tree's root, so the exemption is tested on a leaf that is used. On a split,
  // child 99 would be out of range and three weights for two features would be refused.
  odd.trees.back().nodes[1].left = 99;  // a leaf's children are never followed
  odd.trees.back().nodes[1].weights = {1.0, 2.0, 3.0};
  odd.init_scores = {0.1, 0.2};  // two classes read init_scores[0] only
  const std::string c = classifier_to_bytes(fitted_classifier(odd));
  EXPECT_EQ(classifier_to_bytes(classifier_from_bytes(c)), c);
  // K scores are read of a longer init_scores; the rest is kept.
  const std::string extra =
      fitted_classifier_bytes(with_init_scores(multiclass_model(), {1, 2, 3, 4}), 2, 3);
  EXPECT_EQ(classifier_from_bytes(extra).model().init_scores.size(), 4u);

  // One class: K = 1 with one init score, trees applied one per round.
  ClassifierModel one = with_init_scores(with_classes(binary_model(), 1), {0.0});
  EXPECT_EQ(classifier_from_bytes(fitted_classifier_bytes(one, 2, 1)).n_classes(), 1);

  // With the fitted flag clear nothing reads the model before a fit replaces it.
  ArdentreeClassifierCore unfitted;
  // restore sets the state directly, with fitted false. In a fitted stream these values would be
  // refused: n_features_in -4 against the model's 2, 9 classes against -1, and no init scores.
  unfitted.restore(false, -4, 9, with_init_scores(with_classes(multiclass_model(), -1), {}));
  const ArdentreeClassifierCore u = classifier_from_bytes(classifier_to_bytes(unfitted));
  EXPECT_FALSE(u.fitted());
  EXPECT_EQ(u.n_features_in(), -4);
  EXPECT_EQ(u.n_classes(), 9);
  EXPECT_EQ(u.model_size_bytes(), 0u);
  ArdentreeRegressorCore unfitted_r;
  // The split has no weights and is its own child, and root 7 is past the one node. The test
  // compares bytes and doesn't walk the tree, so it follows none of these indices.
  unfitted_r.restore(false, 5, regressor_model({make_tree({split({}, 0.0, 0, 0)}, 7)}));
  EXPECT_EQ(regressor_to_bytes(regressor_from_bytes(regressor_to_bytes(unfitted_r))),
            regressor_to_bytes(unfitted_r));
}

// ----------------------------------------------------------------------------------------
// Robustness: corrupted versions of valid streams either throw one of the documented errors or
// load into a model whose every tree can be walked (any other exception, an out-of-bounds read
// or a hang fails the test; run it under the sanitizers to see the reads).

template <typename Model>
void walk_every_tree(const Model& m, int32_t n_features_in) {
  ASSERT_EQ(m.n_features, n_features_in);
  // Above 64 features no rows are evaluated, so x stays empty instead of growing with a damaged
  // count. A negative count would turn huge in the cast below, but the reader refuses one in a
  // fitted stream.
  const int32_t rows = m.n_features <= 64 ? 3 : 0;
  const std::vector<double> x(static_cast<size_t>(rows) * static_cast<size_t>(m.n_features), 1.0);
  for (const Tree& t : m.trees) {
    EXPECT_EQ(evaluate_tree(t, x.data(), rows, m.n_features).size(), static_cast<size_t>(rows));
  }
}

// Returns true when the stream loaded.
bool load_and_walk(Reader reader, const std::string& stream) {
  try {
    if (reader == Reader::kClassifier) {
      const ArdentreeClassifierCore c = classifier_from_bytes(stream);
      // An unfitted model is loaded without validation, so its indices may be out of range and its
      // trees must not be walked.
      if (!c.fitted()) return true;
      const ClassifierModel& m = c.model();
      const int32_t k = m.n_classes;
      // Two classes read one score, otherwise it is one per class: k = 1 needs 1, k = 3 needs 3.
      // The list may be longer.
      const size_t needed = k == 2 ? 1 : static_cast<size_t>(k);  // what prediction reads
      EXPECT_EQ(c.n_classes(), k);
      EXPECT_GE(m.init_scores.size(), needed);
      walk_every_tree(m, c.n_features_in());
    } else {
      const ArdentreeRegressorCore r = regressor_from_bytes(stream);
      if (r.fitted()) walk_every_tree(r.model(), r.n_features_in());
    }
    return true;
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::_M_default_append");
  } catch (const std::runtime_error& e) {
    // rfind from position 0 can match at the start alone, so this tests for the prefix; the rest
    // of the message depends on the damage.
    EXPECT_EQ(std::string(e.what()).rfind("Ardentree deserialize: ", 0), 0u) << e.what();
  }
  // Reached from both handlers: a documented refusal is a good outcome. An exception of another
  // type passes through and fails the test.
  return false;
}

// A base of n bytes gives n truncations, 8n single-bit flips, and 8 overwrites at each of n - 3
// offsets. For c0 that is 220 + 1760 + 1736 = 3716 streams.
TEST(ModelStream, CorruptedStreamsNeverBreakTheReader) {
  const std::vector<std::pair<Reader, std::string>> bases = {
      {C, c0()},
      {C, classifier_to_bytes(fitted_classifier(multiclass_model(), 2, 3))},
      {R, r0()},
      {R, regressor_to_bytes(ArdentreeRegressorCore())},
  };
  int loaded = 0;
  int refused = 0;
  for (const auto& [reader, base] : bases) {
    // The conditional yields one of the two counters itself, not a copy, so ++ raises it in place.
    auto count = [&](const std::string& s) { (load_and_walk(reader, s) ? loaded : refused)++; };
    for (size_t n = 0; n < base.size(); ++n) count(base.substr(0, n));
    for (size_t i = 0; i < base.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string s = base;
        s[i] = static_cast<char>(s[i] ^ (1 << bit));
        count(s);
      }
      // The last three offsets have no room for an i32, and with_i32 doesn't check. The flips for
      // this byte are already done, so continue skips just the overwrites.
      if (i + 4 > base.size()) continue;
      // i moves one byte at a time, so values also land across field borders. For the stump's
      // three nodes, 2 is the last valid index and 3 the first invalid one.
      for (int32_t v : {-1, 0, 1, 2, 3, 64, kI32Max, kI32Min}) count(with_i32(base, i, v));
    }
  }
  // Both outcomes must occur: many flips land in values (weights, scores) and still load.
  EXPECT_GT(loaded, 1000);
  // The two floors keep the test from passing with a reader that refuses, or accepts, nearly
  // everything.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace ardentree
