// Input bits for trials: where a library and its definition part.
#pragma once

#include <cstdint>
#include <random>

namespace kp::prover::smt {

// One input element's bits of the given width.
std::uint64_t draw(std::mt19937_64& rng, int width);

}  // namespace kp::prover::smt
