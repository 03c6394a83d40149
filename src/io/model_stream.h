#pragma once

#include <string>
#include <string_view>

#include "model/estimators.h"

namespace ardentree {

// The binary model streams: "ARDTRC1" for the classifier, "ARDTRR1" for the regressor.
// Little-endian, no padding, each list as an i32 count followed by its elements. The stream
// holds every hyperparameter but reg_lambda, the fitted flag, the input dimensions and the
// learned model without its validation-loss history and best iteration.

// Write any estimator, fitted or not. Throw std::length_error when a list or the model block
// is too long for its 32-bit count (2^31 - 1 elements, 2 GiB - 1 bytes); no model that fit
// can build comes near that.
std::string classifier_to_bytes(const ArdentreeClassifierCore& estimator);
std::string regressor_to_bytes(const ArdentreeRegressorCore& estimator);

// Build a new estimator from a stream; bytes after the model block are ignored. The stream is
// untrusted: no byte string makes these read outside `data` or allocate more than a small
// multiple of its length. Failures, checked in the order the fields are read:
//   std::runtime_error "Ardentree deserialize: buffer too small" (fewer than 7 bytes),
//   "... invalid magic header" (including the other class's stream),
//   "... unexpected end of buffer" (a field, or the elements a count announces, would reach
//   past the end), std::length_error "vector::_M_default_append" (a negative count),
//   "... classifier model length mismatch" / "... regressor model length mismatch".
// A stream whose fitted flag is set must then describe a model that prediction can evaluate
// safely, or it is refused with a std::runtime_error "Ardentree deserialize: ..." naming the
// broken condition; a stream with the flag clear is loaded as it is, since nothing reads its
// model before the next fit replaces it. Every stream the writers produce loads.
ArdentreeClassifierCore classifier_from_bytes(std::string_view data);
ArdentreeRegressorCore regressor_from_bytes(std::string_view data);

}  // namespace ardentree
