#include "prove.h"

#include <map>
#include <unordered_set>

#include "exec.h"
#include "image.h"
#include "models/definitions.h"
#include "term.h"

namespace kp::prover {
namespace {

// The term context of the definitions: each scalar is a term in the
// thread's table; each put records an output element.
struct TermContext {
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
  friend P operator>(V a, V b) { return {T().flt(b.t, a.t)}; }
  friend P operator==(V a, V b) { return {T().feq(a.t, b.t)}; }

  using F = V;
  using I = V;
  using W = V;
  using B = V;

  std::map<std::pair<std::uint32_t, std::uint32_t>, TermId> outputs;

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
  static P is_zero(V x) { return {T().ieq(x.t, T().constant(0, 8))}; }
};
thread_local Terms* TermContext::terms = nullptr;

std::size_t count_calls(const Terms& t,
                        const std::map<std::pair<std::uint32_t, std::uint32_t>, TermId>& outs) {
  std::unordered_set<TermId> seen, calls;
  std::vector<TermId> stack;
  for (const auto& [key, v] : outs) stack.push_back(v);
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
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

Proof prove(const catalog::Kernel& kernel, const std::filesystem::path& library, bool explain) {
  Proof proof;
  Terms terms;
  const LeafName leaf = [&](std::uint32_t slot, std::uint32_t element) {
    if (slot == 0 || slot > kernel.arity()) return std::string("?");
    const catalog::Slot& s = kernel.slot(slot);
    return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(element) + "]" : "");
  };

  // The definition's terms.
  TermContext model;
  TermContext::terms = &terms;
  bool defined = false;
  for (const auto& d : models::def::kDefinitions<TermContext>) {
    if (d.kernel == kernel.name) {
      d.run(model);
      defined = true;
    }
  }
  TermContext::terms = nullptr;
  if (!defined) {
    proof.why = "no definition of " + std::string(kernel.name);
    return proof;
  }

  const Loaded loaded = load_image(library, kernel);
  if (!loaded.image) {
    proof.why = loaded.error;
    return proof;
  }
  proof.entry = loaded.image->entry;
  const Run run = execute(*loaded.image, kernel, terms);
  proof.instructions = run.instructions;
  proof.paths = run.paths;
  if (!run.complete) {
    proof.address = run.stop.address;
    proof.instruction = run.stop.instruction;
    proof.why = run.stop.why;
    proof.terms = terms.size();
    return proof;
  }
  const std::size_t model_calls = count_calls(terms, model.outputs);
  if (run.calls != model_calls) {
    proof.why = "makes " + std::to_string(run.calls) + " maths calls where the definition makes " +
                std::to_string(model_calls);
    return proof;
  }

  bool first_explained = false;
  for (std::uint32_t k = 1; k <= kernel.arity(); ++k) {
    const catalog::Slot& s = kernel.slot(k);
    if (!s.written()) continue;
    const bool open = s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
    for (std::uint32_t i = 0; i < s.count; ++i) {
      auto mit = model.outputs.find({k, i});
      const TermId want = mit != model.outputs.end()
                              ? mit->second
                              : terms.input(k, i, static_cast<int>(s.element_size() * 8));
      const TermId got = commute(terms, run.outputs.at({k, i}), open);
      const TermId w = commute(terms, want, open);
      bool undecided = false;
      const bool same = equal(terms, got, w, &undecided);
      ++proof.elements;
      const bool show_this = explain && ((!same && proof.differing == 0) || !first_explained);
      if (show_this) {
        first_explained = true;
        proof.explain_element = leaf(k, i);
        proof.explain_machine = show(terms, got, leaf, 20000);
        proof.explain_model = show(terms, w, leaf, 20000);
      }
      if (same) continue;
      if (undecided) proof.undecided.push_back({k, i});  // for the solvers
      if (undecided && proof.differing == 0 && proof.why.empty()) {
        proof.why = terms.visited() > kMaxVisits
                        ? "more than " + std::to_string(kMaxVisits) + " term nodes rebuilt deciding " +
                              leaf(k, i) + " by cases (work bound)"
                        : "too many comparisons to decide " + leaf(k, i) + " by cases";
      }
      if (proof.differing++ == 0) {
        proof.slot = k;
        proof.element = i;
        const auto [a, b] = first_difference(terms, got, w, open);
        proof.machine_part = show(terms, a, leaf, 400);
        proof.model_part = show(terms, b, leaf, 400);
      }
    }
  }
  proof.terms = terms.size();
  if (proof.differing == 0) {
    proof.verdict = Verdict::proven;
  } else {
    proof.verdict = proof.why.empty() ? Verdict::differs : Verdict::cannot_prove;
  }
  return proof;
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
  const Run run = execute(*loaded.image, kernel, out.terms);
  if (!run.complete) {
    if (raw) {  // the terms as built with the rules, and that said
      RawTerms built = raw_terms(kernel, library, false);
      built.rewritten = "the run without rewriting stopped (" + run.stop.why + ")";
      return built;
    }
    out.why = run.stop.why;
    return out;
  }
  for (std::uint32_t k = 1; k <= kernel.arity(); ++k) {
    const catalog::Slot& s = kernel.slot(k);
    if (!s.written()) continue;
    const bool open = s.type == catalog::Type::f32 && s.nan == catalog::NanBits::open;
    for (std::uint32_t i = 0; i < s.count; ++i) {
      auto mit = model.outputs.find({k, i});
      const TermId want = mit != model.outputs.end()
                              ? mit->second
                              : out.terms.input(k, i, static_cast<int>(s.element_size() * 8));
      out.elements.push_back({k, i, run.outputs.at({k, i}), want, open});
    }
  }
  return out;
}

}  // namespace kp::prover
