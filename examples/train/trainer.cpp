#include "trainer.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bits/bits.h"

namespace kp::train {
namespace {

using bits::float_of;

// Adam's settings and the schedule, by their bits.
constexpr float kBeta1 = float_of(0x3F666666);        /* 0.9f */
constexpr float kBeta2 = float_of(0x3F7FBE77);        /* 0.999f, also scale_1's factor */
constexpr float kEpsilon = float_of(0x322BCC77);      /* 1e-8f */
constexpr float kBaseRate = float_of(0x3D4CCCCD);     /* 0.05f */
constexpr float kSchedulePace = float_of(0x3C4CCCCD); /* 0.0125f: decay input per step */
// The loss is the mean of 32 squared gaps: d(loss)/d(estimate) = gap * 2/32.
constexpr float kGradWeight = float_of(0x3D800000);   /* 0.0625f */
constexpr float kMeanOf32 = float_of(0x3D000000);     /* 0.03125f */
constexpr float kGoalMarker = float_of(0xBF800000);   /* -1.0f */
constexpr float kGoalReward = float_of(0x3F800000);   /* 1.0f */
constexpr float kOne = float_of(0x3F800000);          /* 1.0f */
constexpr float kInfinity = float_of(0x7F800000);     /* +inf */
constexpr float kFeatureScale = float_of(0x3F000000); /* 0.5f */

// Every kernel the loop calls, in the order a step first calls them.
constexpr std::string_view kKernels[] = {
    "one_1",         "copy_32",      "rowshift_32x40", "rowpeak_32x40", "gapsq_32a", "colsum_32x40",
    "copy_1",        "gapsq_1",      "plus_1",         "itof_1",        "decay_1",   "scale_1",
    "momentstep_40", "momentstep_1", "pick_1",         "period20_1",    "incf_1",    "inci_1",
};

// splitmix64: the same numbers on every machine and every library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Uniform in [-1, 1), a multiple of 2^-23, so exact in float32.
  float symmetric() {
    return static_cast<float>(static_cast<std::int32_t>(next() >> 40)) * float_of(0x34000000) /* 2^-23 */
           - kOne;
  }

 private:
  std::uint64_t state_;
};

// A 32 x 40 batch of activations, rows aligned for the vector kernels.
struct alignas(16) Rows {
  float at[kBatch][kUnits];
};

// out[i][c] = sum over d of x[i][d] * w[d][c], d ascending from +0.0.
void layer(const float (&x)[kBatch][kFeatures], const float (&w)[kFeatures][kUnits], Rows& out) {
  for (int i = 0; i < kBatch; ++i) {
    for (int c = 0; c < kUnits; ++c) {
      float s = 0.0f;
      for (int d = 0; d < kFeatures; ++d) s += x[i][d] * w[d][c];
      out.at[i][c] = s;
    }
  }
}

// g[d][c] = sum over i of x[i][d] * dout[i][c], i ascending from +0.0.
void weight_gradient(const float (&x)[kBatch][kFeatures], const Rows& dout, float (&g)[kFeatures][kUnits]) {
  for (int d = 0; d < kFeatures; ++d) {
    for (int c = 0; c < kUnits; ++c) {
      float s = 0.0f;
      for (int i = 0; i < kBatch; ++i) s += x[i][d] * dout.at[i][c];
      g[d][c] = s;
    }
  }
}

// The mean of 32 values: summed in index order from +0.0, then scaled.
float mean32(const float* v) {
  float s = 0.0f;
  for (int i = 0; i < kBatch; ++i) s += v[i];
  return s * kMeanOf32;
}

}  // namespace

std::vector<std::uint32_t> bits_of(const Parameters& p) {
  std::vector<std::uint32_t> bits;
  auto add = [&](const float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bits.push_back(bits::bits_of(v[i]));
  };
  add(&p.weights[0][0], kFeatures * kUnits);
  add(&p.weights_m1[0][0], kFeatures * kUnits);
  add(&p.weights_m2[0][0], kFeatures * kUnits);
  add(p.bias, kUnits);
  add(p.bias_m1, kUnits);
  add(p.bias_m2, kUnits);
  add(&p.value, 1);
  add(&p.value_m1, 1);
  add(&p.value_m2, 1);
  return bits;
}

std::uint64_t digest(const Parameters& p) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint32_t word : bits_of(p)) {
    for (int byte = 0; byte < 4; ++byte) {
      h ^= (word >> (8 * byte)) & 0xFFu;
      h *= 0x100000001B3u;
    }
  }
  return h;
}

std::string format(const StepReport& r) {
  char line[160];
  std::snprintf(line, sizeof line, "step %4" PRId32 "  loss %.6f (q %.6f, value %.6f)  decay %.6f  lr %.6f",
                r.step, r.loss, r.q_loss, r.value_loss, r.decay, r.learning_rate);
  std::string text = line;
  if (r.period_end) {
    std::snprintf(line, sizeof line, "\n  pass %.0f done: best loss %.6f at step %" PRId32, r.passes,
                  r.best_loss, r.best_step);
    text += line;
  }
  return text;
}

std::span<const std::string_view> Trainer::kernels() { return kKernels; }

Trainer::Trainer(Runtime& runtime, std::uint64_t seed) : rt_(runtime) {
  Random random(seed);

  // The world: features, and where each action leads. The features of
  // state s are row s of the 8 x 8 Hadamard matrix, each column with a
  // random sign: dense, and orthogonal, so every state is told apart.
  float column_sign[kFeatures];
  for (float& sign : column_sign) sign = random.below(2) == 0 ? kOne : -kOne;
  for (int s = 0; s < kStates; ++s) {
    for (int d = 0; d < kFeatures; ++d) {
      const bool odd = std::popcount(static_cast<unsigned>(s & d)) % 2 != 0;
      world_.features[s][d] = (odd ? -kFeatureScale : kFeatureScale) * column_sign[d];
    }
  }
  for (int s = 0; s < kStates; ++s) {
    for (int a = 0; a < kUnits; ++a) {
      world_.goal[s][a] = random.below(4) == 0;
      world_.next[s][a] = random.below(kStates);
      world_.reward[s][a] = random.symmetric() * float_of(0x3DCCCCCD) /* 0.1f */;
    }
  }

  // The memory: every state-action pair twice, shuffled.
  std::array<int, kMemory> order;
  for (int i = 0; i < kMemory; ++i) order[i] = i % (kStates * kUnits);
  for (int i = kMemory - 1; i > 0; --i) std::swap(order[i], order[random.below(i + 1)]);
  for (int i = 0; i < kMemory; ++i) {
    const int s = order[i] / kUnits, a = order[i] % kUnits;
    const bool goal = world_.goal[s][a];
    memory_.state[i] = s;
    memory_.action[i] = a;
    memory_.next[i] = goal ? s : world_.next[s][a];
    memory_.base[i] = goal ? kGoalMarker : world_.reward[s][a];
    memory_.reward[i] = goal ? kGoalReward : world_.reward[s][a];
  }
  float sum = 0.0f;
  for (float r : memory_.reward) sum += r;
  memory_.mean_reward = sum / static_cast<float>(kMemory);

  // The first parameters: small random weights, everything else zero.
  std::memset(&params_, 0, sizeof params_);
  for (auto& row : params_.weights) {
    for (float& w : row) w = random.symmetric() * float_of(0x3DCCCCCD) /* 0.1f */;
  }

  // The counters: the first step is step 1; no pass done, no loss seen.
  rt_.call(kp_one_1_args{.y = &scalars_.step});
  scalars_.beta1_power = kOne;
  scalars_.beta2_power = kOne;
  scalars_.passes = 0.0f;
  scalars_.best_loss = kInfinity;
  scalars_.best_step = 0;
}

// What a step computes on its way from the batch to the gradients.
struct Trainer::Work {
  // The batch, column by column, and the features of its states.
  alignas(16) std::int32_t state[kBatch], action[kBatch], next[kBatch];
  alignas(16) float base[kBatch];
  float x[kBatch][kFeatures], x_next[kBatch][kFeatures];
  // Forward.
  Rows q, q_next;
  alignas(16) float next_best[kBatch];
  // Loss terms and gradients.
  alignas(16) float weighted_gap[kBatch], gap_sq[kBatch];
  alignas(16) float bias_grad[kUnits];
  alignas(16) float weight_grad[kFeatures][kUnits];
  float value_grad;
};

StepReport Trainer::step() {
  StepReport report{};
  report.step = scalars_.step;
  Work w;
  load_batch(w);
  forward(w);
  loss_terms(w);
  backward(w);
  value_terms(w, report);
  const float learning_rate = schedule(report);
  advance_powers();
  update(w, learning_rate);
  track_best(report);
  count_passes(report);
  std::int32_t next_step;
  rt_.call(kp_inci_1_args{.x = &scalars_.step, .y = &next_step});
  scalars_.step = next_step;
  return report;
}

// The batch: the next 32 transitions of the memory, column by column.
void Trainer::load_batch(Work& w) {
  const int first = kBatch * ((scalars_.step - 1) % kBatches);
  rt_.call(kp_copy_32_args{.src = &memory_.state[first], .dst = w.state});
  rt_.call(kp_copy_32_args{.src = &memory_.action[first], .dst = w.action});
  rt_.call(kp_copy_32_args{.src = &memory_.next[first], .dst = w.next});
  rt_.call(kp_copy_32_args{.src = &memory_.base[first], .dst = w.base});
  for (int i = 0; i < kBatch; ++i) {
    std::memcpy(w.x[i], world_.features[w.state[i]], sizeof w.x[i]);
    std::memcpy(w.x_next[i], world_.features[w.next[i]], sizeof w.x_next[i]);
  }
}

// Forward: Q for the batch's states and for their next states.
void Trainer::forward(Work& w) {
  Rows z, z_next;
  layer(w.x, params_.weights, z);
  layer(w.x_next, params_.weights, z_next);
  rt_.call(kp_rowshift_32x40_args{.rows = z.at[0], .bias = params_.bias, .shifted = w.q.at[0]});
  rt_.call(kp_rowshift_32x40_args{.rows = z_next.at[0], .bias = params_.bias, .shifted = w.q_next.at[0]});
  rt_.call(kp_rowpeak_32x40_args{.matrix = w.q_next.at[0], .row_max = w.next_best});
}

// Loss terms: gap = Q[a] - (0.9 * best next Q + reward), or Q[a] - 1 at a goal.
void Trainer::loss_terms(Work& w) {
  alignas(16) float estimate[kBatch], weight[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    estimate[i] = w.q.at[i][w.action[i]];
    weight[i] = kGradWeight;
  }
  rt_.call(kp_gapsq_32a_args{.base = w.base,
                             .scaled = w.next_best,
                             .estimate = estimate,
                             .weight = weight,
                             .weighted_gap = w.weighted_gap,
                             .gap_sq = w.gap_sq});
}

// Backward: the gradient reaches only the unit of the action taken.
void Trainer::backward(Work& w) {
  Rows dout{};
  for (int i = 0; i < kBatch; ++i) dout.at[i][w.action[i]] = w.weighted_gap[i];
  rt_.call(kp_colsum_32x40_args{.out_grad = dout.at[0], .bias_grad = w.bias_grad});
  weight_gradient(w.x, dout, w.weight_grad);
}

// The one-element parameter: value = mean reward + 0.9 * value. The
// bootstrap term is a copy, as no buffer may fill two slots of one call.
// Then the step's loss: the Q loss plus the value's.
void Trainer::value_terms(Work& w, StepReport& report) {
  float value_copy, value_loss;
  rt_.call(kp_copy_1_args{.src = &params_.value, .dst = &value_copy});
  rt_.call(kp_gapsq_1_args{.estimate = &params_.value,
                           .base = &memory_.mean_reward,
                           .scaled = &value_copy,
                           .neg_double_gap = &w.value_grad,
                           .gap_sq = &value_loss});
  float q_loss = mean32(w.gap_sq);
  rt_.call(kp_plus_1_args{.a = &q_loss, .b = &value_loss, .y = &report.loss});
  report.q_loss = q_loss;
  report.value_loss = value_loss;
}

// The schedule: decay(0.0125 * step) scales the base rate.
float Trainer::schedule(StepReport& report) {
  float step_f, decay;
  rt_.call(kp_itof_1_args{.x = &scalars_.step, .y = &step_f});
  float schedule_at = step_f * kSchedulePace;
  rt_.call(kp_decay_1_args{.x = &schedule_at, .y = &decay});
  const float learning_rate = kBaseRate * decay;
  report.decay = decay;
  report.learning_rate = learning_rate;
  return learning_rate;
}

// Adam's bias corrections: the powers of the two rates at this step.
void Trainer::advance_powers() {
  float beta2_power;
  rt_.call(kp_scale_1_args{.x = &scalars_.beta2_power, .y = &beta2_power});
  scalars_.beta2_power = beta2_power;
  scalars_.beta1_power = scalars_.beta1_power * kBeta1;
}

// The updates, in place: bias, each row of the weights, then the value.
void Trainer::update(const Work& w, float learning_rate) {
  Parameters& p = params_;
  Scalars& s = scalars_;
  auto row = [&](float* param, float* moment1, float* moment2, const float* grad) {
    rt_.call(kp_momentstep_40_args{.param = param,
                                   .moment1 = moment1,
                                   .moment2 = moment2,
                                   .beta1_power = &s.beta1_power,
                                   .beta2_power = &s.beta2_power,
                                   .learning_rate = &learning_rate,
                                   .beta1 = &kBeta1,
                                   .beta2 = &kBeta2,
                                   .epsilon = &kEpsilon,
                                   .grad = grad});
  };
  row(p.bias, p.bias_m1, p.bias_m2, w.bias_grad);
  for (int d = 0; d < kFeatures; ++d) row(p.weights[d], p.weights_m1[d], p.weights_m2[d], w.weight_grad[d]);
  rt_.call(kp_momentstep_1_args{.param = &p.value,
                                .moment1 = &p.value_m1,
                                .moment2 = &p.value_m2,
                                .beta1_power = &s.beta1_power,
                                .beta2_power = &s.beta2_power,
                                .learning_rate = &learning_rate,
                                .beta1 = &kBeta1,
                                .beta2 = &kBeta2,
                                .epsilon = &kEpsilon,
                                .grad = &w.value_grad});
}

// The best loss so far and its step (a NaN loss never counts as lower).
// The candidates are copies of the compared values: one buffer never fills
// two slots of a call.
void Trainer::track_best(StepReport& report) {
  Scalars& s = scalars_;
  float loss_candidate, best_candidate, best_loss;
  std::int32_t best_step;
  rt_.call(kp_copy_1_args{.src = &report.loss, .dst = &loss_candidate});
  rt_.call(kp_copy_1_args{.src = &s.best_loss, .dst = &best_candidate});
  rt_.call(kp_pick_1_args{.a = &report.loss,
                          .b = &s.best_loss,
                          .if_less = &loss_candidate,
                          .if_not_less = &best_candidate,
                          .y = &best_loss});
  rt_.call(kp_pick_1_args{.a = &report.loss,
                          .b = &s.best_loss,
                          .if_less = &s.step,
                          .if_not_less = &s.best_step,
                          .y = &best_step});
  s.best_loss = best_loss;
  s.best_step = best_step;
  report.best_loss = best_loss;
  report.best_step = best_step;
}

// Every 20 steps one pass over the memory ends.
void Trainer::count_passes(StepReport& report) {
  std::uint8_t period_end;
  rt_.call(kp_period20_1_args{.x = &scalars_.step, .y = &period_end});
  if (period_end) {
    float passes;
    rt_.call(kp_incf_1_args{.x = &scalars_.passes, .y = &passes});
    scalars_.passes = passes;
  }
  report.period_end = period_end != 0;
  report.passes = scalars_.passes;
}

}  // namespace kp::train
