/*
 * Exposes the binned learner to Python, both for rows held in one process and for rows spread over
 * shards. Either way the fit talks to its rows through a ShardLink: a LocalShardLink around one
 * HistShard, or a PyShardLink that encodes each request, calls a Python function and decodes the
 * replies. On the other side of that function, a shard opened into a capsule decodes the request
 * and answers it. Shards and fit settings hold raw pointers into arrays and vectors, so their
 * owners, the locals of a fit or the handle in the capsule, have to outlive them.
 */
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boost/hist_protocol.h"
#include "boost/hist_shard.h"
#include "boost/hist_train.h"
#include "boost/labels.h"
#include "model/estimators.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/fit_reports.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

using Classifier = ArdentreeClassifierCore;
using Regressor = ArdentreeRegressorCore;

// Marks a capsule as holding a ShardHandle. Creation, lookup and deletion must all use this one
// name. A capsule stores the pointer to its name and not a copy, which a string literal satisfies
// by living as long as the program.
constexpr const char* kShardCapsule = "ardentree.hist_shard";
// Value bins of a node's projection histogram by default (bench/bench_hist.py measures the
// accuracy each count gives), and the most a fit may ask for.
constexpr int32_t kProjectionBins = 64;
// The error text in check_projection_bins spells this limit out, so the two have to change
// together.
constexpr int32_t kMaxProjectionBins = 65536;

// Both ends are allowed: 2 and 65536 pass, while 1 and 65537 throw, which Python sees as a
// ValueError.
void check_projection_bins(int32_t projection_bins) {
  if (projection_bins < 2 || projection_bins > kMaxProjectionBins) {
    throw std::invalid_argument("projection_bins must be in [2, 65536]");
  }
}

// The fit's settings other than the hyperparameters, with its validation set.
HistFit hist_fit(int32_t max_bins, int32_t projection_bins, int32_t d, const TrainData& data,
                 const double* y_val, const int64_t* y_val_idx) {
  // All four fit bindings build their settings through this function, so this one check covers
  // them all.
  check_projection_bins(projection_bins);
  HistFit fit;
  fit.max_bins = max_bins;
  fit.projection_bins = projection_bins;
  fit.n_features = d;
  // With no watched set, X_val keeps the default of HistFit.
  if (const EvalSet* watched = data.watched()) fit.X_val = watched->X;
  // Only the pointers are stored, so the caller's vectors must live until the fit returns. A
  // regressor passes y_val and a null y_val_idx, a classifier the reverse.
  fit.y_val = y_val;
  fit.y_val_idx = y_val_idx;
  fit.early_stopping_rounds = data.early_stopping_rounds;
  fit.time_limit = data.time_limit;
  return fit;
}

// ---------------------------------------------------------------------------------------
// One process

template <typename T>
std::vector<T> own_copy(const CArray<T>& a) {
  // Reads shape(0) consecutive values from data(), so the array has to be one-dimensional and
  // contiguous; an empty one gives an empty vector. Later writes to the Python array, for example
  // from a callback during the fit, do not reach the copy.
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

// Describes the whole training set as a single block starting at row 0, so n_total equals the
// block's row count: 100 rows give one block of 100 and n_total 100. X and weights are borrowed,
// not copied, and must outlive the result. The caller still has to set y or labels.
ShardData one_block(const CFloatArray& X, const std::vector<double>& weights) {
  ShardData data;
  data.blocks.push_back(ShardBlock{X.data(), X.shape(0), 0});
  data.n_features = static_cast<int32_t>(X.shape(1));
  data.n_total = X.shape(0);
  data.weights = weights.data();
  return data;
}

// Checks the arguments, wraps the rows in one local shard and runs the fit over it. The order of
// the locals matters: they are destroyed in reverse, so the link and the shard go before the
// arrays and vectors they point into.
py::object fit_regressor_one(Regressor& est, const FloatArray& X, const FloatArray& y,
                             const py::object& sample_weight, const py::object& X_val,
                             const py::object& y_val, int32_t early_stopping_rounds,
                             double time_limit, int32_t max_bins, int32_t projection_bins,
                             const OptionsForData& options_for, bool measure_importance) {
  TrainingArgs<double> training = check_training_args(X, y, sample_weight, "y");
  const std::vector<double> targets = own_copy(training.y);
  const int32_t d = static_cast<int32_t>(training.X.shape(1));
  const ValidationArgs<double> validation =
      check_validation_args<double>(X_val, y_val, d, early_stopping_rounds, "y_val");
  const std::vector<double> val_targets = own_copy(validation.y_val);
  // The order of the checks decides which error is reported when several arguments are bad.
  // projection_bins comes last, in hist_fit, when the shard has already been built.
  check_max_bins(max_bins);
  TrainData data;
  // The training rows reach the learner through the shard, and hist_fit does not read data.X. It
  // is set for options_for, which receives data below.
  data.X = matrix_view(training.X);
  // The second member stays empty because the validation targets travel separately, as the y_val
  // pointer of HistFit.
  if (validation.X_val) data.eval_sets.push_back(EvalSet{matrix_view(*validation.X_val), {}});
  data.early_stopping_rounds = early_stopping_rounds;
  data.time_limit = time_limit;
  ShardData shard_data = one_block(training.X, training.weights);
  shard_data.y = targets.data();
  // Moving shard_data hands over the pointers only; the values stay in training and targets. The
  // sampling settings come from the estimator, so the shard and the fit work from the same
  // subsample and random_state.
  HistShard shard(std::move(shard_data), HistTask{HistTask::Kind::kRegression, 0},
                  ShardParams{est.params().subsample, est.params().random_state});
  LocalShardLink link(shard);
  std::vector<double> importance;
  fit_regressor_hist(est, link,
                     hist_fit(max_bins, projection_bins, d, data, val_targets.data(), nullptr),
                     options_for(data), &importance);
  // The fit is given the vector whether or not importance was asked for; the flag decides here
  // what the caller gets back.
  return importance_or_none(importance, measure_importance);
}

// Follows the same path as fit_regressor_one, with the class count taken from the training labels.
// That count then fixes the task of the shard, the check of the validation labels and the number
// of classes passed to the fit, so all of them agree.
py::object fit_classifier_one(Classifier& est, const FloatArray& X, const IndexArray& y,
                              const py::object& sample_weight, const py::object& X_val,
                              const py::object& y_val, int32_t early_stopping_rounds,
                              double time_limit, int32_t max_bins, int32_t projection_bins,
                              const OptionsForData& options_for, bool measure_importance) {
  TrainingArgs<int64_t> training = check_training_args(X, y, sample_weight, "y_idx");
  const std::vector<int64_t> labels = own_copy(training.y);
  const int32_t n_rows = static_cast<int32_t>(training.X.shape(0));
  const int32_t n_classes = count_classes(labels.data(), n_rows);
  check_training_labels(labels.data(), n_rows, n_classes);
  const int32_t d = static_cast<int32_t>(training.X.shape(1));
  const ValidationArgs<int64_t> validation =
      check_validation_args<int64_t>(X_val, y_val, d, early_stopping_rounds, "y_val_idx");
  const std::vector<int64_t> val_labels = own_copy(validation.y_val);
  // Validation labels are held against the classes of the training set, not counted on their own,
  // so a validation set cannot add a class.
  if (validation.X_val) check_validation_labels(val_labels.data(), validation.n_val, n_classes);
  check_max_bins(max_bins);
  TrainData data;
  data.X = matrix_view(training.X);
  if (validation.X_val) data.eval_sets.push_back(EvalSet{matrix_view(*validation.X_val), {}});
  data.early_stopping_rounds = early_stopping_rounds;
  data.time_limit = time_limit;
  ShardData shard_data = one_block(training.X, training.weights);
  shard_data.labels = labels.data();
  HistShard shard(std::move(shard_data), classifier_task(n_classes),
                  ShardParams{est.params().subsample, est.params().random_state});
  LocalShardLink link(shard);
  std::vector<double> importance;
  fit_classifier_hist(est, link, n_classes,
                      hist_fit(max_bins, projection_bins, d, data, nullptr, val_labels.data()),
                      options_for(data), &importance);
  return importance_or_none(importance, measure_importance);
}

// ---------------------------------------------------------------------------------------
// Many processes

// A shard and the arrays it reads, kept alive together inside a capsule.
struct ShardHandle {
  std::vector<CFloatArray> X;
  // shard_open fills exactly one of y and labels: y when n_classes is 0, labels otherwise.
  std::optional<CFloatArray> y;
  std::optional<CIndexArray> labels;
  // Empty when the caller gave None for the weights.
  std::optional<CFloatArray> weights;
  // Declared last so that it is destroyed first, while the arrays it points into still exist.
  // Moving it above them would reverse that.
  std::unique_ptr<HistShard> shard;
};

// Runs when Python drops the last reference to the capsule, and frees the shard together with its
// arrays. The pointer is asked for under the name the capsule was made with, because
// PyCapsule_GetPointer returns null for a different one.
void delete_shard(PyObject* capsule) {
  delete static_cast<ShardHandle*>(PyCapsule_GetPointer(capsule, kShardCapsule));
}

// Compares the name before the pointer is cast, so a capsule that holds something else raises a
// ValueError instead of being read as a ShardHandle. A capsule may have no name at all, and strcmp
// must not see that null.
HistShard& shard_of(const py::capsule& capsule) {
  const char* name = capsule.name();
  if (name == nullptr || std::strcmp(name, kShardCapsule) != 0) {
    throw std::invalid_argument("shard must be a shard made by hist_shard_open");
  }
  // The reference belongs to the handle, so it is valid only while the capsule lives.
  return *capsule.get_pointer<ShardHandle>()->shard;
}

py::capsule shard_open(const py::list& x_blocks, const std::vector<int64_t>& first_rows,
                       const py::array& y, const py::object& sample_weight, int64_t n_total,
                       int32_t n_classes, double subsample, int32_t random_state) {
  if (x_blocks.size() != first_rows.size()) {
    throw std::invalid_argument("X_blocks and first_rows must have the same length");
  }
  if (n_classes < 0) throw std::invalid_argument("n_classes must be non-negative");
  // Held by a unique_ptr so that an exception from a check below frees the handle and the arrays
  // gathered so far.
  auto handle = std::make_unique<ShardHandle>();
  ShardData data;
  data.n_total = n_total;
  int64_t n = 0;
  // Gathers the blocks and counts the rows held here. Blocks of 3 and 2 rows with first_rows 0 and
  // 10 stand for rows 0 to 2 and 10 to 11 of the whole set, and n ends at 5, whatever n_total is.
  // With no blocks n stays 0, so y must be empty too.
  for (size_t b = 0; b < x_blocks.size(); ++b) {
    handle->X.push_back(as_2d_float_array(py::reinterpret_borrow<py::array>(x_blocks[b]), "X"));
    const CFloatArray& x = handle->X.back();
    // The first block fixes the column count that the later ones must match.
    if (b == 0) data.n_features = static_cast<int32_t>(x.shape(1));
    if (x.shape(1) != data.n_features) {
      throw std::invalid_argument("every block of X must have the same number of columns");
    }
    // The pointer leads into the array's own buffer, not into the element of handle->X, so it
    // stays valid when the vector grows and moves its elements.
    data.blocks.push_back(ShardBlock{x.data(), x.shape(0), first_rows[b]});
    n += x.shape(0);
  }
  // y is stored in the handle before its pointer is taken, since to_array may return a new array
  // that nothing else would keep alive. The length is compared with n, the rows of this shard, and
  // not with n_total.
  if (n_classes == 0) {
    handle->y = as_1d_array<double>(to_array<double>(y), "y");
    data.y = handle->y->data();
    if (handle->y->shape(0) != n) throw std::invalid_argument("y must have one value per row");
  } else {
    handle->labels = as_1d_array<int64_t>(to_array<int64_t>(y), "y");
    data.labels = handle->labels->data();
    if (handle->labels->shape(0) != n) throw std::invalid_argument("y must have one value per row");
  }
  // With None, data.weights keeps the default of ShardData.
  if (!sample_weight.is_none()) {
    handle->weights = as_1d_array<double>(to_array<double>(sample_weight), "sample_weight");
    data.weights = handle->weights->data();
    if (handle->weights->shape(0) != n) {
      throw std::invalid_argument("sample_weight must have one value per row");
    }
  }
  const HistTask task =
      n_classes == 0 ? HistTask{HistTask::Kind::kRegression, 0} : classifier_task(n_classes);
  // Built once the handle holds all the arrays, as the pointers in data refer to them.
  handle->shard =
      std::make_unique<HistShard>(std::move(data), task, ShardParams{subsample, random_state});
  // Ownership passes from the unique_ptr to the capsule, and delete_shard frees the handle from
  // then on.
  return py::capsule(handle.release(), kShardCapsule, &delete_shard);
}

py::bytes shard_answer(const py::capsule& shard, const py::bytes& request) {
  HistShard& s = shard_of(shard);
  // The view reads the request's buffer in place, which the argument keeps alive until the reply
  // has been encoded.
  return as_bytes(encode_reply(s.answer(decode_request(static_cast<std::string_view>(request)))));
}

// The shards behind a Python callable: exchange(request bytes) returns every shard's reply
// bytes as a list.
class PyShardLink final : public ShardLink {
 public:
  explicit PyShardLink(py::function exchange) : exchange_(std::move(exchange)) {}
  std::vector<ShardReply> exchange(const ShardRequest& request) override {
    // An exception raised by the callable passes through here as a C++ exception and so leaves the
    // fit.
    const py::object result = exchange_(as_bytes(encode_request(request)));
    std::vector<ShardReply> replies;
    // Goes through the iterator protocol, so a tuple or a generator works as well as a list; the
    // replies keep the order in which they come.
    for (const py::handle item : py::iter(result)) {
      // reinterpret_borrow checks nothing, so this test is what stops another type from being read
      // as bytes.
      if (!PyBytes_Check(item.ptr())) throw py::type_error("exchange must return a list of bytes");
      replies.push_back(
          decode_reply(static_cast<std::string_view>(py::reinterpret_borrow<py::bytes>(item))));
    }
    return replies;
  }

 private:
  py::function exchange_;
};

// The checked validation set of a fit over shards.
template <typename T>
struct ShardValidation {
  ValidationArgs<T> args;
  std::vector<T> y;
  // HistFit points into y, and args holds the array the eval set is made from, so the whole struct
  // has to stay alive until the fit returns.
  TrainData data;
};

template <typename T>
ShardValidation<T> shard_validation(const py::object& X_val, const py::object& y_val, int32_t d,
                                    int32_t early_stopping_rounds, double time_limit,
                                    const char* y_val_name) {
  // In a fit over shards the column count is an argument and not the shape of an array, so its
  // sign has to be checked before it is used.
  if (d < 0) throw std::invalid_argument("n_features must be non-negative");
  ShardValidation<T> v{
      check_validation_args<T>(X_val, y_val, d, early_stopping_rounds, y_val_name), {}, {}};
  v.y = own_copy(v.args.y_val);
  // data.X is left unset, because the training rows are with the shards and this process has none
  // to view.
  if (v.args.X_val) v.data.eval_sets.push_back(EvalSet{matrix_view(*v.args.X_val), {}});
  v.data.early_stopping_rounds = early_stopping_rounds;
  v.data.time_limit = time_limit;
  return v;
}

// ---------------------------------------------------------------------------------------
// Docstrings

constexpr const char* kFitHistDoc =
    R"doc(Fit an estimator with the binned learner, reporting after every iteration.

The arguments, their checks and their order are those of fit_with_callback, and so is the
reporting (callback, record_training_loss, measure_importance); max_bins (2 to 255) bounds the
bins of each feature, projection_bins (2 to 65536) those of a node's projection histogram. Sample weights must be finite and non-negative. Every feature is cut once
into bins at the quantiles of a sample of the rows chosen by row index; each node's split is
searched over histograms of those bins (the axis search over every feature, the SEFR direction
from the bins' representative values) and its threshold over a histogram of the rows' raw
projections, so that training divides the rows exactly as prediction routes them. The sums are
exact integers on a grid, so the model is the one fit_hist_shards grows from the same rows
spread over any number of shards. In split modes hybrid and hybrid_sampled the axis search runs
over every feature. A fit that ends with an exception leaves the estimator exactly as it was.
)doc";

constexpr const char* kShardOpenDoc =
    R"doc(The training rows one process holds, for fit_hist_shards.

X_blocks are 2-D float64 arrays of rows, block b holding rows first_rows[b] onwards of the
whole training set of n_total rows; y and sample_weight (or None) give one value per row, in
block order. n_classes is 0 for a regressor (y its targets) and the classifier's class count
otherwise (y class indices). subsample and random_state are the estimator's: each shard
replays the fit's draw of every iteration's rows. The arrays are read in place and kept alive
with the shard.
)doc";

constexpr const char* kShardAnswerDoc =
    "A shard's reply to one request of fit_hist_shards, both as bytes.";

constexpr const char* kFitShardsDoc =
    R"doc(Fit an estimator with the binned learner over rows held by shards.

exchange(request) is called once per round with the request's bytes and must return a list
of every shard's reply, hist_shard_answer(shard, request) on each (in any order). X has
n_features columns; the validation set and its checks, the reporting and max_bins are those of
fit_hist, and for a classifier n_classes is its class count. The model is, bit for bit, the
one fit_hist grows from all the rows in one array, however they are spread over the shards
(only a recorded training loss may differ in its last digits). An exception of exchange ends
the fit and leaves the estimator as it was.
)doc";

}  // namespace

void bind_hist(py::module_& m) {
  const TrainData fit_defaults{};
  // Created once and captured by value in each fit binding, so the reports of all of them share
  // one Python type, which lives as long as the functions do.
  const py::object report_type = make_report_type();

  // Two functions are registered under one name, and pybind11 picks the one whose estimator type
  // fits the first argument. The docstring is given once, on this overload, because pybind11 joins
  // the texts of all overloads.
  m.def(
      "fit_hist",
      [report_type](Classifier& est, const FloatArray& X, const IndexArray& y,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                    int32_t max_bins, int32_t projection_bins,
                    const std::optional<py::function>& callback, bool record_training_loss,
                    bool measure_importance) {
        // reporting returns a function that is passed on uncalled, since the TrainData it needs is
        // built only inside the fit.
        return fit_classifier_one(
            est, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, max_bins,
            projection_bins,
            reporting(report_type, callback, record_training_loss, measure_importance),
            measure_importance);
      },
      py::arg("estimator"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(),
      py::arg("max_bins") = kMaxBins, py::arg("projection_bins") = kProjectionBins,
      py::arg("callback") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false, kFitHistDoc);
  m.def(
      "fit_hist",
      [report_type](Regressor& est, const FloatArray& X, const FloatArray& y,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                    int32_t max_bins, int32_t projection_bins,
                    const std::optional<py::function>& callback, bool record_training_loss,
                    bool measure_importance) {
        return fit_regressor_one(
            est, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, max_bins,
            projection_bins,
            reporting(report_type, callback, record_training_loss, measure_importance),
            measure_importance);
      },
      py::arg("estimator"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(),
      py::arg("max_bins") = kMaxBins, py::arg("projection_bins") = kProjectionBins,
      py::arg("callback") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false);

  m.def("hist_shard_open", &shard_open, py::arg("X_blocks"), py::arg("first_rows"), py::arg("y"),
        py::arg("sample_weight"), py::arg("n_total"), py::arg("n_classes"), py::arg("subsample"),
        py::arg("random_state"), kShardOpenDoc);
  m.def("hist_shard_answer", &shard_answer, py::arg("shard"), py::arg("request"), kShardAnswerDoc);

  // The classifier overload takes n_classes as an argument because the labels are with the shards
  // and cannot be counted here. It comes before X_val, so the fourth positional argument is
  // n_classes here but X_val in the regressor overload.
  m.def(
      "fit_hist_shards",
      [report_type](Classifier& est, const py::function& exchange, int32_t n_features,
                    int32_t n_classes, const py::object& X_val, const py::object& y_val,
                    int32_t early_stopping_rounds, double time_limit, int32_t max_bins,
                    int32_t projection_bins, const std::optional<py::function>& callback,
                    bool record_training_loss, bool measure_importance) {
        if (n_classes < 1) throw std::invalid_argument("n_classes must be at least 1");
        ShardValidation<int64_t> v = shard_validation<int64_t>(
            X_val, y_val, n_features, early_stopping_rounds, time_limit, "y_val_idx");
        if (v.args.X_val) check_validation_labels(v.y.data(), v.args.n_val, n_classes);
        check_max_bins(max_bins);
        PyShardLink link(exchange);
        std::vector<double> importance;
        // v already holds the finished TrainData, so the function from reporting is called at once
        // with it, unlike in fit_hist.
        fit_classifier_hist(
            est, link, n_classes,
            hist_fit(max_bins, projection_bins, n_features, v.data, nullptr, v.y.data()),
            reporting(report_type, callback, record_training_loss, measure_importance)(v.data),
            &importance);
        return importance_or_none(importance, measure_importance);
      },
      py::arg("estimator"), py::arg("exchange"), py::arg("n_features"), py::arg("n_classes"),
      py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(),
      py::arg("max_bins") = kMaxBins, py::arg("projection_bins") = kProjectionBins,
      py::arg("callback") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false, kFitShardsDoc);
  m.def(
      "fit_hist_shards",
      [report_type](Regressor& est, const py::function& exchange, int32_t n_features,
                    const py::object& X_val, const py::object& y_val, int32_t early_stopping_rounds,
                    double time_limit, int32_t max_bins, int32_t projection_bins,
                    const std::optional<py::function>& callback, bool record_training_loss,
                    bool measure_importance) {
        // v, link and importance are locals of the lambda and so outlive the fit call that uses
        // them.
        ShardValidation<double> v = shard_validation<double>(
            X_val, y_val, n_features, early_stopping_rounds, time_limit, "y_val");
        check_max_bins(max_bins);
        PyShardLink link(exchange);
        std::vector<double> importance;
        fit_regressor_hist(
            est, link, hist_fit(max_bins, projection_bins, n_features, v.data, v.y.data(), nullptr),
            reporting(report_type, callback, record_training_loss, measure_importance)(v.data),
            &importance);
        return importance_or_none(importance, measure_importance);
      },
      py::arg("estimator"), py::arg("exchange"), py::arg("n_features"),
      py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(),
      py::arg("max_bins") = kMaxBins, py::arg("projection_bins") = kProjectionBins,
      py::arg("callback") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false);
}

}  // namespace ardentree::python
