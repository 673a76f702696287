#include "catalog.h"

#include <array>

namespace kp::catalog {
namespace {

using enum Role;
constexpr Type F = Type::f32, I = Type::i32, B = Type::boolean, W = Type::word;
constexpr bool A = true, U = false;  // 16-byte aligned, or any address
constexpr NanBits X = NanBits::exact;

constexpr Import kLogf{"logf", "GLIBC_2.27"};
constexpr Import kExpf{"expf", "GLIBC_2.27"};
constexpr Import kFmodf{"fmodf", "GLIBC_2.2.5"};

// clang-format off
constexpr Slot colsum_32x40[] = {
  {"out_grad", input, F, 1280, A}, {"bias_grad", output, F, 40, A}};
constexpr Slot colsum_32x128[] = {
  {"out_grad", input, F, 4096, A}, {"bias_grad", output, F, 128, A}};
constexpr Slot rowshift_32x40[] = {
  {"rows", input, F, 1280, A}, {"bias", input, F, 40, A}, {"shifted", output, F, 1280, A}};
constexpr Slot rowshift_1x40[] = {
  {"rows", input, F, 40, A}, {"bias", input, F, 40, A}, {"shifted", output, F, 40, A}};
constexpr Slot unitfold_128[] = {
  {"values", input, F, 128, A}, {"sums", output, F, 128, A, X}};
constexpr Slot unitfold_40[] = {
  {"values", input, F, 40, A}, {"sums", output, F, 40, A, X}};
constexpr Slot unitfold_1[] = {
  {"values", input, F, 1, U}, {"sums", output, F, 1, U, X}};
constexpr Slot dot_40[] = {
  {"lhs", input, F, 40, A}, {"rhs", input, F, 40, A}, {"dot", output, F, 1, U}};
constexpr Slot rowpeak_32x40[] = {
  {"matrix", input, F, 1280, A}, {"row_max", output, F, 32, U, X}};
constexpr Slot gapsq_32a[] = {
  {"base", input, F, 32, A}, {"scaled", input, F, 32, A},
  {"estimate", input, F, 32, A}, {"weight", input, F, 32, A},
  {"weighted_gap", output, F, 32, A}, {"gap_sq", output, F, 32, A}};
constexpr Slot gapsq_32b[] = {
  {"scaled", input, F, 32, A}, {"weight", input, F, 32, A},
  {"estimate", input, F, 32, A}, {"base", input, F, 32, A},
  {"weighted_gap", output, F, 32, A}, {"gap_sq", output, F, 32, A}};
constexpr Slot centerscale_40[] = {
  {"shift", input, F, 1, U}, {"multiplier", input, F, 40, A},
  {"source", input, F, 40, A}, {"result", output, F, 40, A}};
constexpr Slot lnscore_1[] = {
  {"log_arg", input, F, 1, U}, {"scaled", input, F, 1, U},
  {"base", input, F, 1, U}, {"estimate", input, F, 1, U},
  {"recip_term", output, F, 1, U}, {"log_term", output, F, 1, U}};
constexpr Slot gapsq_1[] = {
  {"estimate", input, F, 1, U}, {"base", input, F, 1, U}, {"scaled", input, F, 1, U},
  {"neg_double_gap", output, F, 1, U}, {"gap_sq", output, F, 1, U}};
constexpr Slot momentstep_40[] = {
  {"param", inplace, F, 40, A}, {"moment1", inplace, F, 40, A}, {"moment2", inplace, F, 40, A},
  {"beta1_power", input, F, 1, U}, {"beta2_power", input, F, 1, U},
  {"learning_rate", input, F, 1, U}, {"beta1", input, F, 1, U},
  {"beta2", input, F, 1, U}, {"epsilon", input, F, 1, U}, {"grad", input, F, 40, A}};
constexpr Slot momentstep_1[] = {
  {"param", inplace, F, 1, U}, {"moment1", inplace, F, 1, U}, {"moment2", inplace, F, 1, U},
  {"beta1_power", input, F, 1, U}, {"beta2_power", input, F, 1, U},
  {"learning_rate", input, F, 1, U}, {"beta1", input, F, 1, U},
  {"beta2", input, F, 1, U}, {"epsilon", input, F, 1, U}, {"grad", input, F, 1, U}};
constexpr Slot copy_144[] = {{"src", input, W, 144, A}, {"dst", output, W, 144, A, X}};
constexpr Slot copy_32[] = {{"src", input, W, 32, A}, {"dst", output, W, 32, A, X}};
constexpr Slot copy_1[] = {{"src", input, W, 1, U}, {"dst", output, W, 1, U, X}};
constexpr Slot f32_to_f32[] = {{"x", input, F, 1, U}, {"y", output, F, 1, U}};
constexpr Slot plus_1[] = {{"a", input, F, 1, U}, {"b", input, F, 1, U}, {"y", output, F, 1, U}};
constexpr Slot inci_1[] = {{"x", input, I, 1, U}, {"y", output, I, 1, U}};
constexpr Slot period20_1[] = {{"x", input, I, 1, U}, {"y", output, B, 1, U}};
constexpr Slot pick_1[] = {
  {"a", input, F, 1, U}, {"b", input, F, 1, U},
  {"if_less", input, W, 1, U}, {"if_not_less", input, W, 1, U}, {"y", output, W, 1, U, X}};
constexpr Slot roundtrip_1[] = {
  {"x", input, I, 1, U}, {"y_float", output, F, 1, U}, {"y_int", output, I, 1, U}};
constexpr Slot below3_1[] = {{"x", input, F, 1, U}, {"y", output, B, 1, U}};
constexpr Slot itof_1[] = {{"x", input, I, 1, U}, {"y", output, F, 1, U}};
constexpr Slot ftoi_1[] = {{"x", input, F, 1, U}, {"y", output, I, 1, U}};
constexpr Slot invert_1[] = {{"x", input, B, 1, U}, {"y", output, B, 1, U}};
constexpr Slot one_1[] = {{"y", output, I, 1, U}};

constexpr std::array kKernels = {
  Kernel{"colsum_32x40", "bias", colsum_32x40},
  Kernel{"colsum_32x128", "bias", colsum_32x128},
  Kernel{"rowshift_32x40", "bias", rowshift_32x40},
  Kernel{"rowshift_1x40", "bias", rowshift_1x40},
  Kernel{"unitfold_128", "reduce", unitfold_128},
  Kernel{"unitfold_40", "reduce", unitfold_40},
  Kernel{"unitfold_1", "reduce", unitfold_1},
  Kernel{"dot_40", "reduce", dot_40},
  Kernel{"rowpeak_32x40", "reduce", rowpeak_32x40},
  Kernel{"gapsq_32a", "loss", gapsq_32a},
  Kernel{"gapsq_32b", "loss", gapsq_32b},
  Kernel{"centerscale_40", "loss", centerscale_40},
  Kernel{"lnscore_1", "loss", lnscore_1, &kLogf},
  Kernel{"gapsq_1", "loss", gapsq_1},
  Kernel{"momentstep_40", "optim", momentstep_40},
  Kernel{"momentstep_1", "optim", momentstep_1},
  Kernel{"copy_144", "move", copy_144},
  Kernel{"copy_32", "move", copy_32},
  Kernel{"copy_1", "move", copy_1},
  Kernel{"decay_1", "scalar", f32_to_f32, &kExpf},
  Kernel{"scale_1", "scalar", f32_to_f32},
  Kernel{"incf_1", "scalar", f32_to_f32},
  Kernel{"plus_1", "scalar", plus_1},
  Kernel{"zerominus_1", "scalar", f32_to_f32},
  Kernel{"inci_1", "scalar", inci_1},
  Kernel{"period20_1", "scalar", period20_1, &kFmodf},
  Kernel{"pick_1", "scalar", pick_1},
  Kernel{"roundtrip_1", "scalar", roundtrip_1},
  Kernel{"below3_1", "scalar", below3_1},
  Kernel{"itof_1", "scalar", itof_1},
  Kernel{"ftoi_1", "scalar", ftoi_1},
  Kernel{"invert_1", "scalar", invert_1},
  Kernel{"one_1", "scalar", one_1},
};
// clang-format on

}  // namespace

std::size_t Kernel::find_slot(std::string_view slot_name) const {
  for (std::size_t k = 1; k <= arity(); ++k) {
    if (slot(k).name == slot_name) return k;
  }
  return 0;
}

std::span<const Kernel> kernels() { return kKernels; }

const Kernel* find(std::string_view name) {
  for (const Kernel& k : kKernels) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string_view to_string(Role r) {
  switch (r) {
    case input: return "input";
    case output: return "output";
    case inplace: return "in-place";
  }
  return "?";
}

std::string_view to_string(Type t) {
  switch (t) {
    case Type::f32: return "float32";
    case Type::i32: return "int32";
    case Type::boolean: return "bool";
    case Type::word: return "any32";
  }
  return "?";
}

}  // namespace kp::catalog
