// kpack: list the pack's kernels, verify any folder of kernel libraries
// against the pack's definition, call one kernel by hand, and write the
// golden vectors.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "catalog/catalog.h"
#include "checker/bits.h"
#include "golden.h"
#include "host/host.h"
#include "paths.h"
#include "prove.h"
#include "values.h"
#include "verify.h"

namespace kp::kpack {
namespace {

int fail(const std::string& command, const std::string& why, int code = 2) {
  std::cerr << "kpack " << command << ": " << why << '\n';
  return code;
}

// ---- list ------------------------------------------------------------------

int list(const std::optional<std::filesystem::path>& dir) {
  std::size_t present = 0;
  for (const catalog::Kernel& k : catalog::kernels()) {
    std::cout << k.name;
    if (k.import) std::cout << "  (calls " << k.import->symbol << "@" << k.import->version << ")";
    if (dir) {
      const bool here = std::filesystem::exists(*dir / k.library());
      present += here;
      std::cout << "  " << (here ? "present" : "MISSING");
    }
    std::cout << '\n';
    for (std::size_t slot = 1; slot <= k.arity(); ++slot) {
      const catalog::Slot& s = k.slot(slot);
      char line[160];
      std::snprintf(line, sizeof line, "  %2zu %-14.*s %-8.*s %-7.*s %5u  %-9s%s\n", slot,
                    int(s.name.size()), s.name.data(), int(catalog::to_string(s.role).size()),
                    catalog::to_string(s.role).data(), int(catalog::to_string(s.type).size()),
                    catalog::to_string(s.type).data(), s.count, s.aligned ? "aligned" : "any",
                    s.written() && s.type != catalog::Type::boolean && s.type != catalog::Type::i32
                        ? (s.nan == catalog::NanBits::exact ? "NaN bits exact" : "NaN bits open")
                        : "");
      std::cout << line;
    }
  }
  if (dir) {
    std::cout << present << " of " << catalog::kernels().size() << " kernel libraries in "
              << dir->string() << '\n';
  }
  return 0;
}

// ---- verify ----------------------------------------------------------------

struct VerifyArgs {
  std::optional<std::filesystem::path> dir;
  std::size_t trials = 1000;
  std::optional<std::string> golden;
  std::vector<std::string> only;
  std::vector<std::string> skip;
  std::uint64_t seed = 0x6B706B76u;
  unsigned timeout = 600;
  bool json = false;
};

std::string cell(const StageResult& r, Stage s) {
  if (!r.ran) return "-";
  if (r.failure && r.failure->what == "crash") return "CRASH";
  if (r.failure && r.total == 0) return r.failure->what == "model" ? "no model" : "FAIL";
  if (r.failure && s == Stage::random) return "FAIL at " + std::to_string(r.total);
  if (r.total == 0) return "none";
  return std::to_string(r.passed) + "/" + std::to_string(r.total) + (r.failure ? " FAIL" : "");
}

void print_row(const KernelResult& r) {
  char line[200];
  if (!r.present) {
    std::snprintf(line, sizeof line, "%-16s %s\n", r.name.c_str(), "MISSING");
    std::cout << line;
    return;
  }
  std::snprintf(line, sizeof line, "%-16s", r.name.c_str());
  std::cout << line;
  for (Stage s : kStages) {
    std::snprintf(line, sizeof line, " %-13s", cell(r.stage(s), s).c_str());
    std::cout << line;
  }
  std::cout << ' ' << (r.passed() ? "pass" : "FAIL") << '\n';
  if (!r.error.empty()) std::cout << "    " << r.error << '\n';
  for (Stage s : kStages) {
    const StageResult& sr = r.stage(s);
    if (!sr.failure) continue;
    std::cout << "    " << to_string(s) << ": ";
    if (sr.failure->what != "crash") std::cout << sr.failure->what << ": ";
    std::cout << sr.failure->text << '\n';
    if (!sr.failure->inputs.empty()) {
      std::cout << "      inputs:\n";
      std::istringstream in(sr.failure->inputs);
      for (std::string l; std::getline(in, l);) std::cout << "      " << l << '\n';
    }
  }
}

int verify(const VerifyArgs& a) {
  VerifyOptions o;
  o.dir = a.dir ? *a.dir : default_plugin_dir();
  o.trials = a.trials;
  o.seed = a.seed;
  o.timeout_seconds = a.timeout;
  for (const std::string& name : a.skip) {
    const std::optional<Stage> s = stage_named(name);
    if (!s) return fail("verify", "no stage '" + name + "' to skip (stages: contract, cases, random, golden)");
    o.run[static_cast<std::size_t>(*s)] = false;
  }
  std::vector<const catalog::Kernel*> kernels;
  for (const std::string& name : a.only) {
    const catalog::Kernel* k = catalog::find(name);
    if (k == nullptr) return fail("verify", "unknown kernel '" + name + "'");
    kernels.push_back(k);
  }
  if (kernels.empty()) {
    for (const catalog::Kernel& k : catalog::kernels()) kernels.push_back(&k);
  }
  if (!std::filesystem::is_directory(o.dir)) {
    return fail("verify", "no kernel folder " + o.dir.string(), 1);
  }
  std::string golden_file;
  if (o.run[3]) {
    golden_file = a.golden ? *a.golden : default_golden_file().string();
    try {
      o.golden = read_golden_file(golden_file);
    } catch (const GoldenError& e) {
      return fail("verify", e.what(), 1);
    }
  }

  const bool tty = ::isatty(STDERR_FILENO);
  std::size_t at = 0;
  std::string last;
  const ProgressFn progress = [&](std::string_view kernel, Stage stage, std::size_t done,
                                  std::size_t total) {
    if (tty) {
      std::fprintf(stderr, "\r\033[K[%2zu/%zu] %.*s: %.*s %zu/%zu", at, kernels.size(),
                   int(kernel.size()), kernel.data(), int(to_string(stage).size()),
                   to_string(stage).data(), done, total);
      std::fflush(stderr);
      return;
    }
    // One line per kernel (begun below), a word per stage as it starts.
    const std::string now(to_string(stage));
    if (now == last) return;
    last = now;
    std::fprintf(stderr, " %s", now.c_str());
  };

  if (!a.json) {
    char head[200];
    std::snprintf(head, sizeof head, "%-16s %-13s %-13s %-13s %-13s %s\n", "kernel", "contract",
                  "cases", "random", "golden", "result");
    std::cout << head;
  }
  std::vector<KernelResult> results;
  std::size_t passed = 0, failed = 0, missing = 0;
  for (const catalog::Kernel* k : kernels) {
    ++at;
    if (!tty) std::fprintf(stderr, "[%2zu/%zu] %.*s:", at, kernels.size(), int(k->name.size()), k->name.data());
    last.clear();
    results.push_back(verify_kernel(*k, o, progress));
    const KernelResult& r = results.back();
    if (!r.present) {
      ++missing;
    } else if (r.passed()) {
      ++passed;
    } else {
      ++failed;
    }
    if (tty) {
      std::fprintf(stderr, "\r\033[K");
    } else {
      std::fprintf(stderr, r.present ? " done\n" : " missing\n");
    }
    if (!a.json) {
      print_row(r);
      std::cout.flush();
    }
  }
  const bool ok = failed == 0 && missing == 0;
  if (a.json) {
    nlohmann::ordered_json j;
    j["dir"] = o.dir.string();
    j["golden"] = golden_file;
    j["trials"] = o.trials;
    j["seed"] = o.seed;
    j["kernels"] = nlohmann::ordered_json::array();
    for (const KernelResult& r : results) j["kernels"].push_back(to_json(r));
    j["summary"] = {{"kernels", results.size()}, {"passed", passed}, {"failed", failed},
                    {"missing", missing}, {"ok", ok}};
    std::cout << j.dump(2) << '\n';
  } else {
    std::cout << (ok ? "PASS" : "FAIL") << ": " << results.size() << " kernels in "
              << o.dir.string() << ": " << passed << " passed, " << failed << " failed, "
              << missing << " missing";
    if (o.run[2]) std::cout << "; " << o.trials << " random trials each";
    if (o.run[3]) std::cout << "; golden vectors from " << golden_file;
    std::cout << '\n';
  }
  return ok ? 0 : 1;
}

// ---- call ------------------------------------------------------------------

int call(const std::string& name, const std::vector<std::string>& assignments,
         const std::optional<std::filesystem::path>& dir_arg) {
  const catalog::Kernel* k = catalog::find(name);
  if (k == nullptr) return fail("call", "unknown kernel '" + name + "' (see kpack list)");
  std::vector<Assignment> parsed;
  try {
    for (const std::string& text : assignments) parsed.push_back(parse_assignment(*k, text));
  } catch (const ValueError& e) {
    return fail("call", e.what());
  }
  const std::filesystem::path dir = dir_arg ? *dir_arg : default_plugin_dir();
  std::optional<host::Library> lib;
  try {
    lib.emplace(host::Library::open(dir, *k));
  } catch (const host::Error& e) {
    return fail("call", e.what(), 1);
  }
  host::Frame frame(*k);
  apply_assignments(frame, parsed);
  const kernel_status status = frame.call(lib->entry());
  std::cout << k->name << " returned " << status << '\n';
  for (std::size_t slot = 1; slot <= k->arity(); ++slot) {
    const catalog::Slot& s = k->slot(slot);
    if (!s.written()) continue;
    for (std::size_t i = 0; i < s.count; ++i) {
      std::cout << s.name;
      if (s.count > 1) std::cout << '[' << i << ']';
      std::cout << " = " << checker::describe(frame.get(slot, i), s.type) << '\n';
    }
  }
  return status == 0 ? 0 : 1;
}

// ---- golden ----------------------------------------------------------------

int golden(const std::optional<std::string>& out_path, const GenerateOptions& g) {
  const std::vector<GoldenCase> cases = generate_golden(g);
  if (out_path) {
    std::ofstream out(*out_path);
    if (!out) return fail("golden", "cannot write " + *out_path, 1);
    write_golden(out, cases);
    if (!out.flush()) return fail("golden", "cannot write " + *out_path, 1);
  } else {
    write_golden(std::cout, cases);
  }
  std::set<const catalog::Kernel*> kernels;
  for (const GoldenCase& c : cases) kernels.insert(c.kernel);
  std::cerr << "kpack golden: " << cases.size() << " vectors for " << kernels.size()
            << " kernels\n";
  return 0;
}

}  // namespace
}  // namespace kp::kpack

int main(int argc, char** argv) {
  using namespace kp::kpack;
  CLI::App app{"kpack: list, verify and call the kernels of the pack"};
  app.require_subcommand(1);

  std::optional<std::filesystem::path> list_dir;
  CLI::App* list_cmd = app.add_subcommand("list", "The kernels and their slots");
  list_cmd->add_option("--dir", list_dir, "Also say which libraries this folder holds");

  VerifyArgs v;
  CLI::App* verify_cmd = app.add_subcommand(
      "verify", "Check every kernel library of a folder: contract, edge cases, random trials, golden vectors");
  verify_cmd->add_option("--dir", v.dir, "Folder of kernel libraries (default: " +
                                             default_plugin_dir().string() + ")");
  verify_cmd->add_option("--trials", v.trials, "Random trials per kernel")->capture_default_str();
  verify_cmd->add_option("--golden", v.golden, "Golden vector file (default: " +
                                                   default_golden_file().string() + ")");
  verify_cmd->add_option("--only", v.only, "Only these kernels (comma-separated)")->delimiter(',');
  verify_cmd->add_option("--skip", v.skip, "Skip stages: contract, cases, random, golden")->delimiter(',');
  verify_cmd->add_option("--seed", v.seed, "Seed of the random trials")->capture_default_str();
  verify_cmd->add_option("--timeout", v.timeout, "Seconds a kernel's calls may take in all (0: no limit)")
      ->capture_default_str();
  verify_cmd->add_flag("--json", v.json, "Print the results as JSON");

  std::string call_name;
  std::vector<std::string> call_values;
  std::optional<std::filesystem::path> call_dir;
  CLI::App* call_cmd = app.add_subcommand("call", "Call one kernel on given inputs and print its outputs");
  call_cmd->add_option("kernel", call_name, "Kernel name")->required();
  call_cmd->add_option("values", call_values,
                       "SLOT=VALUES: SLOT is a slot name, number or 'all'; VALUES is a list "
                       "1.5,-0,inf,nan:0x1,snan:0x2,0x3FC00000 (V*N repeats), all=V or rand:SEED");
  call_cmd->add_option("--dir", call_dir, "Folder of kernel libraries");

  std::optional<std::string> golden_out;
  GenerateOptions g;
  CLI::App* golden_cmd = app.add_subcommand(
      "golden", "Write the golden vectors from the reference models and the edge-case tables");
  golden_cmd->add_option("--out", golden_out, "File to write (default: standard output)");
  golden_cmd->add_option("--seed", g.seed, "Seed of the random vectors")->capture_default_str();

  ProveArgs pr;
  CLI::App* prove_cmd = app.add_subcommand(
      "prove", "Prove, from the machine code, that each library computes its definition for all inputs");
  prove_cmd->add_option("--dir", pr.dir, "Folder of kernel libraries");
  prove_cmd->add_option("--only", pr.only, "Only these kernels (comma-separated)")->delimiter(',');
  prove_cmd->add_option("--explain", pr.explain, "Print one output element's term beside the definition's");
  prove_cmd->add_flag("--json", pr.json, "Print the results as JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return prove_cmd->parsed() && code != 0 ? 2 : code;
  }
  if (list_cmd->parsed()) return list(list_dir);
  if (verify_cmd->parsed()) return verify(v);
  if (call_cmd->parsed()) return call(call_name, call_values, call_dir);
  if (golden_cmd->parsed()) return golden(golden_out, g);
  if (prove_cmd->parsed()) return prove(pr);
  return 2;
}
