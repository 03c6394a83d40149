#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "python/entry.h"

namespace ardentree::python {

// What the module-level fits share: the record they hand a callback after every iteration,
// and the options that call it.

// The record handed to the callback: a named tuple, so it cannot be changed.
pybind11::object make_report_type();

// The importances a fit measured, as a new array, or None when they were not asked for.
pybind11::object importance_or_none(const std::vector<double>& importance, bool measured);

// Before each report, a pending signal ends the fit as it does for the member fit. Building
// the record and calling back happen with the interpreter lock held, like the whole fit. The
// training loss is only asked of the loop when someone can read it.
OptionsForData reporting(const pybind11::object& report_type,
                         const std::optional<pybind11::function>& callback,
                         bool record_training_loss, bool measure_importance);

}  // namespace ardentree::python
