#pragma once

#include <limits>

namespace ardentree {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The small constants that guard the divisions of training. Each is part of the model's
// bit-for-bit contract: changing one changes trained models.

// Added to the weight total of a weighted mean (initial scores, class priors), and the
// residual mass below which a node is not worth splitting.
inline constexpr double kMassEps = 1e-15;
// Added to every leaf value's denominator.
inline constexpr double kLeafEps = 1e-10;
// Added to every denominator of a split gain.
inline constexpr double kGainEps = 1e-12;
// Keeps the SEFR normalisation (mu+ - mu-) / (mu+ + mu-) finite.
inline constexpr double kMeanEps = 1e-7;
// Lower bound of a classification row's second-order weight p * (1 - p).
inline constexpr double kHessFloor = 1e-10;

}  // namespace ardentree
