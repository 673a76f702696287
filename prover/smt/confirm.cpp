#include "confirm.h"

#include "aim.h"
#include "cuts.h"
#include "draw.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kp::prover::smt {
namespace {

bool is_nan(std::uint64_t v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x007FFFFFu) != 0; }

// Whether two bits differ under the element's relation.
bool apart(std::uint64_t a, std::uint64_t b, bool open) {
  return a != b && !(open && is_nan(a) && is_nan(b));
}

std::vector<Leaf> leaves(const Terms& t, const Obligation& e) {
  std::vector<Leaf> out;
  std::unordered_set<TermId> seen;
  std::vector<TermId> stack{e.library, e.definition};
  while (!stack.empty()) {
    const TermId x = stack.back();
    stack.pop_back();
    if (x == 0 || !seen.insert(x).second) continue;
    const Node& n = t[x];
    if (n.op == Op::Input)
      out.push_back({static_cast<std::uint32_t>(n.k >> 32), static_cast<std::uint32_t>(n.k), n.width, ""});
    if (n.op == Op::Opaque) out.push_back({0, 0, n.width, "undefined"});
    if (n.op == Op::Const || n.op == Op::Input || n.op == Op::Opaque) continue;
    stack.insert(stack.end(), {n.a, n.b, n.c});
  }
  return out;
}

std::optional<Witness> trials(Terms& t, const Obligation& e, int count) {
  const std::vector<Leaf> in = leaves(t, e);
  std::mt19937_64 rng(e.slot * 1000003ull + e.element);
  for (int n = 0; n < count; ++n) {
    Witness w;
    w.element = {e.slot, e.element};
    // Three kinds of trial in turn: each element drawn on its own; every
    // element one value (a dropped +0.0 start shows only when all are
    // -0.0); every element a small integer or a far magnitude (a regrouped
    // sum rounds otherwise).
    const std::uint64_t fill = draw(rng, 32);
    static constexpr std::uint32_t kFar[] = {0x3F800000, 0x4B800000, 0xCB800000,
                                             0x40400000, 0xBF800000, 0x3F000000};
    for (const Leaf& l : in) {
      if (l.slot == 0) continue;  // an undefined value: evaluate refuses it
      const std::uint64_t v = n % 3 == 0   ? draw(rng, l.width)
                              : n % 3 == 1 ? fill
                                           : kFar[rng() % std::size(kFar)];
      w.inputs[{l.slot, l.element}] = l.width == 32 || l.width >= 64 ? v : v & ((1ull << l.width) - 1);
    }
    const LeafBits bits = [&](std::uint32_t s, std::uint32_t i) { return w.inputs.at({s, i}); };
    try {
      w.library = evaluate(t, e.library, bits);
      w.definition = evaluate(t, e.definition, bits);
    } catch (const std::domain_error&) {
      return std::nullopt;  // an undefined value: no trial shows anything
    } catch (const WorkBound&) {
      return std::nullopt;  // the proof's budget is spent: the solvers take the rest
    }
    if (apart(w.library, w.definition, e.nan_open)) {
      w.found_by = "trials";
      return w;
    }
  }
  return std::nullopt;
}

// A solver's model as a witness, its terms' bits evaluated on it.
std::optional<Witness> from_model(const Terms& t, const Obligation& e, const Query& q, const Result& r,
                                  Solver s) {
  Witness w;
  w.element = {e.slot, e.element};
  w.found_by = name(s);
  for (const Leaf& l : leaves(t, e)) w.undefined = w.undefined || l.slot == 0;
  for (std::size_t i = 0; i < q.inputs.size() && i < r.model.size(); ++i)
    w.inputs[{q.inputs[i].slot, q.inputs[i].element}] = r.model[i];
  const LeafBits bits = [&](std::uint32_t sl, std::uint32_t i) {
    auto it = w.inputs.find({sl, i});
    return it == w.inputs.end() ? 0 : it->second;
  };
  try {
    w.library = evaluate(t, e.library, bits);
    w.definition = evaluate(t, e.definition, bits);
  } catch (const std::domain_error&) {
  }
  return w;
}

void write_out(const std::filesystem::path& dir, const catalog::Kernel& k, const Obligation& e,
               const Query& q, const std::string& suffix) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file = std::string(k.name) + "." + std::string(k.slot(e.slot).name) + "." +
                           std::to_string(e.element) + suffix + ".smt2";
  std::ofstream(dir / file) << q.text;
}

std::string at(const catalog::Kernel& k, const Obligation& e) {
  const catalog::Slot& s = k.slot(e.slot);
  return std::string(s.name) + (s.count > 1 ? "[" + std::to_string(e.element) + "]" : "");
}

// One round: each asked solver's queries of the elements, written with the
// cuts it proved (identical ones asked once); answers[solver][element], and
// in `kept` the query each element was asked as.
// What is left of `total` ms begun at `start`: at least 1 (spent is spent,
// where 0 would be no bound).
unsigned left(unsigned total, std::chrono::steady_clock::time_point start) {
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<unsigned>(std::max<long long>(1, total - spent.count()));
}

// The text one solver's round holds: past it, the rest of the elements are
// not written, and unknown.
constexpr unsigned kKernelLimits = 3;  // the elements' time, per solver, in limits
constexpr std::size_t kAskBytes = std::size_t{256} << 20;
constexpr std::size_t kNotWritten = ~std::size_t{0};

using Answers = std::vector<std::vector<Result>>;
Answers ask(const RawTerms& raw, const std::vector<std::size_t>& elements, bool shared_free,
            const std::vector<Solver>& asked, const std::array<Cuts, 2>& cuts, const Options& opt,
            const Limits& lim, const catalog::Kernel& k, Confirmation& c,
            std::vector<std::vector<Query>>& kept) {
  const std::size_t n = std::max<std::size_t>(asked.size(), 1);  // none asked: only written out
  std::vector<std::vector<Query>> queries(n);
  std::vector<std::vector<std::size_t>> which(n);
  std::vector<std::string> first(opt.smt_out ? elements.size() : 0);
  std::unordered_set<std::size_t> distinct;  // the texts' hashes
  const std::string suffix = shared_free ? "" : ".full";
  for (std::size_t s = 0; s < n; ++s) {
    static const Cuts kNone;
    const Cuts& cut = asked.empty() ? kNone : cuts[static_cast<int>(asked[s])];
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < elements.size(); ++j) {
      if (bytes > kAskBytes) {
        which[s].push_back(kNotWritten);
        continue;
      }
      const Obligation& e = raw.elements[elements[j]];
      Query q = write(raw.terms, e, {}, shared_free, cut);
      // One file per element, and one more where a solver's cuts wrote it otherwise.
      if (opt.smt_out && (s == 0 || q.text != first[j]))
        write_out(*opt.smt_out, k, e, q, s == 0 ? suffix : suffix + "." + name(asked[s]));
      if (opt.smt_out && s == 0) first[j] = q.text;
      distinct.insert(std::hash<std::string>{}(q.text));
      auto [it, fresh] = seen.try_emplace(q.text, queries[s].size());
      bytes += q.text.size();  // written, if only to find it asked already
      if (fresh) queries[s].push_back(std::move(q));
      which[s].push_back(it->second);
    }
  }
  c.queries += distinct.size();
  Answers out(asked.size());
  kept.assign(asked.size(), {});
  if (asked.empty()) return out;
  std::vector<Work> work;
  for (std::size_t s = 0; s < asked.size(); ++s) {
    work.push_back({asked[s], {}});
    for (const Query& q : queries[s]) work.back().queries.push_back(&q);
  }
  const std::vector<Batch> batches = check(work, lim);
  const Result unwritten{Answer::unknown, "solver limit (the queries' size)", {}, 0};
  for (std::size_t s = 0; s < asked.size(); ++s) {
    SolverReport& rep = c.solver[static_cast<int>(asked[s])];
    rep.ms += batches[s].ms;
    rep.peak_kib = std::max(rep.peak_kib, batches[s].peak_kib);
    for (std::size_t j = 0; j < elements.size(); ++j) {
      const bool written = which[s][j] != kNotWritten;
      out[s].push_back(written ? batches[s].results[which[s][j]] : unwritten);
      kept[s].push_back(written ? queries[s][which[s][j]] : Query{});
    }
  }
  return out;
}

// Each asked solver's cut points, for the elements whose two sides are not
// already one term as written; their time and memory go to its report.
std::array<Cuts, 2> cut_points(const RawTerms& raw, const catalog::Kernel& k,
                               const std::vector<Solver>& asked, const Options& opt, Confirmation& c) {
  if (asked.empty()) return {};
  std::vector<Obligation> apart;
  const std::vector<bool> one = one_term(raw.terms, raw.elements);
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (!one[i]) apart.push_back(raw.elements[i]);
  }
  CutFigures fig;
  std::string out;
  if (opt.smt_out) {
    std::error_code ec;
    std::filesystem::create_directories(*opt.smt_out, ec);
    out = (*opt.smt_out / (std::string(k.name) + ".cut.")).string();
  }
  const std::array<Cuts, 2> cuts = find_cuts(raw.terms, apart, asked, opt.limits, fig, out);
  for (Solver s : asked) {
    const int k = static_cast<int>(s);
    c.solver[k].ms += fig.ms[k];
    c.solver[k].peak_kib = std::max(c.solver[k].peak_kib, fig.peak_kib[k]);
    c.solver[k].cuts = fig.proven[k];
    c.queries += fig.asked[k];
  }
  return cuts;
}

}  // namespace

Confirmation confirm(const catalog::Kernel& kernel, const std::filesystem::path& library, const Proof& proof,
                     const Options& opt) {
  Confirmation c;
  std::vector<Solver> asked;
  for (Solver s : kSolvers) {
    SolverReport& rep = c.solver[static_cast<int>(s)];
    const bool wanted = std::find(opt.solvers.begin(), opt.solvers.end(), s) != opt.solvers.end();
    rep.why = !built_with(s) ? "not built" : wanted ? "" : "not asked";
    if (wanted && built_with(s)) asked.push_back(s);
  }
  if (asked.empty() && !opt.smt_out) return c;
  RawTerms raw = raw_terms(kernel, library);  // not const: trials draw on its budget
  c.rewritten = raw.rewritten;
  if (!raw.why.empty()) {
    c.why = raw.why;
    for (Solver s : asked) c.solver[static_cast<int>(s)] = {Answer::unknown, raw.why, 0, 0};
    return c;
  }
  c.elements = raw.elements.size();
  // Testing first: an element our prover finds different gets trials.
  if (proof.verdict != Verdict::proven) {
    for (const Obligation& e : raw.elements) {
      if ((c.witness = trials(raw.terms, e, 4000)) || (c.witness = aimed_trials(raw.terms, e))) break;
    }
  }
  if (c.witness) {
    for (Solver s : asked) c.solver[static_cast<int>(s)].why = "a witness found by " + c.witness->found_by;
    asked.clear();
  }
  for (Solver s : asked) c.solver[static_cast<int>(s)].answer = Answer::confirmed;
  // Round one, shared sub-terms free; round two, whole, for the elements a
  // solver refuted in round one (where a refutation is a witness).
  std::vector<std::size_t> all(raw.elements.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::array<Cuts, 2> cuts = cut_points(raw, kernel, asked, opt, c);
  Limits lim = opt.limits;  // both rounds: a few limits in all, however many queries
  const auto start = std::chrono::steady_clock::now();
  lim.total_ms = kKernelLimits * lim.ms;
  std::vector<std::vector<Query>> first_q, second_q;
  const Answers first = ask(raw, all, true, asked, cuts, opt, lim, kernel, c, first_q);
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool refuted = false;
    for (std::size_t s = 0; s < asked.size(); ++s) refuted = refuted || first[s][i].answer == Answer::refuted;
    if (refuted || (opt.smt_out && asked.empty())) again.push_back(i);
  }
  lim.total_ms = left(kKernelLimits * opt.limits.ms, start);
  const Answers second = ask(raw, again, false, asked, cuts, opt, lim, kernel, c, second_q);
  for (std::size_t s = 0; s < asked.size(); ++s) {
    SolverReport& rep = c.solver[static_cast<int>(asked[s])];
    std::size_t j = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool redone = j < again.size() && again[j] == i;
      const Result& r = redone ? second[s][j] : first[s][i];
      const Obligation& e = raw.elements[i];
      if (r.answer == Answer::refuted && rep.answer != Answer::refuted) {
        rep.answer = Answer::refuted;
        rep.why = at(kernel, e);
        if (!c.witness) c.witness = from_model(raw.terms, e, second_q[s][j], r, asked[s]);
      } else if (r.answer != Answer::confirmed && rep.answer == Answer::confirmed) {
        rep.answer = Answer::unknown;
        rep.why = (r.why.empty() ? std::string("no answer") : r.why) + " at " + at(kernel, e);
      }
      if (redone) ++j;
    }
  }
  for (const Element& u : proof.undecided) {
    bool every = !asked.empty();
    for (std::size_t s = 0; s < asked.size(); ++s) {
      std::size_t j = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        const bool redone = j < again.size() && again[j] == i;
        if (raw.elements[i].slot == u.first && raw.elements[i].element == u.second)
          every = every && (redone ? second[s][j] : first[s][i]).answer == Answer::confirmed;
        if (redone) ++j;
      }
    }
    if (every) c.closed.push_back(u);
  }
  return c;
}

Together combine(const Proof& p, const Confirmation& c, const Options& opt) {
  std::vector<Solver> asked;
  for (Solver s : opt.solvers) {
    if (built_with(s)) asked.push_back(s);
  }
  if (asked.empty()) return {p.verdict, ""};
  if (c.witness) return {Verdict::differs, ""};  // still to be shown on the library
  bool all = true;
  std::string said;
  for (Solver s : asked) {
    const SolverReport& r = c.solver[static_cast<int>(s)];
    all = all && r.answer == Answer::confirmed;
    if (!said.empty()) said += "; ";
    said += std::string(name(s)) + " " + to_string(r.answer) + (r.why.empty() ? "" : " (" + r.why + ")");
  }
  switch (p.verdict) {
    case Verdict::proven:
      if (all) return {Verdict::proven, ""};
      return {Verdict::cannot_prove, "our prover proves it, but " + said};
    case Verdict::differs:
      if (all)
        return {Verdict::cannot_prove,
                "our prover finds it differs, but " + said + " (a bug: please report)"};
      return {Verdict::cannot_prove, "our prover finds it differs, but no input shows it: " + said};
    case Verdict::cannot_prove: {
      const bool closed = all && p.address == 0 && !p.undecided.empty() &&
                          p.undecided.size() == p.differing && c.closed.size() == p.undecided.size();
      const std::string n =
          std::to_string(c.closed.size()) + (c.closed.size() == 1 ? " element" : " elements");
      // Where our prover leaves an element undecided, the solvers are the
      // only ones to say it is equal: both must, so that one solver's bug
      // cannot make it "proven".
      if (closed && asked.size() == std::size(kSolvers))
        return {Verdict::proven, n + " proven by the solvers alone"};
      if (closed)
        return {Verdict::cannot_prove, n + " our prover leaves undecided, confirmed by " +
                                           name(asked.front()) + " alone: both solvers must confirm " +
                                           (c.closed.size() == 1 ? "it" : "them")};
      return {Verdict::cannot_prove, ""};
    }
  }
  return {p.verdict, ""};
}

}  // namespace kp::prover::smt
