#include "prove.h"

#include <bit>
#include <map>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "text/text.h"

#include "exec.h"
#include "image.h"
#include "models/definitions.h"
#include "term.h"

namespace kp::prover {
namespace {

// The term context of the definitions: each scalar is a term in the
// thread's table; each put records an output element.
struct TermContext {
  // The operators on V carry nothing but term ids, so they reach the table through this pointer.
  // It must be set before a definition runs.
  static thread_local Terms* terms;
  static Terms& T() { return *terms; }

  struct V {
    TermId t;
    friend V operator+(V a, V b) { return {T().fadd(a.t, b.t)}; }
    friend V operator-(V a, V b) { return {T().fsub(a.t, b.t)}; }
    friend V operator*(V a, V b) { return {T().fmul(a.t, b.t)}; }
    friend V operator/(V a, V b) { return {T().fdiv(a.t, b.t)}; }
    friend V operator-(V a) { return {T().fneg(a.t)}; }
  };
  struct P {
    TermId t;
  };
  friend P operator<(V a, V b) { return {T().flt(a.t, b.t)}; }
  // Built as b < a, so both directions share one operation and match the swapped comparison that
  // case splitting constructs.
  friend P operator>(V a, V b) { return {T().flt(b.t, a.t)}; }
  friend P operator==(V a, V b) { return {T().feq(a.t, b.t)}; }

  using F = V;
  using I = V;
  using W = V;
  using B = V;

  std::map<std::pair<std::uint32_t, std::uint32_t>, TermId> outputs;

  // An element already put reads back as the stored term, otherwise as the kernel's input. After
  // put_f(2, 0, v), f(2, 0) gives v.
  V get(int k, int i, int width) {
    auto it = outputs.find({k, i});
    if (it != outputs.end()) return {it->second};
    return {T().input(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i), width)};
  }
  V f(int k, int i) { return get(k, i, 32); }
  V i(int k, int i) { return get(k, i, 32); }
  V w(int k, int i) { return get(k, i, 32); }
  V b(int k, int i) { return get(k, i, 8); }
  void put(int k, int i, TermId t) {
    outputs[{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i)}] = t;
  }
  void put_f(int k, int i, V v) { put(k, i, v.t); }
  void put_i(int k, int i, V v) { put(k, i, v.t); }
  void put_w(int k, int i, V v) { put(k, i, v.t); }
  // A predicate is one bit wide but the output element is a byte, so it is widened to an 8-bit 1
  // or 0.
  void put_b(int k, int i, P p) { put(k, i, T().select(p.t, T().constant(1, 8), T().constant(0, 8))); }

  static V k(std::uint32_t bits) { return {T().f32(bits)}; }
  static V ki(std::int32_t v) { return {T().constant(static_cast<std::uint32_t>(v), 32)}; }
  static V sqrt(V x) { return {T().fsqrt(x.t)}; }
  static V exp(V x) { return {T().call(call_index("expf"), x.t)}; }
  static V log(V x) { return {T().call(call_index("logf"), x.t)}; }
  static V fmod(V x, V y) { return {T().call(call_index("fmodf"), x.t, y.t)}; }
  static V select(P p, V a, V b) { return {T().select(p.t, a.t, b.t)}; }
  static V to_float(V x) { return {T().itof(x.t)}; }
  static V to_int(V x) { return {T().ftoi(x.t)}; }
  static V inc(V x) { return {T().add(x.t, T().constant(1, 32))}; }
  // The zero is 8 bits wide, to match values read with b().
  static P is_zero(V x) { return {T().ieq(x.t, T().constant(0, 8))}; }
};
thread_local Terms* TermContext::terms = nullptr;

// Counts distinct call terms reachable from the outputs. A call shared by two outputs is one node
// and counts once.
std::size_t count_calls(const Terms& t,
                        const std::map<std::pair<std::uint32_t, std::uint32_t>, TermId>& outs) {
  std::unordered_set<TermId> seen, calls;
  std::vector<TermId> stack;
  for (const auto& [key, v] : outs) stack.push_back(v);
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
    // Id 0 stands for an absent operand.
    if (x == 0 || !seen.insert(x).second) continue;
    const Node& n = t[x];
    if (n.op == Op::Call) calls.insert(x);
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) continue;
    stack.push_back(n.a);
    stack.push_back(n.b);
    stack.push_back(n.c);
  }
  return calls.size();
}

}  // namespace

const char* to_string(Verdict v) {
  switch (v) {
    case Verdict::proven: return "proven";
    case Verdict::differs: return "differs";
    case Verdict::cannot_prove: return "cannot prove";
  }
  return "?";
}

namespace {

// Values a witness tries: zeros, ones, the extremes, infinities, NaNs of
// both signs and payloads, a subnormal, and some integers.
constexpr std::uint32_t kTrial[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x00000001, 0x807FFFFF,
                                    0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
                                    0x7F800001, 0x40400000, 0x4F000000, 0xCF000000, 2,          0xFFFFFFFF};
constexpr int kTrials = 256;       // inputs tried for each element
constexpr int kWitnessed = 8;      // elements tried, at most
constexpr std::size_t kShown = 6;  // inputs named in the witness

// The input `trial` gives the element (slot, element) of `width` bits;
// past kTrials, the trials at compared values (below) draw the others so.
std::uint64_t trial_value(int trial, std::uint32_t slot, std::uint32_t element, int width) {
  std::uint64_t h = (std::uint64_t(trial) << 40) ^ (std::uint64_t(slot) << 32) ^ element;
  h = (h ^ (h >> 31)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  std::uint64_t v;
  const std::uint64_t sign = (h >> 63) << 31, mantissa = (h >> 8) & 0x7FFFFF;
  switch (trial % 6) {
    case 0: v = kTrial[(trial / 6) % std::size(kTrial)]; break;  // every input alike
    case 1: v = kTrial[h % std::size(kTrial)]; break;
    case 2: v = static_cast<std::uint32_t>(h >> 16); break;
    case 3:
      v = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<int>(h % 2001) - 1000) / 8);
      break;
    case 4: v = sign | (120 + (h >> 40) % 16) << 23 | mantissa; break;  // rounding shows
    default:                                                            // NaNs of every payload, and others
      v = h % 2 ? sign | 0x7F800000 | (mantissa ? mantissa : 1) : kTrial[(h >> 1) % std::size(kTrial)];
      break;
  }
  return width == 8 ? v & 1 : v;  // a bool is 0 or 1
}

// An input for which the library's term and the definition's give other
// bits (where the NaN bits are open, not both NaNs): the values of the
// inputs they read, or "" when none of the trials shows one.
// Values the terms compare an input with (x == c, x < c, c < x): an input
// that differs only there is tried at c and beside it. At most kCompared.
using Key = std::pair<std::uint32_t, std::uint32_t>;
std::vector<std::pair<Key, std::uint64_t>> compared(Terms& terms, TermId a, TermId b) {
  constexpr std::size_t kCompared = 32;
  std::vector<std::pair<Key, std::uint64_t>> out;
  std::vector<TermId> stack{a, b};
  std::unordered_set<TermId> seen;
  while (!stack.empty() && out.size() < kCompared) {
    const TermId x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.insert(x).second) continue;
    terms.spend();
    const Node& n = terms[x];
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) continue;
    const bool atom = n.op == Op::IEq || n.op == Op::IUlt || n.op == Op::ISlt || n.op == Op::FEq ||
                      n.op == Op::FLt || n.op == Op::FLe;
    if (atom) {
      for (const auto& [in, k] : {std::pair{n.a, n.b}, std::pair{n.b, n.a}}) {
        if (terms[in].op != Op::Input || !terms.is_const(k)) continue;
        const Key key{static_cast<std::uint32_t>(terms[in].k >> 32), static_cast<std::uint32_t>(terms[in].k)};
        for (const std::uint64_t d : {0ull, 1ull, ~0ull}) out.push_back({key, terms.value(k) + d});
      }
    }
    stack.insert(stack.end(), {n.a, n.b, n.c});
  }
  return out;
}

std::string witness(Terms& terms, const catalog::Kernel& kernel, TermId machine, TermId model, bool open,
                    const LeafName& name) {
  const auto near = compared(terms, machine, model);
  const int trials = kTrials + static_cast<int>(near.size());
  for (int trial = 0; trial < trials; ++trial) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> read;
    const LeafBits leaf = [&](std::uint32_t slot, std::uint32_t element) {
      if (slot == kOpaqueLeaf) return read[{slot, element}] = trial_value(trial, slot, element, 64);
      if (slot & kAddressLeaf) {  // where the host put a region: page-aligned, in the lower half
        return read[{slot, element}] = (trial_value(trial, slot, 0, 64) & 0x00007FFFFFFFF000ull) | 0x10000;
      }
      const int width =
          slot >= 1 && slot <= kernel.arity() ? 8 * static_cast<int>(kernel.slot(slot).element_size()) : 32;
      std::uint64_t v = trial_value(trial, slot, element, width);
      if (trial >= kTrials && near[static_cast<std::size_t>(trial - kTrials)].first == Key{slot, element}) {
        v = near[static_cast<std::size_t>(trial - kTrials)].second;
        v = width == 8 ? v & 1 : v & 0xFFFFFFFFu;  // a bool is 0 or 1
      }
      return read[{slot, element}] = v;
    };
    // Values nothing is known of (what the caller left in a register or a
    // buffer, where the host put two buffers) are given values too, as a
    // caller or a host may.
    const std::uint64_t a = evaluate(terms, machine, leaf, true);
    const std::uint64_t b = evaluate(terms, model, leaf, true);
    const auto nan = [](std::uint64_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; };
    if (a == b || (open && nan(a) && nan(b))) continue;
    std::string out;
    std::size_t shown = 0;
    for (const auto& [key, v] : read) {
      if (shown++ == kShown) {
        out += ", ...";
        break;
      }
      const std::string what =
          key.first == kOpaqueLeaf ? "undefined#" + std::to_string(key.second) : name(key.first, key.second);
      out += (out.empty() ? "" : ", ") + what + " = " + text::hex(v);
    }
    return out;
  }
  return "";
}

// The definition's terms of the kernel's outputs, or false when it has none.
bool define(const catalog::Kernel& kernel, Terms& terms, TermContext& model) {
  TermContext::terms = &terms;
  bool defined = false;
  for (const auto& d : models::def::kDefinitions<TermContext>) {
    if (d.kernel == kernel.name) {
      d.run(model);
      defined = true;
    }
  }
  TermContext::terms = nullptr;
  return defined;
}

// One output element compared, and noted in the proof.
struct Compare {
  Compare(Terms& t, const catalog::Kernel& k, Proof& p, const LeafName& l, bool e)
      : terms(t), kernel(k), proof(p), leaf(l), explain(e) {}
  Terms& terms;
  const catalog::Kernel& kernel;
  Proof& proof;
  const LeafName& leaf;
  bool explain;
  CommuteMemo memo;
  bool first_explained = false;
  int witnessed = 0;
  std::string undecided;  // why the first element that is neither equal nor shown to differ is not

  void element(std::uint32_t k, std::uint32_t i, TermId machine, TermId model, bool open) {
    const TermId got = commute(terms, machine, open, memo);
    const TermId want = commute(terms, model, open, memo);
    bool cases = false;
    const bool same = equal(terms, got, want, &cases);
    ++proof.elements;
    if (explain && ((!same && proof.differing == 0) || !first_explained)) {
      first_explained = true;
      proof.explain_element = leaf(k, i);
      proof.explain_machine = show(terms, got, leaf, 20000);
      proof.explain_model = show(terms, want, leaf, 20000);
    }
    if (same) return;
    ++proof.differing;
    // "differs" only with an input that shows it.
    std::string shown;
    if (proof.witness.empty() && witnessed < kWitnessed) {
      ++witnessed;
      shown = witness(terms, kernel, machine, model, open, leaf);
    }
    if (!shown.empty() || (proof.witness.empty() && undecided.empty())) {
      proof.slot = k;
      proof.element = i;
      const auto [a, b] = first_difference(terms, got, want, open);
      proof.machine_part = show(terms, a, leaf, 400);
      proof.model_part = show(terms, b, leaf, 400);
    }
    if (shown.empty()) proof.undecided.push_back({k, i});  // for the solvers
    if (!shown.empty()) {
      proof.witness = shown;
    } else if (undecided.empty()) {
      // The two sub-terms are the proof's own fields (machine_part,
      // model_part); the report puts them after this.
      undecided = cases ? "too many comparisons to decide " + leaf(k, i) + " by cases"
                        : "cannot tell whether " + leaf(k, i) + " differs (no input tried shows it)";
    }
  }
};

}  // namespace

namespace {

// Each written element of the kernel, with the library's term for it and
// the definition's (an element the definition leaves as it was is its
// input), and whether its NaN bits are open; in slot and element order.
template <class Fn>
void each_output(const catalog::Kernel& kernel, Terms& terms, const TermContext& model, const Run& run,
                 Fn&& fn) {
  for (std::uint32_t k = 1; k <= kernel.arity(); ++k) {
    const catalog::Slot& s = kernel.slot(k);
    if (!s.written()) continue;
    const bool open = s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
    for (std::uint32_t i = 0; i < s.count; ++i) {
      auto mit = model.outputs.find({k, i});
      const TermId want = mit != model.outputs.end()
                              ? mit->second
                              : terms.input(k, i, static_cast<int>(s.element_size() * 8));
      fn(k, i, run.outputs.at({k, i}), want, open);
    }
  }
}

Proof prove_loaded(const catalog::Kernel& kernel, const Loaded& loaded, bool explain) {
  Proof proof;
  Terms terms;
  const LeafName leaf = [&](std::uint32_t slot, std::uint32_t element) {
    if (slot & kAddressLeaf) return "address#" + std::to_string(slot & ~kAddressLeaf);
    if (slot == 0 || slot > kernel.arity()) return std::string("?");
    const catalog::Slot& s = kernel.slot(slot);
    return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
  };
  TermContext model;
  if (!define(kernel, terms, model)) {
    proof.why = "no definition of " + std::string(kernel.name);
    return proof;
  }
  if (!loaded.image) {
    proof.why = loaded.error;
    return proof;
  }
  proof.entry = loaded.image->entry;
  try {
    const Run run = execute(*loaded.image, kernel, terms);
    proof.instructions = run.instructions;
    proof.paths = run.paths;
    proof.terms = terms.size();
    proof.work = terms.work();
    if (!run.complete) {
      proof.address = run.stop.address;
      proof.instruction = run.stop.instruction;
      proof.why = run.stop.why;
      return proof;
    }
    if (const std::size_t calls = count_calls(terms, model.outputs); run.calls != calls) {
      proof.why = "makes " + std::to_string(run.calls) + " maths calls where the definition makes " +
                  std::to_string(calls);
      return proof;
    }
    Compare compare(terms, kernel, proof, leaf, explain);
    each_output(kernel, terms, model, run,
                [&](std::uint32_t k, std::uint32_t i, TermId got, TermId want, bool open) {
                  compare.element(k, i, got, want, open);
                });
    proof.terms = terms.size();
    proof.work = terms.work();
    proof.verdict = proof.differing == 0     ? Verdict::proven
                    : !proof.witness.empty() ? Verdict::differs
                                             : Verdict::cannot_prove;
    if (proof.verdict == Verdict::cannot_prove) proof.why = compare.undecided;
  } catch (const WorkBound& bound) {
    Proof stopped;
    stopped.entry = proof.entry;
    stopped.instructions = proof.instructions;
    stopped.paths = proof.paths;
    proof = std::move(stopped);
    proof.why = bound.why + ", at " + std::to_string(terms.work()) + " steps and " +
                std::to_string(terms.size()) + " terms";
    proof.terms = terms.size();
    proof.work = terms.work();
  }
  return proof;
}

}  // namespace

Proof prove(const catalog::Kernel& kernel, const std::filesystem::path& library, bool explain) {
  return prove_loaded(kernel, load_image(library, kernel), explain);
}

Proof prove(const catalog::Kernel& kernel, std::span<const std::uint8_t> library, bool explain) {
  return prove_loaded(kernel, load_image(std::vector<std::uint8_t>(library.begin(), library.end()), kernel),
                      explain);
}

RawTerms raw_terms(const catalog::Kernel& kernel, const std::filesystem::path& library, bool raw) {
  RawTerms out;
  out.terms.set_raw(raw);
  TermContext model;
  TermContext::terms = &out.terms;
  for (const auto& d : models::def::kDefinitions<TermContext>) {
    if (d.kernel == kernel.name) d.run(model);
  }
  TermContext::terms = nullptr;
  const Loaded loaded = load_image(library, kernel);
  if (!loaded.image) {
    out.why = loaded.error;
    return out;
  }
  Run run;
  try {
    run = execute(*loaded.image, kernel, out.terms);
  } catch (const WorkBound& bound) {
    out.why = bound.why;
    return out;
  }
  if (!run.complete) {
    // Without the rules a path they find infeasible is followed, and a
    // contract check may stop there (pick_1 reads a candidate it does not
    // choose): then the terms as built with the rules, and that said. Any
    // other stop (a bound on depth, work or paths, which a library can
    // reach without the rules alone) is no reason to give the solvers our
    // rewriting's terms: they cannot check it.
    if (raw && run.stop.why.rfind("contract: ", 0) == 0) {
      RawTerms built = raw_terms(kernel, library, false);
      built.rewritten = "the run without rewriting stopped (" + run.stop.why + ")";
      return built;
    }
    out.why = raw ? "the run without rewriting stopped: " + run.stop.why : run.stop.why;
    return out;
  }
  each_output(kernel, out.terms, model, run,
              [&](std::uint32_t k, std::uint32_t i, TermId got, TermId want, bool open) {
                out.elements.push_back({k, i, got, want, open});
              });
  return out;
}

}  // namespace kp::prover
