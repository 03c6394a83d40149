#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boost/loss.h"
#include "model/link.h"

namespace ardentree {

enum class Task : int32_t { kRegression = 0, kClassification = 1 };

// One parameter of a loss. Every value lies strictly between low and high; a default that is
// NaN means "chosen from the data" and may be asked for again by giving NaN.
struct LossParameter {
  std::string name;
  double default_value;
  double low;
  double high;
  std::string help;
};

// One loss as the table lists it: what the binding, the package and the tests know of it.
struct LossEntry {
  std::string name;
  Task task;
  // How its raw scores become predictions (a classification loss of three classes or more
  // uses the softmax instead of the logit).
  Link link;
  // The name its mean loss is reported under, as a metric.
  std::string metric;
  std::string help;
  std::vector<LossParameter> parameters;
  // The loss over the training targets (labels and n_classes for classification), with one
  // value per parameter in declaration order, each already checked.
  std::unique_ptr<Loss> (*make)(const TargetView& train, int32_t n_classes,
                                const std::vector<double>& values);
};

// Every loss, regression losses first; squared_error and log_loss are the defaults of their
// tasks. Built anew at each call (the system keeps no global objects).
std::vector<LossEntry> loss_table();

// The entry of `name` for the task. Throws std::invalid_argument "loss must be one of ...,
// got '<name>'".
LossEntry find_loss(const std::string& name, Task task);

// The entry's parameter values in declaration order from the given (name, value) pairs: a
// parameter not given takes its default. Throws std::invalid_argument for a name that is not
// one of the entry's parameters, a value outside its range, or NaN for a parameter that
// cannot be chosen from the data.
std::vector<double> loss_parameter_values(const LossEntry& entry,
                                          const std::vector<NamedValue>& given);

// find_loss, loss_parameter_values and the entry's factory in one call.
std::unique_ptr<Loss> make_loss(const std::string& name, Task task, const TargetView& train,
                                int32_t n_classes, const std::vector<NamedValue>& given = {});

}  // namespace ardentree
