// Trials aimed at where an element's two terms part: from the first pair of
// sub-terms where they differ (first_difference), the comparisons that
// decide whether that pair shows (those inside it and those that read it)
// and the input elements beneath it. Three kinds of input, the other input
// elements holding ordinary values (normal floats of magnitude 1/8 to 8):
//   - where a comparison turns: along one input element at a time, the
//     points at which its outcome (less, equal, greater, unordered) changes,
//     found by bisection in the order of the element's values, and the two
//     values on either side of each (the bands just below and just above a
//     constant, two inputs equal, one the next value of the other);
//   - the special values (zeros of both signs, NaNs, infinities,
//     subnormals, the conversions' edges) at each input element beneath the
//     difference;
//   - pairs of them at two such elements (a +0.0 meeting a -0.0, two NaNs).
// Each input is evaluated on both whole terms and kept only where the
// element differs under its relation.
#pragma once

#include <optional>

#include "confirm.h"

namespace kp::prover::smt {

// A witness found by aimed trials ("aimed trials"), or none. Its work is
// bounded: at most kAimedTries evaluations of the element or of a
// comparison's operands, each walk and evaluation drawn from the terms'
// budget (past it, none).
inline constexpr int kAimedTries = 12000;
std::optional<Witness> aimed_trials(Terms& terms, const Obligation& element);

}  // namespace kp::prover::smt
