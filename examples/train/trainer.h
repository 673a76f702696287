// A small value-learning problem trained by the pack, step by step.
//
// The world: kStates states, each seen through a row of kFeatures features,
// and kUnits actions. Taking an action either reaches the goal (the
// transition ends; its value is 1) or moves to another state with a small
// reward. The network is one linear layer with a bias, 40 units, one per
// action: Q(s) = features(s) · weights + bias. It learns
//   Q(s)[a] = reward + 0.9 · max Q(next state),  or 1 where a reaches the goal,
// from a memory of transitions that marks the goal ones with the reward -1
// (the marker the loss kernels test for). A second, one-element parameter,
// `value`, learns the discounted worth of the memory's mean reward per step,
//   value = mean reward + 0.9 · value,
// bootstrapping on a copy of itself.
//
// Everything a kernel of the pack does is done by the pack through the
// Runtime; the host does only what the pack lacks: making the data, the
// matrix products of the layer, gathering and scattering by action, means,
// and the products of two scalars.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.h"

namespace kp::train {

inline constexpr int kBatch = 32;    // transitions per step
inline constexpr int kUnits = 40;    // output units, one per action
inline constexpr int kFeatures = 8;  // features of a state
inline constexpr int kStates = 8;
inline constexpr int kBatches = 20;  // the memory holds this many batches
inline constexpr int kMemory = kBatch * kBatches;

// What the optimiser updates, with Adam's two moments for each.
struct Parameters {
  alignas(16) float weights[kFeatures][kUnits];
  alignas(16) float weights_m1[kFeatures][kUnits];
  alignas(16) float weights_m2[kFeatures][kUnits];
  alignas(16) float bias[kUnits];
  alignas(16) float bias_m1[kUnits];
  alignas(16) float bias_m2[kUnits];
  float value;
  float value_m1;
  float value_m2;
};

// Every parameter and moment as bits, in a fixed order.
std::vector<std::uint32_t> bits_of(const Parameters& p);
// 64-bit FNV-1a of bits_of(p).
std::uint64_t digest(const Parameters& p);

// What one step computed, before its update.
struct StepReport {
  std::int32_t step;       // 1, 2, ...
  float loss;              // q_loss + value_loss
  float q_loss;            // mean squared gap of the batch
  float value_loss;        // squared gap of `value`
  float decay;             // the schedule's factor at this step
  float learning_rate;     // the base rate times the factor
  float best_loss;         // lowest loss so far
  std::int32_t best_step;  // the step that reached it
  bool period_end;         // the step is a multiple of 20
  float passes;            // passes over the memory completed
};

std::string format(const StepReport& r);

class Trainer {
 public:
  // The kernels the loop calls; a Runtime must hold all of them.
  static std::span<const std::string_view> kernels();

  // Makes the world, the memory and the first parameters from `seed`.
  Trainer(Runtime& runtime, std::uint64_t seed);

  StepReport step();
  const Parameters& parameters() const { return params_; }

 private:
  struct World {
    float features[kStates][kFeatures];
    std::int32_t next[kStates][kUnits];
    float reward[kStates][kUnits];
    bool goal[kStates][kUnits];
  };
  // The transitions, column by column; batch k is elements 32k to 32k + 31.
  struct Memory {
    alignas(16) std::int32_t state[kMemory];
    alignas(16) std::int32_t action[kMemory];
    alignas(16) std::int32_t next[kMemory];
    alignas(16) float base[kMemory];  // the reward, or -1 for a goal
    float reward[kMemory];            // the reward (1 for a goal)
    float mean_reward;                // of all the memory
  };
  // The step counters and the scalars carried from step to step.
  struct Scalars {
    std::int32_t step;  // the step being taken, from 1
    float beta1_power;  // 0.9^step after the update of the powers
    float beta2_power;  // 0.999^step
    float passes;
    float best_loss;
    std::int32_t best_step;
  };

  // The steps of step(), in their order; Work holds what they pass on.
  struct Work;
  void load_batch(Work& w);
  void forward(Work& w);
  void loss_terms(Work& w);
  void backward(Work& w);
  void value_terms(Work& w, StepReport& report);
  float schedule(StepReport& report);
  void advance_powers();
  void update(const Work& w, float learning_rate);
  void track_best(StepReport& report);
  void count_passes(StepReport& report);

  Runtime& rt_;
  World world_;
  Memory memory_;
  Parameters params_;
  Scalars scalars_;
};

}  // namespace kp::train
