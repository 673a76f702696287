#include "verify.h"

#include <unistd.h>

#include <sstream>

#include "cases/cases.h"
#include "checker/child.h"
#include "checker/compare.h"
#include "checker/contract.h"
#include "host/host.h"
#include "models/models.h"

namespace kp::kpack {

std::string_view to_string(Stage stage) {
  switch (stage) {
    case Stage::contract: return "contract";
    case Stage::cases: return "cases";
    case Stage::random: return "random";
    case Stage::golden: return "golden";
  }
  return "?";
}

std::optional<Stage> stage_named(std::string_view name) {
  for (Stage s : kStages) {
    if (to_string(s) == name) return s;
  }
  return std::nullopt;
}

bool KernelResult::passed() const {
  if (!present || !error.empty()) return false;
  for (const StageResult& s : stages) {
    if (!s.ok()) return false;
  }
  return true;
}

namespace {

// Outputs hold garbage before every call, so that a kernel that leaves an
// element unwritten shows it.
void prefill_outputs(host::Frame& f) {
  const catalog::Kernel& k = f.kernel();
  for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
    if (k.slot(slot).role == catalog::Role::output) f.fill(slot, 0x7FA5A5A5u);
  }
}

void contract_stage(const catalog::Kernel& k, const VerifyOptions& o, StageResult& r) {
  r.ran = true;
  for (const checker::Finding& f : checker::run_checks(o.dir, k)) {
    ++r.total;
    if (f.passed) {
      ++r.passed;
    } else if (!r.failure) {
      r.failure = Failure{std::string(checker::to_string(f.check)), f.detail, "", {}, {}, 0, 0};
    }
  }
}

Failure mismatch_failure(std::string what, const checker::Mismatch& m, const host::Frame& inputs) {
  return Failure{std::move(what), m.text, checker::describe_inputs(inputs), m.slot, m.index,
                 m.expected, m.actual};
}

// The element behind the first miss of an edge case, in the order that
// Case::check looks: whole-slot expectations, then single elements.
void locate(const cases::Case& c, const host::Frame& f, Failure& failure) {
  auto missed = [&](std::size_t slot, std::size_t i, std::uint32_t want) {
    const std::uint32_t got = f.get(slot, i);
    const bool ok = want == cases::kAnyNan && c.kernel->slot(slot).type != catalog::Type::boolean
                        ? checker::is_nan(got)
                        : want == got;
    if (ok) return false;
    failure.slot = slot;
    failure.index = i;
    failure.expected = want;
    failure.actual = got;
    return true;
  };
  for (const cases::Case::Fill& e : c.expect_all) {
    for (std::size_t i = 0; i < c.kernel->slot(e.slot).count; ++i) {
      if (missed(e.slot, i, e.bits)) return;
    }
  }
  for (const cases::Case::Element& e : c.expect) {
    if (missed(e.slot, e.index, e.bits)) return;
  }
}

void cases_stage(const catalog::Kernel& k, kernel_entry entry, const ProgressFn& progress,
                 StageResult& r) {
  r.ran = true;
  const std::vector<cases::Case> table = cases::for_kernel(k.name);
  for (const cases::Case& c : table) {
    if (progress) progress(k.name, Stage::cases, r.total, table.size());
    ++r.total;
    host::Frame inputs(k), f(k);
    c.apply(inputs);
    f.copy_inputs_from(inputs);
    prefill_outputs(f);
    const kernel_status status = f.call(entry);
    std::optional<std::string> miss = c.check(f);
    if (!miss && status != 0) miss = "returned " + std::to_string(status) + ", not 0";
    if (!miss) {
      ++r.passed;
    } else if (!r.failure) {
      r.failure = Failure{"\"" + c.what + "\"", *miss, checker::describe_inputs(inputs), {}, {}, 0, 0};
      locate(c, f, *r.failure);
    }
  }
  if (table.empty()) r.note = "no edge cases";
}

void random_stage(const catalog::Kernel& k, std::size_t index, kernel_entry entry,
                  const VerifyOptions& o, const ProgressFn& progress, StageResult& r) {
  const kernel_entry model = models::find(k.name);
  r.ran = true;
  if (model == nullptr) {
    r.failure = Failure{"model", "no reference model for " + std::string(k.name), "", {}, {}, 0, 0};
    return;
  }
  constexpr double kSpecialRates[] = {0.0, 0.05, 0.3, 1.0};
  checker::Rng rng(o.seed * 1000003u + index);
  const std::size_t step = std::max<std::size_t>(1, o.trials / 100);
  for (std::size_t t = 0; t < o.trials; ++t) {
    if (progress && t % step == 0) progress(k.name, Stage::random, t, o.trials);
    const double rate = kSpecialRates[t % std::size(kSpecialRates)];
    host::Frame inputs(k);
    checker::fill_random(inputs, rng, rate);
    ++r.total;
    if (auto m = checker::differ(entry, model, inputs)) {
      char what[96];
      std::snprintf(what, sizeof what, "trial %zu (seed 0x%llX, special rate %g)", t + 1,
                    static_cast<unsigned long long>(o.seed), rate);
      r.failure = mismatch_failure(what, *m, inputs);
      return;
    }
    ++r.passed;
  }
}

void golden_stage(const catalog::Kernel& k, kernel_entry entry, const VerifyOptions& o,
                  const ProgressFn& progress, StageResult& r) {
  r.ran = true;
  std::size_t mine = 0;
  for (const GoldenCase& g : o.golden) mine += g.kernel == &k;
  for (const GoldenCase& g : o.golden) {
    if (g.kernel != &k) continue;
    if (progress) progress(k.name, Stage::golden, r.total, mine);
    ++r.total;
    host::Frame inputs(k), f(k);
    g.apply(inputs);
    f.copy_inputs_from(inputs);
    prefill_outputs(f);
    const kernel_status status = f.call(entry);
    const std::optional<GoldenCase::Miss> miss = g.check(f);
    if (!miss && status == 0) {
      ++r.passed;
    } else if (!r.failure) {
      r.failure = Failure{"line " + std::to_string(g.line) + ", " + g.label,
                          miss ? miss->text : "returned " + std::to_string(status) + ", not 0",
                          checker::describe_inputs(inputs), {}, {}, 0, 0};
      if (miss) {
        r.failure->slot = miss->slot;
        r.failure->index = miss->index;
        r.failure->expected = miss->expected;
        r.failure->actual = miss->actual;
      }
    }
  }
  if (r.total == 0) r.note = "no golden vectors";
}

// The stages that call the kernel, in this process.
KernelResult call_stages(const catalog::Kernel& k, std::size_t index, const VerifyOptions& o,
                         const ProgressFn& progress, int fd) {
  KernelResult result;
  result.name = k.name;
  result.present = true;
  auto mark = [&](Stage s) {
    const std::string line = "stage " + std::string(to_string(s)) + "\n";
    if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) {
      // The parent is gone; carry on, nobody reads the result.
    }
  };
  try {
    const host::Library lib = host::Library::open(o.dir, k);
    if (o.run[1]) {
      mark(Stage::cases);
      cases_stage(k, lib.entry(), progress, result.stage(Stage::cases));
    }
    if (o.run[2]) {
      mark(Stage::random);
      random_stage(k, index, lib.entry(), o, progress, result.stage(Stage::random));
    }
    if (o.run[3]) {
      mark(Stage::golden);
      golden_stage(k, lib.entry(), o, progress, result.stage(Stage::golden));
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

std::size_t index_of(const catalog::Kernel& k) {
  return static_cast<std::size_t>(&k - catalog::kernels().data()) + 1;
}

}  // namespace

KernelResult verify_kernel(const catalog::Kernel& k, const VerifyOptions& o,
                           const ProgressFn& progress) {
  KernelResult result;
  result.name = k.name;
  result.present = std::filesystem::exists(o.dir / k.library());
  if (!result.present) return result;

  if (o.run[0]) {
    if (progress) progress(k.name, Stage::contract, 0, 1);
    contract_stage(k, o, result.stage(Stage::contract));
  }
  if (!o.run[1] && !o.run[2] && !o.run[3]) return result;

  checker::ChildEnd end;
  try {
    end = checker::run_child(
        [&](int fd) {
          const KernelResult child = call_stages(k, index_of(k), o, progress, fd);
          const std::string line = "result " + to_json(child).dump() + "\n";
          checker::write_all(fd, line.data(), line.size());
        },
        o.timeout_seconds);  // a kernel that never returns ends at the alarm
  } catch (const host::Error& e) {
    result.error = e.what();
    return result;
  }

  std::string last_stage = "loading";
  std::istringstream lines(end.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stage ", 0) == 0) {
      last_stage = line.substr(6);
    } else if (line.rfind("result ", 0) == 0) {
      KernelResult child = from_json(nlohmann::ordered_json::parse(line.substr(7)));
      for (Stage s : {Stage::cases, Stage::random, Stage::golden}) result.stage(s) = child.stage(s);
      result.error = child.error;
      return result;
    }
  }
  const std::string how = checker::describe_status(end.status, o.timeout_seconds);
  if (const std::optional<Stage> s = stage_named(last_stage)) {
    StageResult& sr = result.stage(*s);
    sr.ran = true;
    sr.failure = Failure{"crash", how + " during the " + last_stage + " stage", "", {}, {}, 0, 0};
  } else {
    result.error = how + " while loading";
  }
  return result;
}

nlohmann::ordered_json to_json(const KernelResult& r) {
  nlohmann::ordered_json j;
  j["kernel"] = r.name;
  j["present"] = r.present;
  j["passed"] = r.passed();
  if (!r.error.empty()) j["error"] = r.error;
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    nlohmann::ordered_json js;
    js["ran"] = sr.ran;
    js["passed"] = sr.passed;
    js["total"] = sr.total;
    if (!sr.note.empty()) js["note"] = sr.note;
    if (sr.failure) {
      const Failure& f = *sr.failure;
      nlohmann::ordered_json jf{{"what", f.what}, {"text", f.text}, {"inputs", f.inputs}};
      if (f.slot) {
        jf["slot"] = *f.slot;
        jf["index"] = *f.index;
        jf["expected"] = f.expected;
        jf["actual"] = f.actual;
      }
      js["failure"] = jf;
    }
    stages[std::string(to_string(s))] = js;
  }
  j["stages"] = stages;
  return j;
}

KernelResult from_json(const nlohmann::ordered_json& j) {
  KernelResult r;
  r.name = j.at("kernel").get<std::string>();
  r.present = j.at("present").get<bool>();
  r.error = j.value("error", "");
  for (Stage s : kStages) {
    const nlohmann::ordered_json& js = j.at("stages").at(std::string(to_string(s)));
    StageResult& sr = r.stage(s);
    sr.ran = js.at("ran").get<bool>();
    sr.passed = js.at("passed").get<std::size_t>();
    sr.total = js.at("total").get<std::size_t>();
    sr.note = js.value("note", "");
    if (js.contains("failure")) {
      const nlohmann::ordered_json& jf = js["failure"];
      Failure f;
      f.what = jf.at("what").get<std::string>();
      f.text = jf.at("text").get<std::string>();
      f.inputs = jf.at("inputs").get<std::string>();
      if (jf.contains("slot")) {
        f.slot = jf["slot"].get<std::size_t>();
        f.index = jf["index"].get<std::size_t>();
        f.expected = jf["expected"].get<std::uint32_t>();
        f.actual = jf["actual"].get<std::uint32_t>();
      }
      sr.failure = f;
    }
  }
  return r;
}

}  // namespace kp::kpack
