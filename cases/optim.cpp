#include <optional>

#include "cases.h"
#include "bits/bits.h"

namespace kp::cases {

using namespace bits;

namespace {

// The six scalars of a step.
struct Hyper {
  std::uint32_t beta1_power, beta2_power, learning_rate, beta1, beta2, epsilon;
};

constexpr std::uint32_t kPoint9 = 0x3F666666;    // 0.9f
constexpr std::uint32_t kPoint999 = 0x3F7FBE77;  // 0.999f
constexpr std::uint32_t kMilli = 0x3A83126F;     // 0.001f
constexpr std::uint32_t kEpsilon = 0x322BCC77;   // 1e-8f

// beta1 0.9, beta2 0.999 after one step, learning rate 0.001, epsilon 1e-8:
// one_minus_beta1 = 1 - 0.9f = 0x3DCCCCD0, one_minus_beta2 = 1 - 0.999f =
// 0x3A831200, step_size = 0x39A5CB17.
constexpr Hyper kRealistic = {kPoint9, kPoint999, kMilli, kPoint9, kPoint999, kEpsilon};
constexpr std::uint32_t kA = 0x3DCCCCD0, kNegA = 0xBDCCCCD0, kB = 0x3A831200;

Hyper with(Hyper h, std::uint32_t Hyper::*field, std::uint32_t bits) {
  h.*field = bits;
  return h;
}

using Bits = std::optional<std::uint32_t>;  // none: left to the model comparison

// One element's old values and what the step makes of them.
struct Element {
  std::uint32_t param, moment1, moment2, grad;
  Bits new_param, new_moment1, new_moment2;
};

constexpr std::uint32_t kPointOne = 0x3DCCCCCD;        // 0.1f
constexpr std::uint32_t kHundredth = 0x3C23D70A;       // 0.01f
constexpr std::uint32_t kFourHundredths = 0x3D23D70A;  // 0.04f
constexpr std::uint32_t kHalf = 0x3F000000;
constexpr std::uint32_t kNegHalf = 0xBF000000;
constexpr std::uint32_t kNegQuarter = 0xBE800000;
constexpr std::uint32_t kNegTwo = 0xC0000000;

// Two ordinary elements and their new values under kRealistic.
constexpr std::uint32_t kPlainM1 = 0x3E0F5C2A, kPlainM2 = 0x3C27C5A9;
constexpr std::uint32_t kOtherM1 = 0xBEF33333, kOtherM2 = 0x3D23EEA2;
constexpr Element kPlain = {kOne, kPointOne, kHundredth, kHalf, 0x3F7FE354, kPlainM1, kPlainM2};
constexpr Element kOther = {kNegTwo, kNegHalf, kFourHundredths, kNegQuarter, 0xBFFFE766, kOtherM1, kOtherM2};

// The same moments with the parameter left to `param`.
constexpr Element with_param(Element e, Bits param) {
  e.new_param = param;
  return e;
}

// Where momentstep_40 puts the elements of a case: both blocks of a pass,
// every lane, the first and the last pass.
constexpr std::size_t kPlaces[] = {0, 5, 10, 15, 20, 27, 34, 39};

// One case of momentstep_40 with every element in its place (the others
// stay zero), and one case of momentstep_1 per element.
void adam(std::vector<Case>& v, const std::string& what, const Hyper& h,
          std::initializer_list<Element> elements) {
  auto scalars = [&](Case c) {
    return c.fill("beta1_power", h.beta1_power)
        .fill("beta2_power", h.beta2_power)
        .fill("learning_rate", h.learning_rate)
        .fill("beta1", h.beta1)
        .fill("beta2", h.beta2)
        .fill("epsilon", h.epsilon);
  };
  auto place = [](Case& c, std::size_t i, const Element& e) {
    c.at("param", i, e.param).at("moment1", i, e.moment1).at("moment2", i, e.moment2);
    c.at("grad", i, e.grad);
    if (e.new_param) c.expect_at("param", i, *e.new_param);
    if (e.new_moment1) c.expect_at("moment1", i, *e.new_moment1);
    if (e.new_moment2) c.expect_at("moment2", i, *e.new_moment2);
  };
  Case wide = scalars(Case("momentstep_40", what));
  std::size_t j = 0;
  for (const Element& e : elements) {
    place(wide, kPlaces[j], e);
    Case one = scalars(Case("momentstep_1", what + " (element " + std::to_string(j) + ")"));
    place(one, 0, e);
    v.push_back(std::move(one));
    ++j;
  }
  v.push_back(std::move(wide));
}

}  // namespace

std::vector<Case> optim_cases() {
  std::vector<Case> v;
  adam(v, "an ordinary step", kRealistic, {kPlain, kOther});

  // 1 - beta1_power = 0, step_size = +inf: -inf for a positive new
  // moment1, +inf for a negative one, NaN (inf * 0) for a zero one; the
  // moments as usual.
  const Element kUp = {kOne, kPosZero, kPosZero, kOne, kNegInf, kA, kB};
  const Element kDown = {kOne, kPosZero, kPosZero, kNegOne, kInf, kNegA, kB};
  const Element kStill = {kOne, kPosZero, kPosZero, kPosZero, kAnyNan, kPosZero, kPosZero};
  adam(v, "beta1_power 1.0 makes the step size +inf", with(kRealistic, &Hyper::beta1_power, kOne),
       {kUp, kDown, kStill, with_param(kPlain, kNegInf)});
  adam(v, "both powers 1.0 make the step size 0/0: every param NaN",
       with(with(kRealistic, &Hyper::beta1_power, kOne), &Hyper::beta2_power, kOne),
       {with_param(kUp, kAnyNan), with_param(kDown, kAnyNan), with_param(kPlain, kAnyNan)});

  // step_size = 0: the update is a zero, so a finite nonzero param is
  // unchanged; -0 less a -0 update (negative moment) is +0.
  adam(v, "beta2_power 1.0 makes the step size 0: params unchanged",
       with(kRealistic, &Hyper::beta2_power, kOne),
       {{0x3FC00000, kPointOne, kHundredth, kHalf, 0x3FC00000, kPlainM1, kPlainM2},
        {0xC0100000, kNegHalf, kFourHundredths, kNegQuarter, 0xC0100000, kOtherM1, kOtherM2},
        {kMinSubnormal, kNegHalf, kFourHundredths, kNegQuarter, kMinSubnormal, {}, {}},
        {kThreeE38, kPointOne, kHundredth, kHalf, kThreeE38, {}, {}},
        {kNegZero, kNegHalf, kFourHundredths, kNegQuarter, kPosZero, {}, {}}});

  // epsilon 0 and a new moment2 of 0: the denominator is 0.
  adam(v, "epsilon 0 with a zero second moment: infinite or NaN param",
       with(kRealistic, &Hyper::epsilon, kPosZero),
       {{kOne, kOne, kPosZero, kPosZero, kNegInf, kPoint9, kPosZero},
        {kOne, kNegOne, kPosZero, kPosZero, kInf, 0xBF666666, kPosZero},
        {kOne, kPosZero, kPosZero, kPosZero, kAnyNan, kPosZero, kPosZero}});
  adam(v, "a positive epsilon leaves a zero-gradient, zero-moment param unchanged", kRealistic,
       {{kOne, kPosZero, kPosZero, kPosZero, kOne, kPosZero, kPosZero},
        {0xC0F00000, kPosZero, kPosZero, kNegZero, 0xC0F00000, kPosZero, kPosZero}});

  // Nothing is clamped: a negative new moment2 has a NaN square root.
  adam(v, "beta2 above 1 can make the second moment negative: NaN param",
       with(kRealistic, &Hyper::beta2, 0x3FC00000 /* 1.5 */),
       {{kOne, kPointOne, kPosZero, kHalf, kAnyNan, {}, 0xBE000000 /* -0.125 */}});
  adam(v, "a negative stored moment2: NaN param", kRealistic,
       {{kOne, kPointOne, kNegOne, kPosZero, kAnyNan, {}, 0xBF7FBE77 /* -0.999 */}, kPlain});
  adam(v, "beta2_power above 1: the step size NaN, every param NaN",
       with(kRealistic, &Hyper::beta2_power, 0x40000000 /* 2 */),
       {with_param(kPlain, kAnyNan), with_param(kOther, kAnyNan)});

  // A NaN in one element's own values stays in that element.
  adam(v, "a NaN in one element's values affects that element only", kRealistic,
       {{kOne, kPointOne, kHundredth, kQuietNan, kAnyNan, kAnyNan, kAnyNan},
        kPlain,
        {kOne, 0xFFC01234, kHundredth, kHalf, kAnyNan, kAnyNan, kPlainM2},
        kOther,
        {kOne, kPointOne, kSignalingNan, kHalf, kAnyNan, kPlainM1, kAnyNan},
        {0x7FC00001, kPointOne, kHundredth, kHalf, kAnyNan, kPlainM1, kPlainM2},
        kPlain,
        kOther});

  // A NaN scalar reaches every element it takes part in.
  const Bits nan = kAnyNan;
  adam(v, "NaN beta1: every moment1 and param NaN", with(kRealistic, &Hyper::beta1, kQuietNan),
       {{kOne, kPointOne, kHundredth, kHalf, nan, nan, kPlainM2},
        {kNegTwo, kNegHalf, kFourHundredths, kNegQuarter, nan, nan, kOtherM2}});
  adam(v, "NaN beta2: every moment2 and param NaN", with(kRealistic, &Hyper::beta2, 0xFFC00000),
       {{kOne, kPointOne, kHundredth, kHalf, nan, kPlainM1, nan},
        {kNegTwo, kNegHalf, kFourHundredths, kNegQuarter, nan, kOtherM1, nan}});
  for (auto [name, field] :
       {std::pair{"beta1_power", &Hyper::beta1_power}, std::pair{"beta2_power", &Hyper::beta2_power},
        std::pair{"learning_rate", &Hyper::learning_rate}, std::pair{"epsilon", &Hyper::epsilon}}) {
    adam(v, std::string("NaN ") + name + ": every param NaN, moments as usual",
         with(kRealistic, field, kSignalingNan), {with_param(kPlain, nan), with_param(kOther, nan)});
  }
  return v;
}

}  // namespace kp::cases
