// cvc5: the query's text read into cvc5's C++ API. The reader knows the
// subset of SMT-LIB that query.cpp writes (declare-fun, define-fun of
// constants, assert, check-sat and the operations below) and refuses
// anything else, so both solvers check the same text.
#include "solvers.h"

#include <cctype>

#ifdef KERNELPACK_WITH_CVC5
#include <cvc5/cvc5.h>

#include <map>
#include <memory>
#include <stdexcept>
#endif

namespace kp::prover::smt {

#ifdef KERNELPACK_WITH_CVC5

namespace {

// One parsed expression: an atom has its text and no list, a list has an empty atom. The empty
// list () has neither, which is how a declare-fun without arguments reads.
struct Sexp {
  std::string atom;  // empty for a list
  std::vector<Sexp> list;
};

// Reads one expression starting at i and leaves i just after it, so the caller can go on from
// there. Nested lists recurse; atoms end at white space or a parenthesis. Text that runs out
// before the expression is complete throws.
Sexp read(const std::string& s, std::size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size()) throw std::runtime_error("cvc5 reader: unexpected end");
  Sexp e;
  if (s[i] == '(') {
    ++i;
    for (;;) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i >= s.size()) throw std::runtime_error("cvc5 reader: unclosed list");
      if (s[i] == ')') {
        ++i;
        return e;
      }
      e.list.push_back(read(s, i));
    }
  }
  // A list takes its own closing parenthesis in the loop above, so one met here closes nothing.
  // Without this check it would come back as an empty atom with i not moved.
  if (s[i] == ')') throw std::runtime_error("cvc5 reader: unexpected )");
  const std::size_t j = i;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '(' && s[i] != ')') ++i;
  e.atom = s.substr(j, i - j);
  return e;
}

// Operators written as a plain name. Those with indices, such as extract, go through indexed()
// instead.
const std::map<std::string, cvc5::Kind>& kinds() {
  using K = cvc5::Kind;
  static const std::map<std::string, K> k = {
      {"=", K::EQUAL},
      {"not", K::NOT},
      {"and", K::AND},
      {"or", K::OR},
      {"xor", K::XOR},
      {"ite", K::ITE},
      {"bvand", K::BITVECTOR_AND},
      {"bvor", K::BITVECTOR_OR},
      {"bvxor", K::BITVECTOR_XOR},
      {"bvadd", K::BITVECTOR_ADD},
      {"bvsub", K::BITVECTOR_SUB},
      {"bvmul", K::BITVECTOR_MULT},
      {"bvshl", K::BITVECTOR_SHL},
      {"bvlshr", K::BITVECTOR_LSHR},
      {"bvashr", K::BITVECTOR_ASHR},
      {"bvult", K::BITVECTOR_ULT},
      {"bvslt", K::BITVECTOR_SLT},
      {"fp.add", K::FLOATINGPOINT_ADD},
      {"fp.sub", K::FLOATINGPOINT_SUB},
      {"fp.mul", K::FLOATINGPOINT_MULT},
      {"fp.div", K::FLOATINGPOINT_DIV},
      {"fp.sqrt", K::FLOATINGPOINT_SQRT},
      {"fp.lt", K::FLOATINGPOINT_LT},
      {"fp.leq", K::FLOATINGPOINT_LEQ},
      {"fp.eq", K::FLOATINGPOINT_EQ},
      {"fp.isNaN", K::FLOATINGPOINT_IS_NAN},
      {"fp.neg", K::FLOATINGPOINT_NEG},
  };
  return k;
}

class Reader {
 public:
  explicit Reader(cvc5::Solver& s) : s_(s) {}

  cvc5::Sort sort(const Sexp& e) {
    if (e.atom == "Bool") return s_.getBooleanSort();
    // 8 exponent bits and 24 significand bits, the hidden one counted: the same 8 24 that
    // query.cpp writes in to_fp.
    if (e.atom == "Float32") return s_.mkFloatingPointSort(8, 24);
    if (e.list.size() == 3 && e.list[0].atom == "_" && e.list[1].atom == "BitVec")
      return s_.mkBitVectorSort(static_cast<std::uint32_t>(std::stoul(e.list[2].atom)));
    throw std::runtime_error("cvc5 reader: unknown sort");
  }

  cvc5::Term atom(const std::string& a) {
    if (a == "true" || a == "false") return s_.mkBoolean(a == "true");
    if (a == "RNE") return s_.mkRoundingMode(cvc5::RoundingMode::ROUND_NEAREST_TIES_TO_EVEN);
    if (a == "RTZ") return s_.mkRoundingMode(cvc5::RoundingMode::ROUND_TOWARD_ZERO);
    // The width comes from the number of digits, so leading zeros count: #x00400000 has 8 digits
    // and is 32 bits wide.
    if (a.size() > 2 && a[0] == '#' && a[1] == 'x')
      return s_.mkBitVector(static_cast<std::uint32_t>(4 * (a.size() - 2)), a.substr(2), 16);
    if (a.size() > 2 && a[0] == '#' && a[1] == 'b')
      return s_.mkBitVector(static_cast<std::uint32_t>(a.size() - 2), a.substr(2), 2);
    // Names resolve only to what an earlier command declared or defined, so the text must
    // introduce each term before its first use.
    auto it = names_.find(a);
    if (it == names_.end()) throw std::runtime_error("cvc5 reader: unknown name " + a.substr(0, 40));
    return it->second;
  }

  // (_ name i ...) applied to args.
  cvc5::Term indexed(const Sexp& f, const std::vector<cvc5::Term>& args) {
    using K = cvc5::Kind;
    // For ((_ extract 30 23) x), f is the inner list: the name is extract, the indices are 30 and
    // 23, and args holds x.
    const std::string& n = f.list.at(1).atom;
    std::vector<std::uint32_t> idx;
    for (std::size_t i = 2; i < f.list.size(); ++i)
      idx.push_back(static_cast<std::uint32_t>(std::stoul(f.list[i].atom)));
    // to_fp has two meanings, told apart by the number of arguments. One argument is a bit pattern
    // read as a float; two are a rounding mode and a signed integer to convert. The 32-bit value 1
    // is thus the smallest subnormal in the first form and 1.0 in the second.
    K k;
    if (n == "extract")
      k = K::BITVECTOR_EXTRACT;
    else if (n == "zero_extend")
      k = K::BITVECTOR_ZERO_EXTEND;
    else if (n == "sign_extend")
      k = K::BITVECTOR_SIGN_EXTEND;
    else if (n == "fp.to_sbv")
      k = K::FLOATINGPOINT_TO_SBV;
    else if (n == "to_fp" && args.size() == 1)
      k = K::FLOATINGPOINT_TO_FP_FROM_IEEE_BV;
    else if (n == "to_fp" && args.size() == 2)
      k = K::FLOATINGPOINT_TO_FP_FROM_SBV;
    else
      throw std::runtime_error("cvc5 reader: unknown indexed operator " + n.substr(0, 40));
    return s_.mkTerm(s_.mkOp(k, idx), args);
  }

  cvc5::Term term(const Sexp& e) {
    if (e.list.empty()) return atom(e.atom);
    const Sexp& f = e.list[0];
    // A decimal constant such as (_ bv0 23), value 0 in 23 bits. It is caught before the arguments
    // are read, because its parts are not terms and would be refused as unknown names.
    if (f.atom == "_" && e.list.size() == 3 && e.list[1].atom.rfind("bv", 0) == 0)
      return s_.mkBitVector(static_cast<std::uint32_t>(std::stoul(e.list[2].atom)), e.list[1].atom.substr(2),
                            10);
    std::vector<cvc5::Term> args;
    for (std::size_t i = 1; i < e.list.size(); ++i) args.push_back(term(e.list[i]));
    if (!f.list.empty()) return indexed(f, args);
    if (auto it = kinds().find(f.atom); it != kinds().end()) return s_.mkTerm(it->second, args);
    // Neither indexed nor built in, so it must be a function the text declared, as query.cpp does
    // for calls. cvc5 takes the function itself as the first child of the application.
    auto fn = names_.find(f.atom);
    if (fn == names_.end()) throw std::runtime_error("cvc5 reader: unknown operator " + f.atom.substr(0, 40));
    args.insert(args.begin(), fn->second);
    return s_.mkTerm(cvc5::Kind::APPLY_UF, args);
  }

  // Runs the commands; returns check-sat's result.
  cvc5::Result run(const std::string& text) {
    std::size_t i = 0;
    cvc5::Result result;
    for (;;) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      const Sexp c = read(text, i);
      const std::string& cmd = c.list.at(0).atom;
      if (cmd == "set-logic") {
        s_.setLogic(c.list.at(1).atom);
      } else if (cmd == "declare-fun") {
        std::vector<cvc5::Sort> dom;
        for (const Sexp& d : c.list.at(2).list) dom.push_back(sort(d));
        const cvc5::Sort range = sort(c.list.at(3));
        // Without arguments the name is a plain constant of the range sort, since a cvc5 function
        // sort needs at least one argument.
        names_[c.list[1].atom] =
            s_.mkConst(dom.empty() ? range : s_.mkFunctionSort(dom, range), c.list[1].atom);
      } else if (cmd == "define-fun" && c.list.at(2).list.empty()) {
        // The name is bound to the body's term itself, so later uses share that term and the
        // solver gets no separate definition. The body is item 4, after the command, name, empty
        // argument list and sort.
        names_[c.list[1].atom] = term(c.list.at(4));
      } else if (cmd == "assert") {
        s_.assertFormula(term(c.list.at(1)));
      } else if (cmd == "check-sat") {
        result = s_.checkSat();
      } else {
        throw std::runtime_error("cvc5 reader: unknown command " + cmd.substr(0, 40));
      }
    }
    return result;
  }

  cvc5::Term name(const std::string& n) { return atom(n); }

 private:
  cvc5::Solver& s_;
  std::map<std::string, cvc5::Term> names_;
};

}  // namespace

bool built_with_cvc5() { return true; }
std::string cvc5_version() {
  cvc5::Solver s;
  return "cvc5 " + s.getVersion();
}

// Each query gets a solver of its own, so no assertion or name carries over from another. Errors
// from the reader are not caught here and reach the caller.
Result run_cvc5(const Query& q, const Limits& lim) {
  cvc5::Solver s;
  // Both options are set before the text runs, because its check-sat is executed inside run(): the
  // model could not be read afterwards otherwise, and the time limit, in milliseconds, would come
  // too late.
  s.setOption("produce-models", "true");
  s.setOption("tlimit-per", std::to_string(lim.ms));
  Reader reader(s);
  Result r;
  const cvc5::Result said = reader.run(q.text);
  // The query asserts that the two sides differ, so unsat means no input tells them apart.
  if (said.isUnsat()) {
    r.answer = Answer::confirmed;
  } else if (said.isSat()) {
    r.answer = Answer::refuted;
    // One value per leaf, in the order of q.inputs, so a model entry is matched to its input by
    // position. The value passes through binary digits: "101" becomes 5.
    for (const Leaf& l : q.inputs) {
      r.model.push_back(std::stoull(s.getValue(reader.name(l.name)).getBitVectorValue(2), nullptr, 2));
    }
  } else {
    r.answer = Answer::unknown;
    // Running out of time, resources or memory gets one common reason; any other unknown keeps
    // cvc5's own wording.
    const std::string why = said.getUnknownExplanation() == cvc5::UnknownExplanation::TIMEOUT ||
                                    said.getUnknownExplanation() == cvc5::UnknownExplanation::RESOURCEOUT ||
                                    said.getUnknownExplanation() == cvc5::UnknownExplanation::MEMOUT
                                ? "solver limit"
                                : "cvc5: " + said.toString();
    r.why = why;
  }
  return r;
}

#else

bool built_with_cvc5() { return false; }
std::string cvc5_version() { return "cvc5 not built"; }
// The same signature as the real one, so callers need no conditional of their own; the answer is
// not_run, not unknown, as no query was tried.
Result run_cvc5(const Query&, const Limits&) { return {Answer::not_run, "not built with cvc5", {}, 0}; }

#endif

}  // namespace kp::prover::smt
