// kpack's own tests: its input language, the golden format, and the tool
// itself run as a user would, on this build's kernels and on a folder
// holding a deliberately wrong kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "catalog/catalog.h"
#include "kernelpack/slots.h"
#include "bits/bits.h"
#include "checker/golden.h"
#include "checker/report.h"
#include "checker/sandbox.h"
#include "checker/verify.h"
#include "host/host.h"
#include "run_kpack.h"
#include "models/models.h"
#include "checker/values.h"

namespace kp::kpack {
namespace {

namespace fs = std::filesystem;
using catalog::Type;
using namespace checker;

// ---- values ------------------------------------------------------------------

struct Value {
  Type type;
  const char* text;
  // Compared bit for bit rather than as a number, so that -0 and 0, or two NaNs with different
  // payloads, count as different results.
  std::uint32_t bits;
};

// Decimals round to the nearest float32, ties to even: 16777217 is 2^24 + 1, halfway between two
// floats, and becomes 16777216, 0x4B800000. Hex is taken as raw bits, while a decimal for a word
// is read as a float, so "2" gives 0x40000000. A NaN payload is added to the quiet NaN 0x7FC00000,
// as in nan:5, and an snan payload to 0x7F800000, which leaves the quiet bit clear.
TEST(Values, ReadAsTheirBits) {
  const Value table[] = {
      {Type::f32, "1.5", 0x3FC00000},
      {Type::f32, "-0", 0x80000000},
      {Type::f32, "0", 0x00000000},
      {Type::f32, "+0", 0x00000000},
      {Type::f32, "0.1", 0x3DCCCCCD},
      {Type::f32, "-2.5e-3", 0xBB23D70A},
      {Type::f32, "1e-45", 0x00000001},
      {Type::f32, "3.4028235e38", 0x7F7FFFFF},
      {Type::f32, "16777217", 0x4B800000},
      {Type::f32, "inf", 0x7F800000},
      {Type::f32, "-inf", 0xFF800000},
      {Type::f32, "nan", 0x7FC00000},
      {Type::f32, "-nan", 0xFFC00000},
      {Type::f32, "nan:0x12345", 0x7FC12345},
      {Type::f32, "nan:5", 0x7FC00005},
      {Type::f32, "-snan:0x1", 0xFF800001},
      {Type::f32, "snan:0x3FFFFF", 0x7FBFFFFF},
      {Type::f32, "0x7FA5A5A5", 0x7FA5A5A5},
      {Type::word, "0xDEADBEEF", 0xDEADBEEF},
      {Type::word, "2", 0x40000000},
      {Type::i32, "-7", 0xFFFFFFF9},
      {Type::i32, "2147483647", 0x7FFFFFFF},
      {Type::i32, "-2147483648", 0x80000000},
      {Type::i32, "0x80000000", 0x80000000},
      {Type::boolean, "true", 1},
      {Type::boolean, "0", 0},
      {Type::boolean, "0xFF", 0xFF},
  };
  for (const Value& v : table) {
    EXPECT_EQ(parse_value(v.text, v.type), v.bits) << v.text << " as " << catalog::to_string(v.type);
  }
}

// The range cases sit just past an accepted neighbour. snan:0 would have an empty mantissa and so
// be infinity, and nan:0x400000 needs the quiet bit's own place. Decimal 2147483648 is one above
// the int32 maximum, although the same bits are accepted as 0x80000000. A boolean takes 0 or 1 in
// decimal but a whole byte in hex, so 0xFF is read and 0x100 is not.
TEST(Values, RefuseWhatDoesNotParse) {
  const std::pair<Type, const char*> table[] = {
      {Type::f32, "abc"},
      {Type::f32, "1.5x"},
      {Type::f32, ""},
      {Type::f32, "1e39"},
      {Type::f32, "snan:0"},
      {Type::f32, "nan:0x400000"},
      {Type::f32, "0x123456789"},
      {Type::f32, "--1"},
      {Type::i32, "1.5"},
      {Type::i32, "2147483648"},
      {Type::i32, "x"},
      {Type::boolean, "2"},
      {Type::boolean, "0x100"},
      // One sign at most, whichever comes first.
      {Type::i32, "+-1"},
      {Type::i32, "-+1"},
      {Type::f32, "+-1"},
      {Type::f32, "-+1"},
      {Type::f32, "+-inf"},
      {Type::f32, "++1"},
  };
  for (auto [type, text] : table) {
    // The quotes keep the row with the empty text visible in a failure message.
    EXPECT_THROW(parse_value(text, type), ValueError) << "'" << text << "'";
  }
}

// The lookup's result is dereferenced at once, so callers must pass a name that the catalog holds.
const catalog::Kernel& kernel(std::string_view name) { return *catalog::find(name); }

// Assignments apply in the order given, each over what the earlier ones left. Here all=2 fills
// both inputs, the list then replaces rows[0] to rows[3] with 1.5, -0, inf and inf, and
// "2=all=0.25" names bias by its slot number and refills it whole.
TEST(Assignments, FillListsFillsAndRandomSlots) {
  const catalog::Kernel& k = kernel("rowshift_1x40");
  host::Frame f(k);
  apply_assignments(f, {parse_assignment(k, "all=2"), parse_assignment(k, "rows=1.5,-0,inf*2"),
                        parse_assignment(k, "2=all=0.25")});
  EXPECT_EQ(f.get(KP_ROWSHIFT_1X40_ROWS, 0), 0x3FC00000u);
  EXPECT_EQ(f.get(KP_ROWSHIFT_1X40_ROWS, 1), 0x80000000u);
  EXPECT_EQ(f.get(KP_ROWSHIFT_1X40_ROWS, 3), 0x7F800000u);
  EXPECT_EQ(f.get(KP_ROWSHIFT_1X40_ROWS, 4), 0x40000000u);  // from all=2, not reset by the list
  EXPECT_EQ(f.get(KP_ROWSHIFT_1X40_BIAS, 39), 0x3E800000u);

  // Two separate frames show that the random values come from the seed and not from the frame or
  // from an earlier draw.
  host::Frame r1(k), r2(k);
  apply_assignments(r1, {parse_assignment(k, "bias=rand:7")});
  apply_assignments(r2, {parse_assignment(k, "bias=rand:7")});
  // An input that no assignment names keeps the zero bits of a new frame.
  EXPECT_EQ(r1.get(KP_ROWSHIFT_1X40_ROWS, 0), 0u);
  for (std::size_t i = 0; i < 40; ++i)
    ASSERT_EQ(r1.get(KP_ROWSHIFT_1X40_BIAS, i), r2.get(KP_ROWSHIFT_1X40_BIAS, i));
}

// These refusals come from parse_assignment alone, before there is a frame to write to. Being an
// output or out of range is judged the same way whether the slot is given by name or by number, as
// "shifted=1" and "3=1" show.
TEST(Assignments, RefuseWithAReason) {
  const struct {
    const char* kernel;
    const char* text;
    // A part of the message that must appear; the rest of the wording may change without breaking
    // the test.
    const char* reason;
  } table[] = {
      {"rowshift_1x40", "z=1", "has no slot 'z'"},
      {"rowshift_1x40", "shifted=1", "is an output"},
      {"rowshift_1x40", "3=1", "is an output"},
      {"rowshift_1x40", "4=1", "slots 1 to 3"},
      {"rowshift_1x40", "rows=0*41", "holds 40 elements"},
      // 1 + (2^64 - 1) wraps to 0 if counts are added before they are checked.
      {"copy_1", "src=0,0*18446744073709551615", "holds 1 element"},
      {"rowshift_1x40", "rows=0*18446744073709551616", "bad repeat count"},
      {"copy_1", "src=1,2", "holds 1 element"},
      {"rowshift_1x40", "rows", "SLOT=VALUES"},
      {"rowshift_1x40", "rows=", "no value"},
      {"rowshift_1x40", "rows=1,,2", "empty value"},
      {"rowshift_1x40", "bias=rand:x", "bad seed"},
      {"inci_1", "x=1.5", "as an int32"},
      {"one_1", "all=1", "no inputs"},
  };
  for (const auto& t : table) {
    // EXPECT_THROW would drop the message, so the exception is caught by hand to look for the
    // reason in it. Another exception type is not caught here and fails the test.
    try {
      parse_assignment(kernel(t.kernel), t.text);
      ADD_FAILURE() << t.text << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(t.reason), std::string::npos) << t.text << ": " << e.what();
    }
  }
}

// ---- golden format -------------------------------------------------------------

std::string text_of(const std::vector<GoldenCase>& cases) {
  std::ostringstream out;
  write_golden(out, cases);
  return out.str();
}

TEST(Golden, RoundTripsAndMarksOpenNans) {
  GenerateOptions small;
  // Few trials keep the round trip short; the full set is generated in
  // CommittedFileIsWhatTheGeneratorWritesNow.
  small.max_trials = 2;
  const std::vector<GoldenCase> cases = generate_golden(small);
  // With no cases the loops below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  const std::string text = text_of(cases);
  const std::vector<GoldenCase> back = read_golden(text);
  ASSERT_EQ(back.size(), cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const GoldenCase& a = cases[c];
    const GoldenCase& b = back[c];
    ASSERT_EQ(a.kernel, b.kernel);
    ASSERT_EQ(a.label, b.label);
    ASSERT_EQ(a.in, b.in) << a.kernel->name << " " << a.label;
    // Slots count from 1 and the out vectors from 0, hence the slot - 1 below.
    for (std::size_t slot = 1; slot <= a.kernel->arity(); ++slot) {
      for (std::size_t i = 0; i < a.out[slot - 1].size(); ++i) {
        // Outputs are compared through accepts, not for equality: an open NaN is written as the
        // word "nan", so its original bits are gone after reading, and the case read back has to
        // accept them all the same.
        ASSERT_TRUE(b.accepts(slot, i, a.out[slot - 1][i])) << a.kernel->name << " " << a.label;
      }
    }
  }
  // This catches what accepts would let through, such as an exact NaN that comes back as an open
  // one: the second text would then say "nan" where the first had eight digits.
  EXPECT_EQ(text_of(back), text) << "reading and writing again changes the file";
}

// In the first case, element 0 of slot 3 is written "nan" and takes a NaN of another sign and
// payload, but not a zero. Its other 39 elements are exact, so -0 is refused where +0 is expected.
// The second case spells its NaN in hex, and one differing payload bit is enough for a refusal.
TEST(Golden, OpenNanAcceptsAnyNanExactNanOnlyItsBits) {
  const std::vector<GoldenCase> g = read_golden(
      "kernelpack-golden 1\n"
      "case rowshift_1x40 t\nin rows 00000000*40\nin bias 00000000*40\nout shifted nan 00000000*39\nend\n"
      "case copy_1 t\nin src 7FC00001\nout dst 7FC00001\nend\n");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_TRUE(g[0].accepts(3, 0, 0xFFC12345u));
  EXPECT_FALSE(g[0].accepts(3, 0, 0x00000000u));
  EXPECT_FALSE(g[0].accepts(3, 1, 0x80000000u));
  EXPECT_TRUE(g[1].accepts(2, 0, 0x7FC00001u));
  EXPECT_FALSE(g[1].accepts(2, 0, 0x7FC00000u));
}

// That read_golden refuses `text` with a reason that holds `reason`.
void expect_refused(const std::string& text, const std::string& reason) {
  try {
    read_golden(text);
    // The excerpt keeps a failure readable, since some callers pass texts of many megabytes.
    ADD_FAILURE() << "accepted:\n" << excerpt(text, 200);
  } catch (const GoldenError& e) {
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
}

TEST(Golden, BadFilesNameTheLine) {
  const std::string head = "kernelpack-golden 1\n";
  // The case is left open, with its input complete and no output or "end", so that each row can
  // supply its own ending.
  const std::string ok_rows = "case copy_1 t\nin src 00000001\n";
  // Some rows depend on exact sizes. "case copy_1 " is 12 characters, which puts the escape
  // character at column 13. The NUL row passes its length, 4, because a string built from a plain
  // literal would stop at the NUL. The long line is "#" plus 65536 spaces, one byte over, and the
  // large file exceeds its limit by the 20 bytes of the header.
  const std::pair<std::string, std::string> table[] = {
      {"case copy_1 t\n", "line 1: not a golden file"},
      {"kernelpack-golden 2\n", "version 2"},
      {head + "case nope t\n", "line 2: unknown kernel nope"},
      {head + ok_rows + "out dst 00000001 00000002\nend\n", "line 4: slot dst holds 1 elements, more given"},
      {head + ok_rows + "end\n", "line 4: no \"out dst\""},
      {head + ok_rows + "out src 00000001\nend\n", "line 4: slot src is input"},
      {head + ok_rows + "out dst nan\nend\n", "only for outputs whose NaN bits are open"},
      {head + ok_rows + "out dst 0000001G\nend\n", "line 4: bad element"},
      {head + ok_rows + "out dst 00000001\n", "has no \"end\""},
      {head + "in src 00000001\n", "line 2: \"in\" outside a case"},
      {head + "case inci_1 t\nin x 00000000*0\n", "bad repeat count"},
      // A repeat that would wrap the count, or does not fit 64 bits.
      {head + ok_rows + "out dst 00000000 00000000*18446744073709551615\n",
       "line 4: slot dst holds 1 elements, more given"},
      {head + ok_rows + "out dst 00000000*18446744073709551616\n", "line 4: bad repeat count"},
      // Elements are typed by their slot: exactly 8 or 2 hex digits, no sign,
      // no prefix, and a bool that a kernel writes is 00 or 01.
      {head + ok_rows + "out dst 1\n", "line 4: bad element \"1\" for any32 slot dst (8 hex digits)"},
      {head + ok_rows + "out dst +0000001\n", "line 4: bad element"},
      {head + ok_rows + "out dst -0000001\n", "line 4: bad element"},
      {head + ok_rows + "out dst 0x000001\n", "line 4: bad element"},
      {head + ok_rows + "out dst 000000001\n", "line 4: bad element"},
      {head + "case invert_1 t\nin x 100\n", "line 3: bad element \"100\" for bool slot x (2 hex digits)"},
      {head + "case invert_1 t\nin x 1\n", "line 3: bad element"},
      {head + "case invert_1 t\nin x 02\nout y 02\n", "line 4: bad element \"02\" for bool output y"},
      // Text only, and every line and the whole file bounded.
      {head + "case copy_1 \x1B[2Jt\n", "line 2: control character 0x1B at column 13"},
      {head + std::string("# \0\n", 4), "line 2: control character 0x00"},
      {head + "#" + std::string(kGoldenMaxLineBytes, ' ') + "\n", "line 2: longer than 65536 bytes"},
      {head + std::string(kGoldenMaxFileBytes, '\n'), "larger than 16777216 bytes"},
  };
  for (const auto& [text, reason] : table) expect_refused(text, reason);
}

// Repeats let a small file ask for much memory: the cases and elements of
// a whole file are capped, and the cap is checked before a slot is filled.
TEST(Golden, CapsCasesAndElementsOfTheWholeFile) {
  std::string many = "kernelpack-golden 1\n";
  // The <= writes one case more than the cap. Each is 32 bytes, so the text is about 2 MB and
  // reaches the limit on cases well before the one on file size.
  for (std::size_t c = 0; c <= kGoldenMaxCases; ++c) many += "case one_1 t\nout y 00000001\nend\n";
  expect_refused(many, "more than 65536 cases");
  // One short case asks for 4096 + 128 = 4224 elements in under a hundred bytes, thanks to the
  // repeat counts.
  const std::string big_case =
      "case colsum_32x128 t\nin out_grad 00000000*4096\nout bias_grad 00000000*128\nend\n";
  std::string wide = "kernelpack-golden 1\n";
  // 16777216 / 4224 is 3971 rounded down, and the <= makes that 3972 cases with 16777728 elements,
  // 512 over the cap. So few cases stay far from the limit on cases, which leaves the element cap
  // as the one that refuses.
  for (std::size_t c = 0; c <= kGoldenMaxElements / (4096 + 128); ++c) wide += big_case;
  expect_refused(wide, "more than 16777216 elements in the file");
}

TEST(Golden, FilesWithoutVectorsHoldNoCases) {
  // Text with neither a header nor a case is accepted as empty, whereas a case without the header
  // is refused in BadFilesNameTheLine.
  for (const char* text : {"", "\n# only a comment\n", "kernelpack-golden 1\n"}) {
    EXPECT_TRUE(read_golden(text).empty()) << text;
  }
  const std::vector<GoldenCase> one =
      read_golden("kernelpack-golden 1\ncase copy_1 t\nin src 00000001\nout dst 00000001\nend\n");
  // golden_gap gives no value when the kernel has vectors and otherwise the reason to report, so
  // an empty set of cases is harmless to read but still counts against a kernel.
  EXPECT_EQ(golden_gap(one, kernel("copy_1")), std::nullopt);
  EXPECT_EQ(golden_gap(one, kernel("copy_32")), "no golden vectors for copy_32");
}

TEST(Golden, CommittedFileIsWhatTheGeneratorWritesNow) {
  // If the file cannot be opened, the stream below stays empty and the comparison fails, so no
  // separate check is needed.
  std::ifstream in(KPACK_SOURCE_GOLDEN);
  std::stringstream committed;
  committed << in.rdbuf();
  // The comparison is byte for byte, so the generator must give the same cases, in the same order,
  // on each run with its default options.
  const std::string now = text_of(generate_golden());
  // Not EXPECT_EQ: the file is too long to print.
  EXPECT_TRUE(committed.str() == now)
      << "golden/pack.golden is stale; regenerate it with `cmake --build <build> --target golden`";
  // Keeps the committed file far below the reader's own limit of 16777216 bytes.
  EXPECT_LT(now.size(), 1000000u);
}

// ---- result records ----------------------------------------------------------

// A worker hands each kernel's result on in a record of a fixed size. Texts
// of any length (a library's bytes, a term, inputs) are cut to their share;
// a channel too small for even that fails the kernel with the reason, never
// kpack itself.
TEST(Records, ResultsOfAnySizeFitTheirRecordAndKeepTheirVerdict) {
  // Several texts here are megabytes long, and all the stages carry them at once, so cutting a
  // single field would not be enough to fit the record.
  KernelResult r;
  r.name = "copy_1";
  r.present = true;
  for (Stage s : kStages) {
    r.stage(s).ran = true;
    r.stage(s).note = std::string(1 << 20, 'n');
    // Escape characters here, and NULs in the error below, check that the limit also holds for
    // bytes that are not printable.
    r.stage(s).failure = Failure{.what = std::string(1 << 20, '\x1b'),
                                 .text = std::string(3 << 20, 'w'),
                                 .inputs = std::string(5 << 20, 'i'),
                                 .end = std::string(1 << 20, 'e')};
  }
  r.error = std::string(1 << 20, '\0');
  r.proof = ProofResult{.ran = true,
                        .verdict = "differs",
                        .why = std::string(2 << 20, 't'),
                        .instructions = 5,
                        .solved = true,
                        .solved_lines = std::string(4 << 20, 's'),
                        .solved_fields = {{"solvers", {{"z3", "refuted"}, {"cvc5", "unknown"}}}}};
  const std::string record = encode_record(r, kRecordBytes);
  // The limit applies to the encoded record as a whole, not just to the texts before encoding.
  EXPECT_LE(record.size(), kRecordBytes);
  const KernelResult back = decode_record(record);
  EXPECT_FALSE(back.passed());
  EXPECT_EQ(back.proof.verdict, "differs");
  // A cut text says how long it was: 4 << 20 is 4194304 bytes. The failure's text below reports 3
  // << 20, 3145728, in the same way.
  EXPECT_TRUE(back.proof.solved && test::has(back.proof.solved_lines, "(4194304 bytes)"));
  // The solvers' answers are structured data rather than text, and have to come through whole.
  EXPECT_EQ(to_json(back)["solvers"], r.proof.solved_fields["solvers"]);
  const Failure& f = *back.stage(Stage::random).failure;
  // The cut keeps the beginning of the text, with the note on its length after it.
  EXPECT_EQ(f.text.substr(0, 3), "www");
  EXPECT_TRUE(test::has(f.text, "(3145728 bytes)")) << f.text.substr(f.text.size() - 40);

  // At 600 bytes the result itself is given up: what decodes is a failed kernel whose error
  // explains why, so the loss can't be mistaken for a pass.
  const KernelResult cramped = decode_record(encode_record(r, 600));
  EXPECT_FALSE(cramped.passed());
  EXPECT_TRUE(test::has(cramped.error, "bytes, more than the 600 of a record")) << cramped.error;
  // At 10 bytes encode_record throws instead of returning a record, so a caller has to be ready
  // for both outcomes.
  EXPECT_THROW(encode_record(r, 10), SystemError);
  EXPECT_THROW(decode_record("\xFF not a record"), SystemError);
}

// ---- the tool ------------------------------------------------------------------

using test::has;
using test::kpack;
using test::Outcome;
using test::slurp;

// The kernels built so far that have their reference models.
std::string present_kernels() {
  // Joined by commas in catalog order, with none at the start, so the list can go straight after
  // --only. It is empty when no kernel qualifies.
  std::string names;
  for (const catalog::Kernel& k : catalog::kernels()) {
    // Both parts are needed: a library on disk without a reference model is left out too.
    if (fs::exists(host::default_kernel_dir() / k.library()) && models::find(k.name) != nullptr) {
      names += (names.empty() ? "" : ",") + std::string(k.name);
    }
  }
  return names;
}

TEST(Tool, VerifyFindsTheWrongKernelAndShowsTheCase) {
  const Outcome r =
      kpack(std::string("verify --dir '") + KPACK_WRONG_DIR + "' --only rowshift_1x40 --trials 50");
  // Status 1 means that kpack ran properly and a kernel failed; status 2 would mean that the
  // command itself was refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "rowshift_1x40")) << r.out;
  // The failing case with its inputs and the differing element's bits.
  EXPECT_TRUE(has(r.out, "cases: \"")) << r.out;
  EXPECT_TRUE(has(r.out, "inputs:")) << r.out;
  EXPECT_TRUE(has(r.out, "shifted[")) << r.out;
  EXPECT_TRUE(has(r.out, "expected ")) << r.out;
  EXPECT_TRUE(has(r.out, ", got ")) << r.out;
  // The cases, random and golden stages each report their own failure, so one failing stage must
  // not stop those after it.
  EXPECT_TRUE(has(r.out, "random: trial")) << r.out;
  EXPECT_TRUE(has(r.out, "golden: line")) << r.out;
  EXPECT_TRUE(has(r.out, "FAIL: 1 kernel in")) << r.out;
  EXPECT_TRUE(has(r.out, "0 passed, 1 failed, 0 missing")) << r.out;
  // Progress is for a terminal: a log or pipe gets the table alone, each
  // row as its kernel ends.
  EXPECT_TRUE(r.err.empty()) << "progress outside a terminal: " << r.err;
}

// A golden file can make a failure's text as long as its lines (64 KiB):
// the kernel's result record holds it cut to its share, and the kernel
// fails for what it got wrong, never kpack.
TEST(Tool, VerifyCutsAHugeGoldenLabelAndStillFailsTheKernel) {
  // Starting from the committed file keeps its vectors valid; only the label changes, so the
  // failure still comes from the kernel's output.
  std::istringstream in(slurp(KPACK_SOURCE_GOLDEN));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // The space after the name keeps the prefix from matching a longer kernel name. The new line
    // is 19 + 60000 bytes, below the reader's limit of 65536, so the file is accepted and the long
    // label gets as far as the report.
    if (line.rfind("case rowshift_1x40 ", 0) == 0) line = "case rowshift_1x40 " + std::string(60000, '\xE9');
    text += line + '\n';
  }
  // The process id keeps test processes that run at the same time from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("kpack_label_test_" + std::to_string(::getpid()));
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before kpack opens it.
  std::ofstream(file) << text;
  const Outcome r =
      kpack(std::string("verify --dir '") + KPACK_WRONG_DIR + "' --only rowshift_1x40 --golden '" +
            file.string() + "' --skip contract,cases,random");
  fs::remove(file);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.out, "    golden: line ")) << r.out.substr(0, 400);
  // The byte 0xE9 is shown as the four characters \xe9, and the cut ends with the start of the
  // original length, 60 thousand and some bytes.
  EXPECT_TRUE(has(r.out, "\\xe9... (60")) << r.out.substr(0, 400);
  EXPECT_TRUE(has(r.out, "shifted[")) << r.out.substr(0, 400);
  // The whole output is shorter than the label alone, which shows that no part of the report
  // prints it uncut.
  EXPECT_LT(r.out.size(), 60000u);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// On a terminal, a long stage counts its calls as they are judged (a log
// gets the table alone: VerifyFindsTheWrongKernelAndShowsTheCase). script(1)
// gives kpack a terminal.
TEST(Tool, VerifyCountsALongStageOnATerminal) {
  const fs::path out = fs::temp_directory_path() / ("kpack_tty_test_" + std::to_string(::getpid()));
  // The double quotes hold the command for script's -c, and the single quotes inside them protect
  // kpack's path. With -e, script returns kpack's own exit status, and /dev/null takes the place
  // of its typescript file.
  const std::string command =
      std::string("script -qec \"'") + KPACK_EXE +
      "' verify --only colsum_32x128 --trials 1000 --skip contract,golden\" /dev/null >'" + out.string() +
      "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  // Skipping contract and golden leaves two stages, hence "stage 2/2" in the pattern below. The
  // pattern wants a count of two or three digits, 10 to 999, so the final 1000/1000 cannot satisfy
  // it and a count from the middle of the stage has to be there.
  const std::string text = slurp(out);
  fs::remove(out);
  ASSERT_EQ(status, 0) << text;
  // Counts after each batch, before the last.
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"(\[ 1/1\] colsum_32x128: stage 2/2 random [1-9][0-9]{1,2}/1000)")))
      << text;
  // A carriage return and an erase to the end of the line wipe the progress text, so that the
  // table does not print over its remains.
  EXPECT_TRUE(has(text, "\r\033[K")) << text;
  EXPECT_TRUE(has(text, "PASS: 1 kernel in ")) << text;
}

TEST(Tool, VerifyJsonGivesTheDifferingBits) {
  const Outcome r = kpack(std::string("verify --json --dir '") + KPACK_WRONG_DIR +
                          "' --only rowshift_1x40 --skip contract,cases,golden --trials 20");
  EXPECT_EQ(r.status, 1);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_FALSE(j["summary"]["ok"].get<bool>());
  const nlohmann::json& k = j["kernels"][0];
  EXPECT_EQ(k["kernel"], "rowshift_1x40");
  EXPECT_FALSE(k["passed"].get<bool>());
  const nlohmann::json& f = k["stages"]["random"]["failure"];
  // This has to stop the test: reading an absent key from a const JSON object is not allowed, and
  // the next lines index the failure.
  ASSERT_TRUE(f.contains("expected")) << f.dump();
  EXPECT_NE(f["expected"], f["actual"]);
  // Slot numbers in the JSON count from 1, as on the command line; 3 is shifted, after rows and
  // bias.
  EXPECT_EQ(f["slot"], 3);
  // A skipped stage keeps its entry, with "ran" false, so a reader of the JSON can tell it from
  // one that passed.
  EXPECT_FALSE(k["stages"]["cases"]["ran"].get<bool>());

  // Edge cases and golden vectors name their differing element too.
  const Outcome all = kpack(std::string("verify --json --dir '") + KPACK_WRONG_DIR +
                            "' --only rowshift_1x40 --skip contract,random");
  // Taken by value, because the parsed document is a temporary that ends with this statement and a
  // reference into it would dangle.
  const nlohmann::json k2 = nlohmann::json::parse(all.out)["kernels"][0]["stages"];
  for (const char* stage : {"cases", "golden"}) {
    const nlohmann::json& f2 = k2[stage]["failure"];
    ASSERT_TRUE(f2.contains("slot")) << stage << ": " << f2.dump();
    EXPECT_EQ(f2["slot"], 3) << stage;
    EXPECT_NE(f2["expected"], f2["actual"]) << stage;
  }
}

TEST(Tool, VerifySurvivesACrashingKernel) {
  // The folder's copy_1 crashes. It is named before rowshift_1x40, so the second failure in the
  // count below shows that kpack outlived the crash.
  const Outcome r = kpack(std::string("verify --dir '") + KPACK_WRONG_DIR +
                          "' --only copy_1,rowshift_1x40 --skip contract --trials 5");
  EXPECT_EQ(r.status, 1);
  // The spaces are part of the match, so a change in the table's column widths breaks this check.
  EXPECT_TRUE(has(r.out, "copy_1           -             SIGSEGV ")) << r.out;
  EXPECT_TRUE(has(r.out, "died of SIGSEGV (page fault) in the kernel")) << r.out;
  // The next kernel is still verified.
  EXPECT_TRUE(has(r.out, "0 passed, 2 failed, 0 missing")) << r.out;
}

TEST(Tool, VerifyReportsMissingLibraries) {
  const Outcome r =
      kpack(std::string("verify --dir '") + KPACK_WRONG_DIR + "' --only rowshift_32x40 --trials 1");
  EXPECT_EQ(r.status, 1);
  // An absent library is counted apart from the failures but still gives status 1, so a pack with
  // gaps can't pass.
  EXPECT_TRUE(has(r.out, "MISSING")) << r.out;
  EXPECT_TRUE(has(r.out, "0 passed, 0 failed, 1 missing")) << r.out;
}

TEST(Tool, VerifyPassesOnThisBuild) {
  const std::string present = present_kernels();
  // An empty list would also mislead the count below, where the number of kernels is taken as the
  // commas plus one.
  ASSERT_FALSE(present.empty());
  // Every kernel once the pack is complete; until then the ones ready.
  const bool complete = std::count(present.begin(), present.end(), ',') + 1 ==
                        static_cast<std::ptrdiff_t>(catalog::kernels().size());
  // Without --only, verify takes in the whole catalog and counts an unbuilt library as missing, so
  // the list is passed until the pack is complete.
  const Outcome r = kpack("verify --trials 20" + (complete ? std::string() : " --only " + present));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "PASS: ")) << r.out;
  // The tests alone are not enough here: with no --tests-only the proof runs too, and the summary
  // has to confirm both.
  EXPECT_TRUE(has(r.out, " 0 failed, 0 missing; tested and proven;")) << r.out;
}

TEST(Tool, CallPrintsEveryOutputElement) {
  // The second bias assignment replaces the first two elements and leaves 0.25 in the others.
  // Elements of rows past the third are not given and stay 0, which makes shifted[39] 0 + 0.25.
  const Outcome r = kpack("call rowshift_1x40 rows=1.5,-0,nan:0x5 bias=all=0.25 bias=-0,-0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "rowshift_1x40 returned 0\n")) << r.out;
  EXPECT_TRUE(has(r.out, "shifted[0] = 1.5 (0x3FC00000)\n")) << r.out;  // 1.5 + -0
  EXPECT_TRUE(has(r.out, "shifted[1] = -0 (0x80000000)\n")) << r.out;   // -0 + -0
  EXPECT_TRUE(has(r.out, "shifted[39] = 0.25 (0x3E800000)\n")) << r.out;
  // One line for the return value and one for each of the 40 elements of shifted.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 41) << r.out;
}

TEST(Tool, CallRefusesBadInputWithOneLine) {
  const std::pair<std::string, std::string> table[] = {
      {"call nosuch x=1", "unknown kernel 'nosuch'"},
      {"call copy_1 dst=1", "is an output"},
      {"call copy_1 q=1", "has no slot 'q'"},
      {"call copy_1 src=1,2", "holds 1 element"},
      {"call dot_40 lhs=1,zz", "slot lhs of dot_40: cannot read 'zz' as a float32"},
      {"call copy_1 src=1.2.3", "cannot read '1.2.3'"},
      {"call inci_1 x=99999999999", "out of int32 range"},
  };
  for (const auto& [args, reason] : table) {
    // The copy_1 in this folder crashes when run, so the rows that name it also show that bad
    // input is refused before any call.
    const Outcome r = kpack(args + " --dir '" + KPACK_WRONG_DIR + "'");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.out.empty()) << args << ": something ran:\n" << r.out;
    EXPECT_TRUE(has(r.err, reason)) << args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  // The command line is valid here and the library is what is absent, so the status is 1, not 2.
  const Outcome missing = kpack(std::string("call copy_32 src=1 --dir '") + KPACK_WRONG_DIR + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, "cannot load")) << missing.err;
}

// Every command's exit status: 0 when all passed, 1 when a kernel failed or
// is missing, 2 when the command line or a file it names cannot be used,
// with one line on standard error that never echoes a huge argument whole.
// The files the exit statuses' table names: a folder, a FIFO, a folder
// whose library is a symbolic link, and golden files empty, with a header
// only, with copy_1's case only and cut short. False if the FIFO cannot be
// made.
bool make_exit_status_files(const fs::path& dir) {
  // Clears what an earlier run with the same process id may have left; otherwise mkfifo would fail
  // because the name exists.
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "looped");
  if (::mkfifo((dir / "fifo").c_str(), 0600) != 0) return false;
  // A relative target is resolved from the link's own folder, so this link points to itself. Code
  // that followed it would get a loop error, not the expected "is a symbolic link".
  fs::create_symlink("copy_1.so", dir / "looped" / "copy_1.so");
  // The text has no "end", which is added for copy_1_only and left off for cut, so those two files
  // differ in just that line.
  const std::string copy_case = "case copy_1 t\nin src 3FC00000\nout dst 3FC00000\n";
  std::ofstream(dir / "empty");
  std::ofstream(dir / "header") << "kernelpack-golden 1\n";
  std::ofstream(dir / "copy_1_only") << "kernelpack-golden 1\n" << copy_case << "end\n";
  std::ofstream(dir / "cut") << "kernelpack-golden 1\n" << copy_case;
  return true;
}

// A command line or file refused (status 2): one short line on standard
// error in kpack's own style, "kpack COMMAND: why" in lower case, and
// nothing on standard output.
void expect_one_usage_line(const Outcome& r, const std::string& shown) {
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
  // Arguments of 120000 bytes go through here too, so this bound is what shows that they were
  // shortened.
  EXPECT_LT(r.err.size(), 500u) << shown;
  const std::size_t colon = r.err.find(": ");
  // The search for the colon has to succeed before the character after it is read, so the order of
  // the conditions matters. The cast is needed because std::isupper is undefined for a negative
  // char.
  EXPECT_TRUE(r.err.rfind("kpack", 0) == 0 && colon != std::string::npos &&
              !std::isupper(static_cast<unsigned char>(r.err[colon + 2])))
      << shown << ": " << r.err;
  EXPECT_TRUE(r.out.empty()) << shown << ": " << r.out;
}

TEST(Tool, ExitStatuses) {
  const fs::path dir = fs::temp_directory_path() / ("kpack_exit_test_" + std::to_string(::getpid()));
  // Without the FIFO and the other files, several rows below would fail for the wrong reason, so
  // the test stops here.
  ASSERT_TRUE(make_exit_status_files(dir));
  const std::string d = dir.string() + "/";
  const std::string wrong = std::string(" --dir '") + KPACK_WRONG_DIR + "'";
  // With the other test stages skipped, the golden file decides whether the tests pass.
  const std::string golden_only = " --skip contract,cases,random --golden ";
  // Below Linux's limit of 131072 bytes for a single argument, so the command can start and the
  // refusal has to come from kpack.
  const std::string huge(120000, 'A');
  // A kernel folder or library that is not there gives 1, even for list and prove, because it
  // means missing kernels. A golden file, output path or option value that can't be used gives 2.
  // A kernel without golden vectors fails with 1, even if the golden file is empty or has only its
  // header.
  const struct {
    std::string args;
    int status;
    std::string says;  // in standard output or standard error
  } table[] = {
      {"--version", 0, "kpack 0.1.0"},
      {"list", 0, "one_1\n"},
      {"list --dir " + d + "looped", 0, "copy_1  REFUSED: is a symbolic link"},
      {"call copy_1 src=1.5", 0, "dst = 1.5 (0x3FC00000)"},
      {"verify --only copy_1,copy_32" + golden_only + d + "copy_1_only", 1, "no golden vectors for copy_32"},
      {"verify --only copy_1,copy_32" + golden_only + d + "copy_1_only", 1, "1 passed, 1 failed"},
      {"verify --only copy_1" + golden_only + d + "header", 1, "no golden vectors for copy_1"},
      {"verify --only copy_1" + golden_only + d + "empty", 1, "no golden vectors for copy_1"},
      {"verify --only copy_1 --dir " + d + "absent", 1, "no kernel folder"},
      {"verify --only rowshift_32x40 --trials 1" + wrong, 1, "0 passed, 0 failed, 1 missing"},
      {"call copy_32 src=1" + wrong, 1, "cannot load"},
      {"", 2, "kpack: a command is required (list, verify, prove, call, golden)"},
      {"bogus", 2, "kpack: unknown command 'bogus'"},
      {"--bogus", 2, "kpack: unknown option '--bogus'"},
      {"verify --nope", 2, "kpack verify: unknown option '--nope'"},
      {"list --dir " + d + "absent", 1, "kpack list: no kernel folder"},
      {"prove --dir " + d + "absent", 1, "kpack prove: no kernel folder"},
      {"golden --out " + d + "absent/file", 2,
       "kpack golden: cannot write " + d + "absent/file: no such file"},
      {"golden --out " + d + "folder", 2, "folder: is a directory"},
      {"golden --out " + d + "fifo", 2, "fifo: no such device or address"},  // no reader: never waited on
      {"golden --out /dev/full", 2, "cannot write /dev/full: no space left on device"},
      {"call copy_1 src=1 --timeout -1", 2, "--timeout: takes a whole number"},
      {"call", 2, "kernel is required"},
      {"verify --trials -1", 2, "--trials: takes a whole number from 0 to 1000000, not '-1'"},
      {"verify --trials 1e3", 2, "--trials: takes a whole number"},
      {"verify --trials 1000001", 2, "--trials: takes a whole number from 0 to 1000000, not '1000001'"},
      {"verify --seed -1", 2, "--seed: takes a whole number"},
      {"verify --timeout -1", 2, "--timeout: takes a whole number"},
      {"golden --seed -1", 2, "--seed: takes a whole number"},
      {"verify --only nosuch", 2, "unknown kernel 'nosuch'"},
      {"verify --skip nosuch", 2, "no stage 'nosuch'"},
      {"verify --solvers z3,bogus", 2, "--solvers takes z3,cvc5, z3, cvc5, built or none, not 'z3,bogus'"},
      {"verify --solvers ''", 2, "--solvers takes z3,cvc5, z3, cvc5, built or none, not ''"},
      {"prove --solvers '\x1b[2J'", 2, "built or none, not '\\x1b[2J'\n"},  // escaped once
      {"verify --only copy_1 --tests-only --solvers built", 2, "--solvers checks the proof"},
      {"verify --only copy_1 --golden /dev/zero", 2, "/dev/zero is a device"},
      {"verify --only copy_1 --golden ''", 2, "kpack verify: '' does not exist"},
      {"verify --only copy_1 --dir ''", 1, "kpack verify: no kernel folder ''"},
      {"verify --only copy_1 --golden " + d + "fifo", 2, "fifo is a FIFO"},
      {"verify --only copy_1 --golden " + d + "folder", 2, "folder is a directory"},
      {"verify --only copy_1 --golden " + d + "looped/copy_1.so", 2, "is a symbolic link"},
      {"verify --only copy_1 --golden " + d + "cut", 2, "has no \"end\""},
      {"call copy_1 src=0,0*18446744073709551615", 2, "holds 1 element, more values given"},
      {"call inci_1 x=+-1", 2, "cannot read '+-1' as an int32"},
      {"call " + huge, 2, "unknown kernel 'AAAA"},
      {"verify --" + huge, 2, "unknown option '--AAAA"},
      {"call copy_1 src=" + huge, 2, "(120000 bytes)"},
  };
  for (const auto& t : table) {
    const Outcome r = kpack(t.args);
    const std::string shown = excerpt(t.args, 80);
    EXPECT_EQ(r.status, t.status) << shown << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, t.says)) << shown << ": " << r.out << r.err;
    // Status 1 can come with a whole table on standard output, so the rule of a single line
    // applies to refused commands alone.
    if (t.status == 2) expect_one_usage_line(r, shown);
  }
  fs::remove_all(dir);
}

TEST(Tool, ListShowsSlotsAndPresence) {
  const Outcome r = kpack(std::string("list --dir '") + KPACK_WRONG_DIR + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "rowshift_1x40  present\n")) << r.out;
  EXPECT_TRUE(has(r.out, "colsum_32x40  MISSING\n")) << r.out;
  EXPECT_TRUE(has(r.out, "lnscore_1  (calls logf@GLIBC_2.27)")) << r.out;
  // The two libraries are copy_1 and rowshift_1x40. Kernels without a library are still listed
  // with their slots, and the total is the catalog's size.
  EXPECT_TRUE(has(r.out, "2 of " + std::to_string(catalog::kernels().size()) + " kernel libraries in"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\n   1 out_grad       input    float32  1280  aligned\n")) << r.out;
  // "open" is in the column for NaN bits: it marks an output whose NaN may have any bits, the kind
  // for which a golden file may say "nan".
  EXPECT_TRUE(has(r.out, "\n   3 shifted        output   float32    40  aligned   open\n")) << r.out;
  // A head names the columns, and no line ends in a space.
  EXPECT_EQ(
      r.out.rfind("kernel  library\n   # slot           role     type    count  alignment NaN bits\n", 0), 0u)
      << r.out;
  EXPECT_FALSE(has(r.out, " \n")) << r.out;
}

// list --dir tells what verify would find: a name it refuses to open is
// refused here with the same reason, and counts as no library.
TEST(Tool, ListRefusesWhatVerifyRefuses) {
  const fs::path dir = fs::temp_directory_path() / ("kpack_list_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // This makes the test's folder as well, so it has to come before the files below.
  fs::create_directories(dir / "plus_1.so");
  fs::copy_file(fs::path(KPACK_WRONG_DIR) / "rowshift_1x40.so", dir / "rowshift_1x40.so");
  // The target is the library that is listed as present, so the refusal is for being a link and
  // not for what it leads to.
  fs::create_symlink("rowshift_1x40.so", dir / "copy_1.so");
  ASSERT_EQ(::mkfifo((dir / "scale_1.so").c_str(), 0600), 0);
  // Creates a file of no bytes, which is refused as empty rather than called missing.
  std::ofstream(dir / "one_1.so");
  const Outcome r = kpack("list --dir '" + dir.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // One library of each refused kind, one good and one absent. The absent one says MISSING, not
  // REFUSED, and the final count takes in just the good one.
  for (const char* line :
       {"rowshift_1x40  present\n", "copy_1  REFUSED: is a symbolic link\n", "scale_1  REFUSED: is a FIFO\n",
        "plus_1  REFUSED: is a directory\n", "one_1  REFUSED: is empty\n",
        "decay_1  (calls expf@GLIBC_2.27)  MISSING\n", "1 of "})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  // Leaving out the proof and the golden stage keeps this run short; the refusal comes from
  // opening the library, which the remaining stages still need.
  const Outcome v = kpack("verify --only copy_1 --tests-only --skip golden --dir '" + dir.string() + "'");
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(has(v.out, "copy_1.so is a symbolic link")) << v.out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kp::kpack
