// The bench's own tools on small fixtures: the static stack analysis, the
// report writer, the reproducer format.
#include <gtest/gtest.h>

#include <sstream>

#include "console_campaign.hpp"
#include "report.hpp"
#include "stack_static.hpp"

namespace mpc555::bench {
namespace {

// _start opens the first frame and calls __init_main, which tail-branches to
// main; main calls puts and conditionally branches (bnl: no link) to kbhit;
// puth and rec are called by nothing, rec calls itself.
constexpr const char* kObjdump = R"(
Disassembly of section .text:

003fa000 <_start>:
  3fa000:	94 21 ff c0 	stwu    r1,-64(r1)
  3fa004:	48 00 00 11 	bl      3fa014 <__init_main>
  3fa008:	48 00 00 00 	b       3fa008 <_start+0x8>

003fa014 <__init_main>:
  3fa014:	94 21 ff f0 	stwu    r1,-16(r1)
  3fa018:	38 21 00 10 	addi    r1,r1,16
  3fa01c:	48 00 00 10 	b       3fa02c <main>

003fa02c <main>:
  3fa02c:	94 21 ff f0 	stwu    r1,-16(r1)
  3fa030:	48 00 00 11 	bl      3fa040 <serial::puts(unsigned char const*)>
  3fa034:	40 80 00 3c 	bnl     3fa070 <serial::kbhit()>
  3fa038:	4b ff ff f8 	b       3fa030 <main+0x4>

003fa040 <serial::puts(unsigned char const*)>:
  3fa040:	94 21 ff e0 	stwu    r1,-32(r1)
  3fa044:	48 00 00 0d 	bl      3fa050 <serial::putchar(unsigned char)>
  3fa048:	4e 80 00 20 	blr

003fa050 <serial::putchar(unsigned char)>:
  3fa050:	4e 80 00 20 	blr

003fa060 <serial::puth(unsigned int, int)>:
  3fa060:	94 21 ff d0 	stwu    r1,-48(r1)
  3fa064:	4b ff ff dd 	bl      3fa040 <serial::puts(unsigned char const*)>
  3fa068:	4e 80 00 20 	blr

003fa070 <serial::kbhit()>:
  3fa070:	4e 80 00 20 	blr

003fa080 <serial::rec()>:
  3fa080:	94 21 ff f8 	stwu    r1,-8(r1)
  3fa084:	4b ff ff fd 	bl      3fa080 <serial::rec()>
  3fa088:	4e 80 00 20 	blr
)";

constexpr const char* kSu =
    "runtime.cpp:10:5:int __init_main()\t16\tstatic\n"
    "hello.cpp:5:5:int main()\t24\tstatic\n"
    "sci.cpp:3:6:void serial::puts(const UNS8*)\t32\tstatic\n"
    "sci.cpp:9:6:UNS8 serial::putchar(UNS8)\t8\tstatic\n"
    "sci.cpp:12:6:UNS8 serial::kbhit()\t48\tstatic\n"
    "fmt.cpp:1:6:void serial::puth(UNS32, int)\t48\tstatic\n"
    "fmt.cpp:9:6:void serial::rec()\t8\tstatic\n";

TEST(StaticStack, AddsFramesAlongTheDeepestChainWithTailCallsPopped) {
  const StackAnalysis a = analyse_stack(kObjdump, {kSu}, 0x3FA000);
  // _start 64 + main 24 (__init_main's frame is gone) + puts 32 + putchar 8;
  // kbhit is reached by a branch without link, from main's caller level.
  EXPECT_EQ(a.entry_su.bytes, 128u);
  EXPECT_EQ(a.entry_su.path, (std::vector<std::string>{"_start", "__init_main", "main", "serial::puts",
                                                       "serial::putchar"}));
  EXPECT_EQ(a.entry_code.bytes, 64u + 16 + 32 + 0);
  // Module functions nothing calls, as if main called them.
  EXPECT_EQ(a.module_su.bytes, 88u + 48 + 32 + 8);
  EXPECT_EQ(a.module_su.path.back(), "serial::putchar");
  EXPECT_EQ(a.module_code.bytes, 80u + 48 + 32);
  EXPECT_EQ(a.worst_su(), 176u);
  EXPECT_TRUE(a.functions.at("main").tails.count("serial::kbhit"));
  EXPECT_FALSE(a.functions.at("main").calls.count("serial::kbhit"));
}

TEST(StaticStack, ReportsRecursionAndAssemblyFrames) {
  const StackAnalysis a = analyse_stack(kObjdump, {kSu}, 0x3FA000);
  auto has = [&](const std::string& text) {
    for (const auto& w : a.warnings)
      if (w.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("recursion through serial::rec"));
  EXPECT_TRUE(has("frame taken from the code: _start 64"));
}

TEST(StaticStack, TheEntryFrameCountsAtLeastTheInitialFrame) {
  // A start-up that opens its frame without stwu still costs the 64 bytes.
  const std::string dump = "003fa000 <_start>:\n  3fa000:\t48 00 00 05 \tbl      3fa004 <leaf>\n"
                           "003fa004 <leaf>:\n  3fa004:\t4e 80 00 20 \tblr\n";
  const StackAnalysis a = analyse_stack(dump, {}, 0x3FA000);
  EXPECT_EQ(a.entry_su.bytes, 64u);
  EXPECT_EQ(analyse_stack(dump, {}, 0x3FA004).warnings.size(), 1u);  // leaf is assembly, nothing else
}

TEST(Report, NestsDottedKeysAndKeepsTargets) {
  Report r;
  r.at_most("images.hello-ram.code_bytes", 2100, 2048, "B", "sections");
  r.at_least("line_use_percent", 99.9, 99.5, "%", "frames", 1);
  r.plain("boot_us.hello-ram", std::nullopt, "us", "not measured: no image");
  r.at_least("emulator.against_raw.poll_no_skip.ratio", 0.56, 0.55, "", "passes", 2);
  const std::string j = r.json();
  EXPECT_NE(j.find("\"images\": {\n    \"hello-ram\": {\n      \"code_bytes\": 2100"), std::string::npos) << j;
  EXPECT_NE(j.find("\"line_use_percent\": 99.9"), std::string::npos);
  EXPECT_NE(j.find("\"hello-ram\": null"), std::string::npos);
  EXPECT_NE(j.find("\"images.hello-ram.code_bytes\": {\"target\": \"<= 2048\", \"met\": false}"), std::string::npos);
  EXPECT_NE(j.find("\"emulator.against_raw.poll_no_skip.ratio\": {\"target\": \">= 0.55\", \"met\": true}"),
            std::string::npos)
      << "a bar shown rounded";
  EXPECT_EQ(r.missed(), 2u);  // one missed target, one missing figure
  EXPECT_NE(r.table().find("MISSED"), std::string::npos);
}

// The table fits a 120-column terminal whatever the figures hold; the
// long texts stay whole in the JSON.
TEST(Report, TableFitsATerminalAndTheJsonKeepsTheMethods) {
  Report r;
  const std::string method(300, 'm');
  r.plain("campaigns.console_cases", 100000, "", method);
  r.plain(std::string(130, 'k'), 1.5, "MIPS", "short", 1);
  r.at_least("emulator.realtime_factor", 123456789.125, 10, "x", method, 3);
  r.plain("boot_us.hello-flash", std::nullopt, "us", "not measured: " + method);
  r.note(std::string(400, 'n'));
  const std::string table = r.table();
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 120u) << line;
  for (const char* text : {"campaigns.console_cases", "100000", "1.5 MIPS", "123456789.125 x", "ok", "MISSING",
                           "not measured: mmm"}) {
    EXPECT_NE(table.find(text), std::string::npos) << text << " not in\n" << table;
  }
  EXPECT_EQ(table.find(method), std::string::npos) << "a method in the table";
  const std::string j = r.json();
  EXPECT_NE(j.find("\"campaigns.console_cases\": \"" + method + "\""), std::string::npos);
  EXPECT_NE(j.find(std::string(400, 'n')), std::string::npos);
}

// The methods table has one row a figure with the whole text, whatever
// the text holds.
TEST(Report, MethodsTableHasARowAFigureWithItsWholeMethod) {
  Report r;
  r.at_most("images.hello-ram.code_bytes", 2100, 2048, "B", std::string(300, 'm'));
  r.plain("boot_us.hello-ram", 12.5, "us", "from a | b\nto c", 1);
  EXPECT_EQ(r.methods_table(), "| figure | target | how |\n|---|---|---|\n"
                               "| `images.hello-ram.code_bytes` | <= 2048 | " + std::string(300, 'm') + " |\n"
                               "| `boot_us.hello-ram` |  | from a \\| b to c |\n");
}

TEST(Reproducer, EveryKindOfCaseSurvivesTheRoundTrip) {
  for (std::uint64_t i = 0; i < 20; ++i) {
    const ConsoleCase c = make_case(i, 7);
    EXPECT_EQ(serialize(parse_case(serialize(c))), serialize(c)) << "case " << i;
  }
  EXPECT_THROW(parse_case("kind: nonsense\n"), std::runtime_error);
}

}  // namespace
}  // namespace mpc555::bench
