/*
 * Holds the table of losses and builds a loss from a name, a task and named parameter values.
 * make_loss finds the entry, lays the given values over the defaults, and hands the resulting
 * vector to the entry's factory. The factories read that vector by position, so the order of an
 * entry's parameters and the indices in its factory must change together. An unknown name or a
 * value out of range throws before a loss is constructed.
 */
#include "boost/loss_registry.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace ardentree {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Marks a default that is chosen from the data. It has to be recognised with std::isnan, since NaN
// does not compare equal even to itself.
constexpr double kChosen = std::numeric_limits<double>::quiet_NaN();

// A number as messages show it: the shortest text that reads back as the same double.
std::string shown(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  std::string text = out.str();
  // Precision grows until the text parses back to the same value: 0.9 stops at one digit, where 17
  // digits would print 0.90000000000000002. NaN equals nothing, so it falls through to the
  // 17-digit text.
  for (int digits = 1; digits < 17; ++digits) {
    std::ostringstream shorter;
    shorter.precision(digits);
    shorter << v;
    if (std::stod(shorter.str()) == v) return shorter.str();
  }
  return text;
}

// Round brackets because both ends are excluded: a quantile level shows "(0, 1)" and huber_delta
// "(0, inf)".
std::string range_text(const LossParameter& p) {
  std::string text = "(";
  text.append(shown(p.low)).append(", ");
  text.append(std::isinf(p.high) ? std::string("inf") : shown(p.high)).append(")");
  return text;
}

}  // namespace

// The factories capture nothing, which is what lets them convert to the plain function pointer in
// LossEntry. Those that read v[0] rely on loss_parameter_values having filled one value per
// declared parameter.
std::vector<LossEntry> loss_table() {
  using Values = std::vector<double>;
  return {
      {"squared_error",
       Task::kRegression,
       Link::kIdentity,
       "l2",
       "Least squares: the mean of the target.",
       {},
       [](const TargetView& y, int32_t, const Values&) { return make_squared_error(y); }},
      {"absolute_error",
       Task::kRegression,
       Link::kIdentity,
       "mae",
       "Absolute error: the median of the target; leaves are renewed to their rows' median "
       "residual.",
       {},
       [](const TargetView& y, int32_t, const Values&) { return make_absolute_error(y); }},
      {"quantile",
       Task::kRegression,
       Link::kIdentity,
       "quantile",
       "Pinball loss: a quantile of the target; leaves are renewed to their rows' quantile "
       "of the residuals.",
       {{"quantile", 0.9, 0.0, 1.0, "The quantile level predicted."}},
       [](const TargetView& y, int32_t, const Values& v) { return make_quantile(y, v[0]); }},
      {"huber",
       Task::kRegression,
       Link::kIdentity,
       "huber",
       "Huber loss: squared error within huber_delta of the target, absolute error beyond it.",
       {{"huber_delta", kChosen, 0.0, kInfinity,
         "Where the Huber loss turns from squared to absolute; None chooses it once from the "
         "targets, as 1.345 times 1.4826 times their weighted median absolute deviation."}},
       [](const TargetView& y, int32_t, const Values& v) { return make_huber(y, v[0]); }},
      {"poisson",
       Task::kRegression,
       Link::kLog,
       "poisson",
       "Poisson deviance with a log link, for counts (y >= 0).",
       {},
       [](const TargetView& y, int32_t, const Values&) { return make_poisson(y); }},
      {"gamma",
       Task::kRegression,
       Link::kLog,
       "gamma",
       "Gamma deviance with a log link, for positive skewed targets (y > 0).",
       {},
       [](const TargetView& y, int32_t, const Values&) { return make_gamma(y); }},
      {"tweedie",
       Task::kRegression,
       Link::kLog,
       "tweedie",
       "Tweedie deviance with a log link, for non-negative targets with a mass at 0 (y >= 0).",
       {{"tweedie_power", 1.5, 1.0, 2.0,
         "The Tweedie power: near 1 Poisson-like, near 2 gamma-like."}},
       [](const TargetView& y, int32_t, const Values& v) { return make_tweedie(y, v[0]); }},
      {"log_loss",
       Task::kClassification,
       Link::kLogit,
       "log_loss",
       "Logistic loss: a sigmoid for two classes, a softmax for three or more.",
       {},
       [](const TargetView& y, int32_t n_classes, const Values&) {
         // One or two classes share the single-output logistic loss; from three on, the softmax
         // has one output per class.
         return n_classes > 2 ? make_softmax(n_classes, y) : make_binary_logistic(y);
       }},
  };
}

LossEntry find_loss(const std::string& name, Task task) {
  std::string names;
  for (LossEntry& entry : loss_table()) {
    if (entry.task != task) continue;
    // Moving out of the entry is harmless because the table was built for this loop alone and is
    // discarded on return.
    if (entry.name == name) return std::move(entry);
    // Collects the names of the requested task alone, so an unknown classification loss is
    // answered with "log_loss" and not with the regression losses.
    names += (names.empty() ? "" : ", ") + entry.name;
  }
  throw std::invalid_argument("loss must be one of " + names + ", got '" + name + "'");
}

std::vector<double> loss_parameter_values(const LossEntry& entry,
                                          const std::vector<NamedValue>& given) {
  std::vector<double> values;
  // Starting from the defaults fixes both length and order, whatever the caller gives. For
  // tweedie, no pairs yield {1.5} and a tweedie_power of 1.2 yields {1.2}.
  for (const LossParameter& p : entry.parameters) values.push_back(p.default_value);
  for (const auto& [name, value] : given) {
    size_t k = 0;
    while (k < entry.parameters.size() && entry.parameters[k].name != name) ++k;
    // The search ran off the end, so the name is unknown to this loss; an entry without parameters
    // refuses every given name this way.
    if (k == entry.parameters.size()) {
      throw std::invalid_argument(name + " is not a parameter of the " + entry.name + " loss");
    }
    const LossParameter& p = entry.parameters[k];
    // NaN is accepted only where the default is itself NaN, as for huber_delta; for the other
    // parameters it goes on to the range check.
    const bool chosen = std::isnan(value) && std::isnan(p.default_value);
    // Written as a negated "inside the range" because comparisons with NaN are false, so a NaN
    // that may not be chosen is refused here. Both bounds are strict: a quantile of 1 fails, and
    // so does an infinite huber_delta.
    if (!chosen && !(p.low < value && value < p.high)) {
      throw std::invalid_argument(name + " must be in " + range_text(p) + ", got " + shown(value));
    }
    // A name given twice keeps its last value, though each value is checked.
    values[k] = value;
  }
  return values;
}

std::unique_ptr<Loss> make_loss(const std::string& name, Task task, const TargetView& train,
                                int32_t n_classes, const std::vector<NamedValue>& given) {
  const LossEntry entry = find_loss(name, task);
  // The values vector is a temporary that lives until the factory returns, so a factory must copy
  // what it needs from it and keep no reference. The arrays behind train, by contrast, must
  // outlive the returned loss.
  return entry.make(train, n_classes, loss_parameter_values(entry, given));
}

}  // namespace ardentree
